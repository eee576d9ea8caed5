// The read side of the store: listing recent events and exporting the
// folder. Both copy what they need under the mutex and read the files
// without it, so recording goes on meanwhile.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "diagnostics/files.h"
#include "diagnostics/store.h"

namespace zelvane::diagnostics {

namespace {
// Both the size of each read in forEachLine and the room first set aside for a line that spans
// reads.
constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// The line feed counts towards this, so the longest line accepted has 1048575 bytes before it.
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr std::size_t kCopyBuffer = 4096;

const base::Error ErrLineTooLong = base::NewError("bufio.Scanner: token too long");

// Reads a file line by line: lines end with a line feed, a carriage return
// before it is dropped, the last line needs none. A line that does not fit
// the 1 MiB buffer ends the read with an error.
template <typename F>
base::Status forEachLine(base::File& f, F&& onLine) {
  // Holds the start of a line whose end has not been read yet.
  std::string pending;
  pending.reserve(kInitialLineBuffer);
  std::string chunk(kInitialLineBuffer, '\0');
  // The view passed on points into chunk or pending and is valid only during the call, so onLine
  // must copy what it keeps.
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  for (;;) {
    base::IOResult r = f.Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()));
    // The bytes are used before r.err is looked at, so data that arrives together with the end of
    // the file is not lost.
    std::string_view data(chunk.data(), r.n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        break;
      }
      // A line that lies whole in the chunk is passed on without a copy; otherwise its rest is
      // joined to pending first. If the reads give "ab" and then "c\nd\n", "abc" is emitted from
      // pending and "d" straight from the chunk.
      if (pending.empty()) {
        if (nl + 1 > kMaxLine) return ErrLineTooLong;
        emit(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        if (pending.size() + 1 > kMaxLine) return ErrLineTooLong;
        emit(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    // Checked after every read, so a file without line feeds cannot make pending grow past the
    // limit by more than one chunk.
    if (pending.size() >= kMaxLine) return ErrLineTooLong;
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) return r.err;
      if (!pending.empty()) emit(pending);
      return base::Ok();
    }
  }
}

base::Status writeString(base::File& f, std::string_view s) {
  base::IOResult w = f.Write(base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return w.err ? base::Status(w.err) : base::Ok();
}

// Copies one session file into the export through a small buffer.
base::Status copyInto(base::File& out, const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the name belong to a FIFO;
  // O_NOFOLLOW refuses a symbolic link.
  auto in = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in.ok()) return in.error();
  std::uint8_t buf[kCopyBuffer];
  for (;;) {
    base::IOResult r = in->Read(buf);
    if (r.n > 0) {
      base::IOResult w = out.Write(base::ByteView(buf, r.n));
      if (w.err) return w.err;
    }
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  return in->Close();
}
}  // namespace

// Takes the files in name order, so older sessions come first. A line that does not decode is
// skipped, but a file that cannot be opened or read fails the whole call.
base::Result<std::vector<Event>> Store::Events(const base::Context& ctx, const std::vector<std::string>& categories) {
  std::string dir, id;
  base::SteadyTime start;
  Fields retention;
  std::uint64_t dropped;
  {
    // One hold of the lock takes the counter and the retention fields together, so the test on
    // dropped and the reported numbers agree.
    base::MutexLock lock(mu);
    dir = directory;
    id = sessionID;
    start = startedSteady;
    dropped = retentionDroppedEvents;
    retention = retentionFieldsLocked();
  }
  std::set<std::string> filter;
  // Entries are trimmed and lowered, so " Roots" finds "roots"; an event's own category is only
  // lowered. An empty list turns the filter off, but a blank entry does not: it matches only an
  // empty category.
  for (const auto& c : categories) filter.insert(base::SimpleLower(base::TrimSpace(c)));

  auto listed = sessionFiles(dir);
  if (!listed.ok()) return listed.error();
  std::vector<Event> events;
  for (const auto& name : *listed) {
    // Cancellation is noticed between files, not within one.
    if (auto err = ctx.Err()) return err;
    auto f = base::File::Open(base::JoinPath(dir, name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!f.ok()) return f.error();
    base::Status s = forEachLine(*f, [&](std::string_view line) {
      auto e = DecodeEvent(line);
      if (!e) return;
      if (!filter.empty() && !filter.contains(base::SimpleLower(e->Category))) return;
      events.push_back(std::move(*e));
    });
    if (!s.ok()) return s.error();
  }
  // This event is made for the call from the copied counters. It goes in last, so the trimming
  // below, which drops from the front, reaches it last.
  if (dropped > 0 && (filter.empty() || filter.contains("session"))) {
    Event e;
    e.FormatVersion = 1;
    e.SessionID = id;
    e.Timestamp = base::FormatRFC3339Nano(clock->WallNow());
    e.ElapsedMS = elapsedMsSince(start);
    e.Category = "Session";
    e.Name = "RetentionLossCurrent";
    e.Fields = std::move(retention);
    events.push_back(std::move(e));
  }
  // Keeps the newest entries: with five more than the limit, the first five go.
  if (events.size() > kListedEvents) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kListedEvents));
  }
  return events;
}

// Writes a header line, a loss summary if events were dropped, and then the session files byte for
// byte. Their lines are not decoded, so those that Events would skip are exported too.
base::Status Store::Export(const std::string& path) {
  std::string dir, id;
  Header h;
  base::SteadyTime start;
  Fields retention;
  std::uint64_t dropped;
  {
    base::MutexLock lock(mu);
    dir = directory;
    h = header;
    id = sessionID;
    start = startedSteady;
    dropped = retentionDroppedEvents;
    retention = retentionFieldsLocked();
  }
  // Listing before the output is created keeps an export placed in the store's own folder from
  // being copied into itself, whatever its name.
  auto listed = sessionFiles(dir);
  if (!listed.ok()) return listed.error();
  auto target = base::Absolute(path);
  if (!target.ok()) return target.error();
  // Never replaces or follows anything already at the user's path.
  auto out = base::File::Open(*target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.ok()) return out.error();

  // Gathers the steps that follow creation, so that a failure in any of them reaches the one
  // clean-up below.
  auto body = [&]() -> base::Status {
    if (base::Fchmod(out->fd(), 0600) < 0) return base::PathErr("chmod", *target, errno);
    std::string line;
    Fields headerFields{
        {"category", "Export"},
        {"environment", environmentFields(h)},
        {"exportedAt", base::FormatRFC3339Nano(clock->WallNow())},
        {"formatVersion", 1},
        {"name", "EnvironmentHeader"},
        {"warning", kSensitivityWarning},
    };
    ZV_TRY(AppendJSON(line, headerFields));
    line.push_back('\n');
    if (dropped > 0) {
      Event e;
      e.FormatVersion = 1;
      e.SessionID = id;
      e.Timestamp = base::FormatRFC3339Nano(clock->WallNow());
      e.ElapsedMS = elapsedMsSince(start);
      e.Category = "Export";
      e.Name = "RetentionLossSummary";
      e.Fields = retention;
      auto summary = EncodeEvent(e);
      if (!summary.ok()) return summary.error();
      line += *summary;
      line.push_back('\n');
    }
    ZV_TRY(writeString(*out, line));
    for (const auto& name : *listed) ZV_TRY(copyInto(*out, base::JoinPath(dir, name)));
    // Flushing inside body means that a failed sync also removes the export.
    return out->Sync();
  };
  // O_EXCL made the file new for this call, so removing it on failure cannot delete something that
  // was at the path before.
  base::Status s = body();
  if (!s.ok()) {
    (void)out->Close();
    (void)base::RemoveIfExists(*target);
    return s;
  }
  return out->Close();
}

}  // namespace zelvane::diagnostics
