// The migration steps that build the schema, version by version.
#pragma once

#include <string_view>
#include <vector>

namespace zelvane::catalogue {

struct MigrationStep {
  int from;
  int to;
  // Run in order; the last sets user_version to `to`.
  std::vector<std::string_view> statements;
};

// Steps 1 to 13 in ascending order.
const std::vector<MigrationStep>& migrationSteps();

}  // namespace zelvane::catalogue
