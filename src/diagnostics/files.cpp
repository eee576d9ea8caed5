/*
 * Names, finds, measures and writes the files of the diagnostics folder. Names made by
 * sessionFileName match the pattern sessionFiles looks for, and the sort there relies on their
 * fixed layout. The two writers refuse a symbolic link as the last part of the path, while the
 * stat helpers follow one. Failures come back as values, built from errno right after the failing
 * system call.
 */
#include "diagnostics/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "diagnostics/store.h"

namespace zelvane::diagnostics {

std::string sessionFileName(base::WallTime started, const std::string& id) {
  // Always nine fraction digits, so that every name has the same length.
  const base::UnixSplit split = base::SplitUnix(started);
  // A time before 1970 needs its seconds rounded down: one nanosecond before the epoch is -1
  // seconds and 999999999 nanoseconds, which gives 19691231T235959.999999999Z.
  std::time_t tt = static_cast<std::time_t>(split.Seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return base::Sprintf("session-%04d%02d%02dT%02d%02d%02d.%09dZ-%s.jsonl", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, split.Nanos, id);
}

base::Result<std::vector<std::string>> sessionFiles(const std::string& dir) {
  auto names = base::ListDir(dir);
  if (!names.ok()) return names.error();
  std::vector<std::string> out;
  for (auto& n : *names) {
    std::string_view v(n);
    // 14 is the length of "session-" and ".jsonl" together, so a name with nothing between them
    // still matches.
    if (v.size() >= 14 && v.starts_with("session-") && v.ends_with(".jsonl")) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::optional<std::int64_t>> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<std::int64_t>(static_cast<std::int64_t>(st.st_size));
  // Only ENOENT counts as absence. Another failure, such as EACCES, is returned, so that a file
  // that cannot be examined is not taken for a missing one.
  if (errno == ENOENT) return std::optional<std::int64_t>();
  return base::PathErr("stat", path, errno);
}

base::Result<bool> fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::PathErr("stat", path, errno);
}

namespace {
base::Status writeAll(base::File& f, std::string_view data) {
  base::IOResult w = f.Write(base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return w.err ? base::Status(w.err) : base::Ok();
}
}  // namespace

base::Status writeMarker(const std::string& path, std::string_view content) {
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!f.ok()) return f.error();
  // The mode given to open applies only to a new file and is narrowed by the umask; this sets 0600
  // on a marker that already existed too.
  if (base::Fchmod(f->fd(), 0600) < 0) return base::PathErr("chmod", path, errno);
  ZV_TRY(writeAll(*f, content));
  return f->Close();
}

base::Status appendAndSync(const std::string& path, std::string_view data) {
  // A session file made by this append needs its folder synced too, or the
  // lines just flushed may vanish with the name after a power cut.
  bool created = false;
  // The first open leaves out O_CREAT, so success means the file was already there. Only ENOENT
  // leads to the second, where O_EXCL ensures that created is true only when this call made the
  // file.
  auto f = base::File::Open(path, O_WRONLY | O_APPEND | O_NOFOLLOW, 0600);
  if (!f.ok() && base::ErrnoOf(f.error()) == ENOENT) {
    f = base::File::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    created = f.ok();
  }
  if (!f.ok()) return f.error();
  if (base::Fchmod(f->fd(), 0600) < 0) return base::PathErr("chmod", path, errno);
  // Sync runs only after a good write, but Close runs either way. A write or sync error takes
  // precedence over one from Close, and the folder is synced only when all three succeeded.
  base::Status s = writeAll(*f, data);
  if (s.ok()) s = f->Sync();
  base::Status c = f->Close();
  if (s.ok() && c.ok() && created) return base::SyncDir(base::DirName(path));
  return s.ok() ? c : s;
}

Fields retentionFields(std::uint64_t droppedEvents, std::uint64_t droppedBytes, std::uint64_t priorityDroppedEvents,
                       std::uint64_t priorityDroppedBytes) {
  return Fields{
      {"droppedEvents", droppedEvents},
      {"droppedBytes", droppedBytes},
      {"priorityDroppedEvents", priorityDroppedEvents},
      {"priorityDroppedBytes", priorityDroppedBytes},
      {"regularLimitBytes", kRegularLimitBytes},
      {"priorityLimitBytes", kPriorityLimitBytes},
      {"maximumRetainedBytes", kMaximumRetainedBytes},
      {"essentialReserveBytes", kEssentialReserveBytes},
      {"markerReserveBytes", kMarkerReserveBytes},
  };
}

}  // namespace zelvane::diagnostics
