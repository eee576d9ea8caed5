// The start-up plan the shell reads after each unlock, and the report of
// the resume of interrupted work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

struct StartupPlan {
  std::int64_t ActiveMedia = 0;
  std::int64_t ActiveRoots = 0;
  std::int64_t CriticalRecoveryCount = 0;
  bool ReferenceRepairNeeded = false;
  bool CatalogueMigrationRan = false;
  bool operator==(const StartupPlan&) const = default;
};
// "activeMedia", "activeRoots", "criticalRecoveryCount",
// "referenceRepairNeeded", "catalogueMigrationRan".
void to_json(nlohmann::ordered_json& j, const StartupPlan& p);

// What the resume did with one record that it did not simply finish.
struct ResumeRecord {
  ResumeRecord() = default;
  ResumeRecord(std::string kind, std::string id, std::string stage, std::string outcome, std::string reason,
               std::string path = "")
      : Kind(std::move(kind)), ID(std::move(id)), Stage(std::move(stage)), Outcome(std::move(outcome)),
        Reason(std::move(reason)), Path(std::move(path)) {}
  std::string Kind;     // "import_job"
  std::string ID;
  std::string Stage;    // the record's stage when the resume met it
  std::string Outcome;  // "skipped", "withdrawn", "failed"
  std::string Reason;   // "root_offline", "not_found", "key_missing", "lease_busy",
                        // "source_changed", "retryable", "permanent"
  std::string Path;     // root-relative path a file was left at for the user; often empty
  bool operator==(const ResumeRecord&) const = default;
};

// A resume goes on past a record that cannot proceed now, so its
// per-record failures come back here, never as the call's error.
struct ResumeReport {
  std::int64_t Completed = 0;
  std::int64_t Skipped = 0;    // left unchanged, tried again at the next unlock
  std::int64_t Withdrawn = 0;  // source changed before its object was committed
  std::int64_t Failed = 0;     // can never complete; moved to "failed"
  std::int64_t TemporariesRemoved = 0;
  std::vector<ResumeRecord> Records;
  // Items whose restore a resume finished in this pass; their bookkeeping
  // follows at its end. Not part of the JSON.
  std::vector<std::string> RestoresFinished;
  bool operator==(const ResumeReport&) const = default;
};
// "completed", "skipped", "withdrawn", "failed", "temporariesRemoved",
// "records" (each "kind", "id", "stage", "outcome", "reason", and "path" when
// set).
void to_json(nlohmann::ordered_json& j, const ResumeReport& r);

}  // namespace zelvane::library
