// The developer diagnostics store: an opt-in journal of what the program
// does, one JSON line per event in the current session file of a private
// folder, bounded in size, never keeping an event whose field names look
// sensitive. The consent marker file in the folder is the on/off switch, so
// it survives restarts and works while the library is locked.
//
// One process per folder is assumed: all writing happens under the store's
// mutex, which does not reach other processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "diagnostics/environment.h"
#include "diagnostics/event.h"
#include "diagnostics/value.h"
#include "localisation/localisation.h"

namespace zelvane::diagnostics {

// Retention rules.
inline constexpr std::size_t kSessionFilesKept = 8;
inline constexpr std::int64_t kMaximumRetainedBytes = 20971520;
inline constexpr std::int64_t kEssentialReserveBytes = 2097152;
inline constexpr std::int64_t kMarkerReserveBytes = 65536;
inline constexpr std::int64_t kRegularLimitBytes = kMaximumRetainedBytes - kEssentialReserveBytes - kMarkerReserveBytes;
inline constexpr std::int64_t kPriorityLimitBytes = kMaximumRetainedBytes - kMarkerReserveBytes;
inline constexpr std::int64_t kEventCeilingBytes = 262144;
inline constexpr std::size_t kListedEvents = 2000;
inline constexpr std::chrono::milliseconds kMarkerRecheck{250};

// An event to record; also the element of a batch.
struct Record {
  std::string Category;
  std::string Name;
  diagnostics::Fields Fields;
};

// The state shown to the frontend.
struct Status {
  bool Enabled = false;
  bool Sensitive = true;
  std::string Warning;
  std::string Location;
  std::string SessionID;
  std::string Retention;
  std::optional<localisation::Message> RetentionIdentity;
  bool UncleanPrior = false;
};

// JSON keys "enabled", "sensitive", "warning", "location", "sessionId" (left
// out when empty), "retention", "retentionIdentity" (left out when absent),
// "uncleanPrior", in that order.
void to_json(nlohmann::ordered_json& j, const Status& s);

class Store;

// Makes the folder absolute and creates it (mode 0700), reads the consent
// marker and, when diagnostics are on, starts a session. The clock defaults
// to the system clock, the random source (for session ids) to the system's
// secure source; both must outlive the store.
base::Result<std::unique_ptr<Store>> Open(const std::string& folder, const Header& header,
                                          base::Clock* clock = nullptr, base::Reader* random = nullptr);

class Store {
public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  diagnostics::Status Status();
  base::Status SetEnabled(bool on);
  // Records one event while diagnostics are on; every failure is swallowed.
  void Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields = {});
  // Several events with one write and one flush to disk.
  void RecordBatch(const std::vector<diagnostics::Record>& records);
  // The latest events of the session files (at most 2000), optionally only
  // some categories (compared trimmed and lower-cased).
  base::Result<std::vector<Event>> Events(const base::Context& ctx, const std::vector<std::string>& categories);
  // Deletes every session file; when on, starts a fresh session.
  base::Status Clear();
  // Writes a header line, a loss summary when due and every session file
  // into a new file at path (created exclusively, mode 0600).
  base::Status Export(const std::string& path);
  // Ends the session cleanly when one runs.
  base::Status Close();

private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::string&, const Header&, base::Clock*, base::Reader*);
  Store(std::string dir, const Header& h, base::Clock* clock, base::Reader* random);

  base::Status refreshConsentMarkerLocked(bool force) REQUIRES(mu);
  base::Status startLocked() REQUIRES(mu);
  base::Status recordBatchLocked(const std::vector<diagnostics::Record>& records) REQUIRES(mu);
  base::Result<std::string> encodeRecordLocked(const std::string& category, const std::string& name,
                                               const diagnostics::Fields& fields) REQUIRES(mu);
  base::Status writeRetentionSummaryLocked() REQUIRES(mu);
  base::Status pruneLocked() REQUIRES(mu);
  void forgetSessionLocked() REQUIRES(mu);
  void lockSessionFileLocked() REQUIRES(mu);
  diagnostics::Fields retentionFieldsLocked() const REQUIRES(mu);
  std::int64_t elapsedMsSince(base::SteadyTime start) const;

  base::Mutex mu;
  // Fixed at construction.
  std::string directory;
  std::string enabledPath;
  std::string openPath;
  Header header;

  bool enabled GUARDED_BY(mu) = false;
  std::string sessionID GUARDED_BY(mu);
  std::string sessionPath GUARDED_BY(mu);
  // An open-file-description lock on the session file while it is being
  // written: another process's pruning spares a file that is locked (the
  // desktop and the background host may share a folder).
  int sessionLockFd GUARDED_BY(mu) = -1;
  base::WallTime started GUARDED_BY(mu){};
  base::SteadyTime startedSteady GUARDED_BY(mu){};
  bool uncleanPrior GUARDED_BY(mu) = false;
  std::uint64_t retentionDroppedEvents GUARDED_BY(mu) = 0;
  std::uint64_t retentionDroppedBytes GUARDED_BY(mu) = 0;
  std::uint64_t priorityDroppedEvents GUARDED_BY(mu) = 0;
  std::uint64_t priorityDroppedBytes GUARDED_BY(mu) = 0;
  bool retentionMarkerWritten GUARDED_BY(mu) = false;
  bool retentionSummaryWritten GUARDED_BY(mu) = false;
  // While disabled, the consent marker is not looked at before this time;
  // none lets the next check look at once.
  std::optional<base::SteadyTime> nextMarkerCheck GUARDED_BY(mu);

  base::Clock* clock;
  base::Reader* random;
};

}  // namespace zelvane::diagnostics
