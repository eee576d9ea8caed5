// The counters of a storage-root refresh, as the frontend receives them.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "catalogue/assets.h"
#include "catalogue/media_index.h"

namespace zelvane::library {

struct RefreshReport {
  std::int64_t Roots = 0;
  std::int64_t Available = 0;
  std::int64_t Unprotected = 0;
  std::int64_t PendingReview = 0;
  std::int64_t NewlyDiscovered = 0;
  std::int64_t Protected = 0;
  std::int64_t Missing = 0;
  std::int64_t Unsupported = 0;
  std::int64_t Inaccessible = 0;
  std::int64_t Incomplete = 0;
  std::int64_t SubtitlesProtected = 0;
  bool operator==(const RefreshReport&) const = default;
};
// "roots", "available", "unprotected", "pendingReview", "newlyDiscovered",
// "protected", "missing", "unsupported", "inaccessible", "incomplete",
// "subtitlesProtected".
void to_json(nlohmann::ordered_json& j, const RefreshReport& r);

// A refresh hands back what it counted so far together with its error, so
// a caller can show partial counts of a pass that stopped.
struct RefreshResult {
  RefreshReport report;
  base::Error err;
};

// The media-index row of a live protected asset: its facts and its size,
// available, with no review flags.
catalogue::IndexedMedia indexedProtected(const catalogue::Asset& asset);

}  // namespace zelvane::library
