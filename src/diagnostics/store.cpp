/*
 * Keeps the diagnostics journal: it filters events, encodes them as lines and appends them to the
 * current session file within fixed size limits. Public methods take the mutex and then call the
 * helpers ending in Locked, which expect it to be held. Most calls first compare the store with
 * the consent marker file, which may have been changed from outside, and start or drop a session
 * to match. A session begins in startLocked, which resets the loss counters, and its events pass
 * through recordBatchLocked, which drops what does not fit and prunes old files afterwards.
 */
#include "diagnostics/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "diagnostics/files.h"
#include "diagnostics/safety.h"

namespace zelvane::diagnostics {

namespace {
// A guess used to reserve the batch buffer; longer lines merely make it grow.
constexpr std::size_t kBatchBytesPerRecord = 1024;

// 16 random bytes as 32 lower-case hex digits. Without a working random
// source nothing else in the program can be trusted either, so it stops.
std::string randomID(base::Reader* random) {
  std::uint8_t b[16];
  base::Status s = base::ReadRandom(random, b);
  if (!s.ok()) {
    std::fprintf(stderr, "cryptographic random source unavailable: %s\n", s.error().Text().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return base::HexEncode(b);
}

// With the present limits this gives "last 8 sessions, maximum 20 MiB", as 20971520 / 1048576 is
// 20.
std::string retentionText() {
  return base::Sprintf("last %d sessions, maximum %d MiB", kSessionFilesKept, kMaximumRetainedBytes / (1024 * 1024));
}

// Priority events may use the essential reserve: the casting lifecycle, and
// media conversions that belong to a cast attempt or a request.
bool isPriority(const diagnostics::Record& r) {
  if (r.Category == "CastingLifecycle") return true;
  if (r.Category != "MediaConversion") return false;
  // One of the two ids is enough. An id that is empty or not text does not count, so such a
  // conversion falls under the regular limit.
  for (const char* key : {"castAttemptId", "requestId"}) {
    auto it = r.Fields.find(key);
    if (it == r.Fields.end()) continue;
    const std::string* t = it->second.text();
    if (t != nullptr && !t->empty()) return true;
  }
  return false;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const Status& s) {
  // An ordered_json keeps keys as they are inserted, so the order of these assignments is the
  // order in the output.
  j = nlohmann::ordered_json::object();
  j["enabled"] = s.Enabled;
  j["sensitive"] = s.Sensitive;
  j["warning"] = s.Warning;
  j["location"] = s.Location;
  if (!s.SessionID.empty()) j["sessionId"] = s.SessionID;
  j["retention"] = s.Retention;
  if (s.RetentionIdentity) {
    j["retentionIdentity"] = nlohmann::ordered_json(*s.RetentionIdentity);
  }
  j["uncleanPrior"] = s.UncleanPrior;
}

// The paths are built from the member directory, since dir has been moved from by then. This
// relies on directory being declared before them in the class.
Store::Store(std::string dir, const Header& h, base::Clock* clk, base::Reader* rnd)
    : directory(std::move(dir)),
      enabledPath(base::JoinPath(directory, kEnabledMarkerName)),
      openPath(base::JoinPath(directory, kSessionMarkerName)),
      header(h),
      clock(clk != nullptr ? clk : &base::SystemClock()),
      random(rnd) {}

base::Result<std::unique_ptr<Store>> Open(const std::string& folder, const Header& header, base::Clock* clock,
                                          base::Reader* random) {
  auto dir = base::Absolute(folder);
  if (!dir.ok()) return dir.error();
  ZV_TRY(base::MakeDirs(*dir, 0700));
  std::unique_ptr<Store> s(new Store(*dir, header, clock, random));
  // Declared after s so that it is released first on an early return; the destructor of the store
  // takes the same mutex.
  base::MutexLock lock(s->mu);
  auto on = fileExists(s->enabledPath);
  if (!on.ok()) return on.error();
  if (*on) {
    // Must be looked at before startLocked, which writes this very marker for the new session. A
    // marker still there means that the last session did not end through Close or by switching
    // off. If the check fails, the prior session counts as clean.
    auto leftover = fileExists(s->openPath);
    s->uncleanPrior = leftover.ok() && *leftover;
    s->enabled = true;
    ZV_TRY(s->startLocked());
    if (s->uncleanPrior) {
      (void)s->recordBatchLocked({diagnostics::Record{"Crash", "PriorSessionUnclean", {{"detected", true}}}});
    }
  }
  return s;
}

std::int64_t Store::elapsedMsSince(base::SteadyTime start) const {
  return clock->MillisSince(start);
}

namespace {
// True when another open file description holds a lock on the file: a
// session file a live process is writing.
bool lockedElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The zeroed fields matter: a length of 0 covers the whole file, and the open-file-description
  // commands require a process id of 0.
  struct flock l {};
  // Asking about a write lock makes a read lock show up too, as the two conflict. When nothing
  // conflicts the kernel sets the type to F_UNLCK.
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return held;
}
}  // namespace

void Store::lockSessionFileLocked() {
  // Closing the descriptor gives up the lock on the previous session's file.
  if (sessionLockFd >= 0) ::close(sessionLockFd);
  sessionLockFd = -1;
  if (sessionPath.empty()) return;
  // The lock belongs to this open file description, so it holds until this descriptor is closed,
  // even while appends open and close the same file through others.
  int fd = ::open(sessionPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // A read lock is enough to be seen; its failure only leaves the file
  // unprotected against another process's pruning.
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    ::close(fd);
    return;
  }
  sessionLockFd = fd;
}

// Leaves the start time and the loss counters as they are, so that a loss can still be reported
// after the session has ended. The session marker file is the caller's business.
void Store::forgetSessionLocked() {
  if (sessionLockFd >= 0) ::close(sessionLockFd);
  sessionLockFd = -1;
  enabled = false;
  sessionID.clear();
  sessionPath.clear();
}

Fields Store::retentionFieldsLocked() const {
  return retentionFields(retentionDroppedEvents, retentionDroppedBytes, priorityDroppedEvents, priorityDroppedBytes);
}

base::Status Store::refreshConsentMarkerLocked(bool force) {
  base::SteadyTime now = clock->SteadyNow();
  // Only a disabled store skips the look at the disk: after a check at 0 ms, unforced calls return
  // at once until 250 ms. While enabled, each call looks, so a removed marker takes effect with
  // the next event.
  if (!force && !enabled && nextMarkerCheck && now < *nextMarkerCheck) return base::Ok();
  auto on = fileExists(enabledPath);
  if (!on.ok()) {
    nextMarkerCheck = now + kMarkerRecheck;
    // If consent cannot be confirmed, recording ends as if the marker were gone.
    if (enabled) forgetSessionLocked();
    return on.error();
  }
  if (!*on) {
    // Switched off from outside: the session simply ends here, without a
    // closing event, and its marker stays.
    nextMarkerCheck = now + kMarkerRecheck;
    if (enabled) forgetSessionLocked();
    return base::Ok();
  }
  nextMarkerCheck.reset();
  if (!enabled) {
    // Has to be set before startLocked, because recordBatchLocked ignores events while the store
    // is disabled and SessionStarted would be lost.
    enabled = true;
    base::Status s = startLocked();
    if (!s.ok()) {
      forgetSessionLocked();
      nextMarkerCheck = clock->SteadyNow() + kMarkerRecheck;
      return s;
    }
  }
  return base::Ok();
}

base::Status Store::startLocked() {
  started = clock->WallNow();
  startedSteady = clock->SteadyNow();
  sessionID = randomID(random);
  sessionPath = base::JoinPath(directory, sessionFileName(started, sessionID));
  // The counters and flags describe one session, so the limit marker and the summary can be
  // written once again in the new one.
  retentionDroppedEvents = retentionDroppedBytes = priorityDroppedEvents = priorityDroppedBytes = 0;
  retentionMarkerWritten = retentionSummaryWritten = false;
  // Written ahead of the first event, so a crash from here on leaves the marker for the next Open
  // to find.
  ZV_TRY(writeMarker(openPath, base::BaseName(sessionPath) + "\n"));
  ZV_TRY(recordBatchLocked({diagnostics::Record{"Session", "SessionStarted", environmentFields(header)}}));
  // Comes after the first event because that append creates the file, and the lock opens it
  // without creating it.
  lockSessionFileLocked();
  return pruneLocked();
}

base::Result<std::string> Store::encodeRecordLocked(const std::string& category, const std::string& name,
                                                    const diagnostics::Fields& fields) {
  Event e;
  e.FormatVersion = 1;
  e.SessionID = sessionID;
  e.Timestamp = base::FormatRFC3339Nano(clock->WallNow());
  e.ElapsedMS = elapsedMsSince(startedSteady);
  e.Category = category;
  e.Name = name;
  e.Fields = fields;
  auto line = EncodeEvent(e);
  if (!line.ok()) return line.error();
  // The line feed is part of the line's length when the limits are checked.
  line->push_back('\n');
  return line;
}

base::Status Store::recordBatchLocked(const std::vector<diagnostics::Record>& records) {
  if (!enabled || sessionPath.empty()) return base::Ok();
  auto current = fileSize(sessionPath);
  if (!current.ok()) return current.error();
  // No file yet counts as size 0, as with the first event of a session.
  const std::int64_t size = current->value_or(0);

  std::string buffer;
  buffer.reserve(std::min<std::size_t>(records.size() * kBatchBytesPerRecord, kMaximumRetainedBytes));
  const std::uint64_t before = retentionDroppedEvents;
  for (const auto& r : records) {
    // An event refused by the filter vanishes without being counted as a loss.
    if (!safeMap(r.Fields)) continue;
    auto line = encodeRecordLocked(r.Category, r.Name, r.Fields);
    if (!line.ok()) return line.error();
    const bool priority = isPriority(r);
    const auto length = static_cast<std::int64_t>(line->size());
    // Regular events stop at 18808832 bytes and priority events at 20905984, which leaves the last
    // 65536 bytes for the loss marker and summary. With the file at 18808700 bytes, a regular line
    // of 200 bytes is dropped while a priority line of that length is kept.
    const std::int64_t limit = priority ? kPriorityLimitBytes : kRegularLimitBytes;
    // Counts the lines already in the buffer as well as the file. A dropped event does not end the
    // batch, since a shorter one after it may still fit.
    if (length > kEventCeilingBytes || size + static_cast<std::int64_t>(buffer.size()) + length > limit) {
      retentionDroppedEvents += 1;
      retentionDroppedBytes += static_cast<std::uint64_t>(length);
      if (priority) {
        priorityDroppedEvents += 1;
        priorityDroppedBytes += static_cast<std::uint64_t>(length);
      }
      continue;
    }
    buffer += *line;
  }
  // Written once per session, at the first batch with a loss; the counters in it are those reached
  // by the end of that batch.
  if (retentionDroppedEvents > before && !retentionMarkerWritten) {
    auto marker = encodeRecordLocked("Session", "RetentionLimitReached", retentionFieldsLocked());
    if (!marker.ok()) return marker.error();
    // The marker may use the reserve up to the full maximum. If it does not fit, the flag stays
    // unset and a later loss tries again.
    if (size + static_cast<std::int64_t>(buffer.size() + marker->size()) <= kMaximumRetainedBytes) {
      buffer += *marker;
      retentionMarkerWritten = true;
    }
  }
  if (buffer.empty()) return base::Ok();
  base::Status w = appendAndSync(sessionPath, buffer);
  if (!w.ok()) {
    // Nothing of the failed write is known to be in the file.
    return w;
  }
  return pruneLocked();
}

base::Status Store::writeRetentionSummaryLocked() {
  // Without a loss there is nothing to sum up, and one summary per session is enough.
  if (retentionDroppedEvents == 0 || retentionSummaryWritten || sessionPath.empty()) return base::Ok();
  auto line = encodeRecordLocked("Session", "RetentionLossSummary", retentionFieldsLocked());
  if (!line.ok()) return line.error();
  auto current = fileSize(sessionPath);
  if (!current.ok()) return current.error();
  if (current->value_or(0) + static_cast<std::int64_t>(line->size()) > kMaximumRetainedBytes) return base::Ok();
  ZV_TRY(appendAndSync(sessionPath, *line));
  // Set after the append has succeeded, so a failed write can be tried again.
  retentionSummaryWritten = true;
  return base::Ok();
}

base::Status Store::pruneLocked() {
  auto listed = sessionFiles(directory);
  if (!listed.ok()) return listed.error();
  struct Entry {
    std::string path;
    std::optional<std::int64_t> size;
  };
  std::deque<Entry> files;
  std::int64_t total = 0;
  for (const auto& name : *listed) {
    Entry e{base::JoinPath(directory, name), std::nullopt};
    auto sz = fileSize(e.path);
    // A file whose size is unknown still counts towards the number of files, but not towards the
    // bytes.
    if (sz.ok() && sz->has_value()) {
      e.size = **sz;
      total += **sz;
    }
    files.push_back(std::move(e));
  }
  // Oldest first; each file is looked at once, so spared files never keep
  // the pass going.
  std::size_t count = files.size();
  for (auto& oldest : files) {
    // Nine small files lose the oldest one. Three files of 10 MiB also lose one, as the remaining
    // 20 MiB are not above the maximum. A single file is not deleted for its size.
    if (!(count > kSessionFilesKept || (total > kMaximumRetainedBytes && count > 1))) break;
    // The current session file, and one another live process writes, are
    // never deleted.
    if (oldest.path == sessionPath || lockedElsewhere(oldest.path)) continue;
    if (oldest.size) total -= *oldest.size;
    ZV_TRY(base::RemoveIfExists(oldest.path));
    --count;
  }
  return base::Ok();
}

// The forced check makes a switch from outside visible at once, which means that asking for the
// status can itself start or end a session.
diagnostics::Status Store::Status() {
  base::MutexLock lock(mu);
  (void)refreshConsentMarkerLocked(true);
  diagnostics::Status s;
  s.Enabled = enabled;
  s.Sensitive = true;
  s.Warning = kSensitivityWarning;
  s.Location = directory;
  s.SessionID = sessionID;
  s.Retention = retentionText();
  s.RetentionIdentity = localisation::Presentation(
      "target.diagnostics.retention",
      {{"session_count", std::to_string(kSessionFilesKept)},
       {"size_mib", std::to_string(kMaximumRetainedBytes / (1024 * 1024))}});
  s.UncleanPrior = uncleanPrior;
  return s;
}

base::Status Store::SetEnabled(bool on) {
  base::MutexLock lock(mu);
  if (on) {
    // Remembered so that a failed start takes away the consent marker only if this call created
    // it.
    auto existed = fileExists(enabledPath);
    if (!existed.ok()) return existed.error();
    ZV_TRY(writeMarker(enabledPath, "enabled\n"));
    nextMarkerCheck.reset();
    // Already on: the running session goes on with its id and counters.
    if (enabled) return base::Ok();
    enabled = true;
    base::Status s = startLocked();
    if (!s.ok()) {
      forgetSessionLocked();
      nextMarkerCheck = clock->SteadyNow() + kMarkerRecheck;
      if (!*existed) (void)base::RemoveIfExists(enabledPath);
      (void)base::RemoveIfExists(openPath);
      return s;
    }
    return base::Ok();
  }
  // Consent goes first. If the marker cannot be removed, the call fails here and the session
  // continues.
  ZV_TRY(base::RemoveIfExists(enabledPath));
  nextMarkerCheck = clock->SteadyNow() + kMarkerRecheck;
  // The closing event and the summary need the session's path, so they are written before it is
  // forgotten.
  if (enabled) {
    (void)recordBatchLocked({diagnostics::Record{"Session", "SessionClosed", {{"clean", true}}}});
    (void)writeRetentionSummaryLocked();
    ZV_TRY(base::RemoveIfExists(openPath));
    forgetSessionLocked();
  }
  return base::Ok();
}

void Store::Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
  base::MutexLock lock(mu);
  if (!refreshConsentMarkerLocked(false).ok()) return;
  if (enabled) (void)recordBatchLocked({diagnostics::Record{category, name, fields}});
}

void Store::RecordBatch(const std::vector<diagnostics::Record>& records) {
  // Returns before the consent marker is looked at, so an empty batch cannot start or end a
  // session.
  if (records.empty()) return;
  base::MutexLock lock(mu);
  if (!refreshConsentMarkerLocked(false).ok()) return;
  if (enabled) (void)recordBatchLocked(records);
}

// Unlike switching off, this leaves the consent marker in place, so the next Open starts a session
// again. Removing the session marker is what makes that Open see a clean end.
base::Status Store::Close() {
  base::MutexLock lock(mu);
  (void)refreshConsentMarkerLocked(true);
  if (!enabled) return base::Ok();
  (void)recordBatchLocked({diagnostics::Record{"Session", "SessionClosed", {{"clean", true}}}});
  (void)writeRetentionSummaryLocked();
  if (sessionLockFd >= 0) ::close(sessionLockFd);
  sessionLockFd = -1;
  return base::RemoveIfExists(openPath);
}

// Gives up the lock but writes no closing event and leaves the session marker. A store destroyed
// while on without Close is therefore reported as unclean by the next Open.
Store::~Store() {
  base::MutexLock lock(mu);
  if (sessionLockFd >= 0) ::close(sessionLockFd);
}

base::Status Store::Clear() {
  base::MutexLock lock(mu);
  (void)refreshConsentMarkerLocked(true);
  auto listed = sessionFiles(directory);
  if (!listed.ok()) return listed.error();
  for (const auto& name : *listed) ZV_TRY(base::RemoveIfExists(base::JoinPath(directory, name)));
  if (!enabled) return base::Ok();
  // The current file was deleted with the others, so a new session with its own id, file and
  // zeroed counters takes its place.
  return startLocked();
}

}  // namespace zelvane::diagnostics
