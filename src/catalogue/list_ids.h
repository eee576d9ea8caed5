// Reading a list of ids to its end, so that the cursor is closed before any
// record is read by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

// The wrap texts (each with one %w) of a store whose list names its steps;
// null leaves that step's error unchanged.
struct IDListErrors {
  const char* query;
  const char* scan;
  const char* rows;
};

base::Result<std::vector<std::string>> readIDs(const base::Context& ctx, sql::Conn& conn, std::string_view query,
                                               const IDListErrors* wrap, const sql::Args& args = {});

}  // namespace zelvane::catalogue
