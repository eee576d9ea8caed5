// Secure Mode import: the per-file progress record, the job's outcome and
// the source checks the job driver uses. The driver itself is the Service's
// processJobLocked (import_job.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/saturating.h"
#include "catalogue/assets.h"
#include "catalogue/durability.h"
#include "jobs/engine.h"
#include "jobs/job.h"
#include "library/errors.h"
#include "library/service.h"
#include "localisation/localisation.h"
#include "mediafile/capability.h"
#include "metaprobe/probe_result.h"
#include "storage/storage.h"

namespace zelvane::library {

inline const base::Error ErrAmbiguousCommitState = base::NewError("library: ambiguous protected-file commit state");
// The catalogue is open but no media key is loaded, so nothing may be
// encrypted or verified.
inline const base::Error ErrMediaKeyUnavailable = base::NewError("library: media key is unavailable");

// Progress of one file of an import or protection run, sent to the page as
// "import-progress".
struct ImportProgress {
  std::string Phase;  // "checking", "preparing", "encrypting", "verifying",
                      // "committing", "deleting_original", "complete"
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  std::string CurrentName;
  std::int64_t FileIndex = 0;
  std::int64_t FileTotal = 0;
  std::int64_t FilesCompleted = 0;
  std::uint64_t BytesProcessed = 0;
  std::uint64_t BytesTotal = 0;
  std::uint64_t OverallProcessed = 0;
  std::uint64_t OverallTotal = 0;
  bool operator==(const ImportProgress&) const = default;
};
// "phase", "detail", "detailMessage" (left out when absent), "currentName",
// "fileIndex", "fileTotal", "filesCompleted", "bytesProcessed", "bytesTotal",
// "overallProcessed", "overallTotal".
void to_json(nlohmann::ordered_json& j, const ImportProgress& p);

struct Service::extractedMetadata {
  std::uint32_t imageWidth = 0;
  std::uint32_t imageHeight = 0;
  int imageOrientation = 0;
  catalogue::AudioMetadata audio;
  std::optional<catalogue::BookMetadata> book;
};

// What every drive of a job learns of its source before the stages run.
struct gatheredSourceFacts {
  std::string relative;  // the source, relative to its root
  metaprobe::ProbeResult probe;
  mediafile::Capability capability;
  Service::extractedMetadata meta;
};

using base::saturatingAdd;
using base::saturatingMul;

// The progress emitter of one file of a run. The run's budget gives each
// file 4 x its size: encryption, authentication of the temporary object,
// verification of the committed object and the re-hash of the source.
struct fileProgressReporter {
  ImportProgressFunc emit;
  std::string name;  // base name of the file
  std::int64_t index = 0;  // 1-based
  std::int64_t totalFiles = 0;
  std::uint64_t overallBase = 0;
  std::uint64_t overallTotal = 0;

  void report(std::string_view phase, std::string_view detail, std::uint64_t done, std::uint64_t total,
              std::uint64_t overallDelta, bool fileDone = false) const;
};

// How the record that puts a job at a stage reaches the disk: the record
// before the temporary object takes its final name is flushed, and with it
// every write before it; so are a job's ends when it is withdrawn or given
// up. Every other record is ordered: lost in a power cut (with everything
// after it), it is redone from the stage before it, which each step
// already does after a crash between its file work and its record. The
// source is deleted only after a flushed record names its verified object
// (the deletion itself is flushed before the job's next record).
catalogue::Durability jobStageDurability(std::string_view stage);

// Why a job stopped, so that a resume can tell a record to retry later
// from one that can never complete.
enum class jobFailure {
  none,
  cancelled,      // the caller's context; nothing to record
  locked,         // the library was locked; nothing to record
  rootOffline,    // the root folder is missing or not a folder
  notFound,       // the source (or a folder on its way) does not exist
  keyMissing,     // no media key, or the file names a key not in the ring
  leaseBusy,      // "temporarily unavailable"
  sourceChanged,  // the source differs from its confirmed plan
  retryable,      // any other condition that may pass (I/O, a full disk, the catalogue)
  permanent,      // the job can never complete as it stands
};

// The outcome of one drive of a job: on success the asset as written (state
// "encrypted"); on failure the error exactly as the step returned it, for
// tests by identity, its kind, and the job as last stored.
struct jobOutcome {
  catalogue::Asset asset;
  base::Error err;
  jobFailure failure = jobFailure::none;
  jobs::Record job;
  bool ok() const { return !err; }
};

// The kind of a failure by its error alone (the driver refines it where it
// knows which file failed).
jobFailure classifyJobError(const base::Error& err);

// How the source's own entry (links not followed) compares with its plan.
enum class sourceState { matches, differs, missing, unreadable };
sourceState checkSource(const storage::LocalFileStorage& store, const jobs::Plan& plan);
// True only for a regular file of the plan's size and modification time.
inline bool sourceMatchesPlan(const storage::LocalFileStorage& store, const jobs::Plan& plan) {
  return checkSource(store, plan) == sourceState::matches;
}

// Re-hashes the source in 1 MiB blocks and compares it with the plan; every
// failure but the context's is ErrSourceChanged.
base::Status verifySourceExpected(const base::Context& ctx, const storage::LocalFileStorage& store,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const jobs::Plan& plan);

}  // namespace zelvane::library
