// The protect and restore operation journal: Fast Mode protection, Fast
// Mode restore and Secure Mode restore of one asset, checkpointed stage by
// stage so that an interrupted run resumes from where it stood.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "fastconceal/plan.h"

namespace zelvane::operations {

using Mode = std::string;
inline constexpr std::string_view kModeFast = "fast";
inline constexpr std::string_view kModeSecure = "secure";

using Kind = std::string;
inline constexpr std::string_view kKindProtect = "protect";
inline constexpr std::string_view kKindRestore = "restore";

using Stage = std::string;
inline constexpr std::string_view kStagePrepared = "prepared";
inline constexpr std::string_view kStageRenamed = "renamed";
inline constexpr std::string_view kStageConcealed = "concealed";
inline constexpr std::string_view kStageVerified = "verified";
inline constexpr std::string_view kStageComplete = "complete";
inline constexpr std::string_view kStageOutputWritten = "output_written";
inline constexpr std::string_view kStageOutputVerified = "output_verified";
inline constexpr std::string_view kStagePublished = "published";
inline constexpr std::string_view kStageProtectedRemoved = "protected_removed";
inline constexpr std::string_view kStageBytesRestored = "bytes_restored";
inline constexpr std::string_view kStageFailed = "failed";

inline const base::Error ErrInvalidRecord = base::NewError("operations: invalid record");
inline const base::Error ErrInvalidTransition = base::NewError("operations: invalid transition");
inline const base::Error ErrPersistedStateConflict = base::NewError("operations: persisted state conflict");
inline const base::Error ErrNotFound = base::NewError("operations: not found");

// One concealed header span, as Fast Mode concealment records it.
using Region = fastconceal::Region;

// The operation's private record, sealed in its row.
struct Plan {
  std::uint16_t Version = 0;
  std::string AssetID;
  std::string StorageRootID;
  std::string OriginalRelative;
  std::string ProtectedRelative;
  std::string OriginalName;
  std::string DetectedFormat;
  std::string MIMEType;
  std::uint64_t SourceSize = 0;
  std::int64_t SourceModifiedUnixNano = 0;
  std::array<std::uint8_t, 32> Fingerprint{};
  std::array<std::uint8_t, 32> PlaintextSHA256{};
  std::string TempRelative;
  std::vector<Region> Regions;

  bool operator==(const Plan&) const = default;
};

struct Record {
  std::string ID;
  std::uint64_t Sequence = 0;
  operations::Mode Mode;
  operations::Kind Kind;
  operations::Stage Stage;
  std::string ErrorCode;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  operations::Plan Plan;

  bool operator==(const Record&) const = default;
};

bool ValidMode(std::string_view mode);
bool ValidKind(std::string_view kind);
bool ValidStage(std::string_view stage);

// A protect moves along its one chain; a restore along either restore
// chain, whatever its mode; "failed" is reachable from any open stage.
bool CanTransition(std::string_view kind, std::string_view from, std::string_view to);

// A new operation in stage "prepared" with sequence 1. The clock defaults
// to the system's wall clock.
base::Result<Record> NewRecord(std::string_view mode, std::string_view kind, const Plan& plan,
                               const base::Clock* clock = nullptr);

// The record moved to target with the given error code (an empty code
// clears the old one); nothing stored changes.
base::Result<Record> Advance(const Record& record, std::string_view target, std::string_view errorCode,
                             const base::Clock* clock = nullptr);

}  // namespace zelvane::operations
