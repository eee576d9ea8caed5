// The seams through which tests stand in for the restore journals and the
// restore finalisation, and step into the deletion runner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/roots.h"
#include "library/errors.h"
#include "library/service.h"

namespace zelvane::library {

// The answer of a restore step whose journal is not built yet.
inline const base::Error ErrRestoreNotAvailable = base::NewError("library: restore is not available yet");

struct lifecycleTestSeams {
  std::function<base::Result<std::string>(const base::Context&, const catalogue::Asset&)> restoreFast;
  std::function<base::Result<std::string>(const base::Context&, const RestoreProgressFunc&, const catalogue::Asset&)>
      restoreSecure;
  std::function<base::Status(const base::Context&, const std::string& rootPath, const catalogue::Asset&)>
      verifyRestored;
  std::function<base::Status(const base::Context&, const catalogue::StorageRoot&,
                             const std::vector<catalogue::Asset>&, bool wholeRoot)>
      finalizeRestored;
  // Called by the deletion runner at "planned" (index -1), "checked" (an
  // object verified, before its removal), "removed" (before the
  // checkpoint), "checkpoint" (after it) and "completing" (before the
  // catalogue completion), with the representation's index and the
  // absolute object path where there is one.
  std::function<void(std::string_view point, std::int64_t index, const std::string& path)> deletionStep;
  // Called by the Secure Mode restore journal at its named points
  // (secure_restore.h).
  std::function<void(std::string_view point)> secureRestoreStep;
};

}  // namespace zelvane::library
