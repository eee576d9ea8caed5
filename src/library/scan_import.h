// What a folder scan shows the page and what a folder import hands back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "library/asset_view.h"
#include "localisation/localisation.h"

namespace zelvane::library {

inline const base::Error ErrNoStableMedia = base::NewError("library: no stable supported media found");
// The same value under the name the item run gives it.
inline const base::Error& ErrNoStableSupportedMedia = ErrNoStableMedia;

// The status of a supported, stable file that this folder's root already
// holds as an asset.
inline constexpr std::string_view kStatusDuplicateCandidate = "duplicate_candidate";

// One scanned entry as the page sees it.
struct Candidate {
  std::string RelativePath;
  std::string Status;  // a scanner status or "duplicate_candidate"
  std::string MediaType;
  std::string MediaFormat;
  std::string MediaCapability;
  std::string CapabilityNote;
  std::optional<localisation::Message> CapabilityNoteIdentity;
  std::int64_t Size = 0;
  std::int64_t ModifiedUnixNano = 0;  // not sent to the page
  bool operator==(const Candidate&) const = default;
};
// "relativePath", "status", then "mediaType", "mediaFormat",
// "mediaCapability", "capabilityNote", "capabilityNoteIdentity" each left
// out when empty, then "size".
void to_json(nlohmann::ordered_json& j, const Candidate& c);

struct ScanReport {
  std::string Root;  // as the caller passed it
  std::vector<Candidate> Candidates;
  std::int64_t Stable = 0;
  // Entries left out because their names are not valid UTF-8 text.
  std::int64_t InvalidNames = 0;
  bool operator==(const ScanReport&) const = default;
};
// "root", "candidates", "stable", then "invalidNames" when not 0.
void to_json(nlohmann::ordered_json& j, const ScanReport& r);

struct ImportFailure {
  std::string ItemID;
  std::string ErrorCode;
  bool operator==(const ImportFailure&) const = default;
};
// "itemId", "errorCode".
void to_json(nlohmann::ordered_json& j, const ImportFailure& f);

struct ImportResult {
  std::vector<AssetView> Imported;  // in the order protected
  ScanReport Scan;
  std::vector<ImportFailure> Failures;  // not filled by folder import
  // A run that has selected its items answers its failures as a list,
  // empty or not.
  bool FailuresListed = false;
  std::int64_t Incomplete = 0;
  std::string TaskID;
  std::string TaskState;
};
// "imported" (null when empty, as a list never filled), "scan", "failures"
// (the same, but [] once FailuresListed), "incomplete", then "taskId" and "taskState" left out when
// empty.
void to_json(nlohmann::ordered_json& j, const ImportResult& r);

// An import hands back what it did together with the error that ended it,
// so the page can show the items protected before a failure.
struct ImportOutcome {
  ImportResult result;
  base::Error err;
  bool ok() const { return !err; }
};

}  // namespace zelvane::library
