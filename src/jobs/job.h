// The import job journal: one Secure Mode import of one plain file, raised
// durably one stage at a time so that an interrupted import can be resumed
// or abandoned without losing or duplicating a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "localisation/localisation.h"

namespace zelvane::jobs {

using Stage = std::string;
inline constexpr std::string_view kStageDiscovered = "discovered";
inline constexpr std::string_view kStageProbed = "probed";
inline constexpr std::string_view kStageEncryptingTemp = "encrypting_temp";
inline constexpr std::string_view kStageEncryptedTempComplete = "encrypted_temp_complete";
inline constexpr std::string_view kStageVerified = "verified";
inline constexpr std::string_view kStageCataloguePrepared = "catalogue_prepared";
inline constexpr std::string_view kStageFinalRenamed = "final_renamed";
inline constexpr std::string_view kStageSourceRetired = "source_retired";
inline constexpr std::string_view kStageComplete = "complete";
inline constexpr std::string_view kStageFailed = "failed";
inline constexpr std::string_view kStageCancelled = "cancelled";

inline const base::Error ErrInvalidStateTransition = base::NewError("jobs: invalid state transition");
inline const base::Error ErrNotFound = base::NewError("jobs: not found");
inline const base::Error ErrPersistedStateConflict = base::NewError("jobs: persisted state conflict");

// The job's private record, sealed in its row.
struct Plan {
  std::uint16_t Version = 0;
  std::string StorageRootID;
  std::string SourceRelative;
  std::string TempRelative;
  std::string FinalRelative;
  std::string OriginalName;
  std::uint64_t SourceSize = 0;
  std::int64_t SourceModifiedUnixNano = 0;
  bool RetireSource = false;
  std::array<std::uint8_t, 32> PlaintextSHA256{};
  std::string ObjectKind;
  std::string ParentAssetID;
  std::string SubtitleLanguage;
  std::string SubtitleLabel;
  std::optional<localisation::Message> SubtitleLabelIdentity;
  std::string SubtitleFormat;
  bool SubtitleForced = false;
  bool SubtitleDefault = false;

  bool operator==(const Plan&) const = default;
};

struct Record {
  std::string ID;
  std::uint64_t Sequence = 0;
  jobs::Stage Stage;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  std::string ErrorCode;
  jobs::Plan Plan;

  bool operator==(const Record&) const = default;
};

// Where jobs are kept (the catalogue's jobs table).
class Store {
public:
  virtual ~Store() = default;
  virtual base::Status CreateJob(const base::Context& ctx, const Record& record) = 0;
  virtual base::Result<Record> GetJob(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::vector<Record>> ListIncompleteJobs(const base::Context& ctx) = 0;
  // A compare-and-set: the row must still hold fromStage and fromSequence.
  virtual base::Status TransitionJob(const base::Context& ctx, const Record& record, std::string_view fromStage,
                                     std::uint64_t fromSequence) = 0;
};

// Whether a job may move from one stage to the other: one step along the
// chain, "cancelled" before verification, "failed" from any open stage.
bool CanTransition(std::string_view from, std::string_view to);

// A new job id: 16 bytes of the system's secure random source as 32
// lower-case hexadecimal digits. Stops the program when the source fails.
std::string newJobID();

}  // namespace zelvane::jobs
