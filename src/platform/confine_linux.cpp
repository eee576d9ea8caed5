#include "platform/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "platform/acl.h"
#include "platform/creation_mode.h"

namespace zelvane::platform {
namespace {

// A system error that also matches ErrSymlink: ELOOP is what the kernel
// answers for a link that O_NOFOLLOW or RESOLVE_NO_SYMLINKS refused.
class SymlinkPathError final : public base::PathError {
public:
  using base::PathError::PathError;
  bool matches(const base::Error& target) const override {
    return target == ErrSymlink || base::PathError::matches(target);
  }
};

base::Error sysErr(std::string op, std::string path, int err) {
  if (err == ELOOP) return base::MakeError<SymlinkPathError>(std::move(op), std::move(path), err);
  return base::PathErr(std::move(op), std::move(path), err);
}

base::Mutex noticeMu;
std::function<void(std::string_view, std::string_view)> noticeFn GUARDED_BY(noticeMu);

void notice(std::string_view event, std::string_view detail) {
  std::function<void(std::string_view, std::string_view)> fn;
  {
    base::MutexLock lock(noticeMu);
    fn = noticeFn;
  }
  if (fn) fn(event, detail);
}

std::atomic<bool> forceWalk{false};
std::atomic<int> injectedRenameErrno{0};
std::atomic<int> injectedMakeDirsSyncErrno{0};
std::atomic<int> injectedRemoveErrno{0};

// 0 not probed yet, 1 openat2 works, 2 refused (old kernel, seccomp).
std::atomic<int> openat2State{0};

long rawOpenat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long r;
  do {
    r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool useOpenat2() {
  if (forceWalk.load()) return false;
  int s = openat2State.load();
  if (s == 0) {
    long fd = rawOpenat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
    s = fd >= 0 ? 1 : 2;
    if (fd >= 0) ::close(static_cast<int>(fd));
    int expected = 0;
    if (openat2State.compare_exchange_strong(expected, s) && s == 2) {
      notice("ConfinementFallback", "openat2 refused; resolving one path element at a time");
    }
  }
  return s == 1;
}

int retryOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string joinRel(const std::vector<std::string>& comps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += comps[i];
  }
  return out;
}

// Opens the first count elements as folders, one at a time, never following
// a link; returns an O_PATH descriptor of the last (of the start for none).
base::Result<base::Fd> walkFolders(int start, const std::vector<std::string>& comps, std::size_t count,
                                   const std::string& fullPath, const char* op) {
  base::Fd cur(retryOpenat(start, ".", O_PATH | O_DIRECTORY, 0));
  if (!cur.valid()) return sysErr(op, fullPath, errno);
  for (std::size_t i = 0; i < count; ++i) {
    base::Fd next(retryOpenat(cur.get(), comps[i].c_str(), O_PATH | O_NOFOLLOW, 0));
    if (!next.valid()) return sysErr(op, fullPath, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return sysErr(op, fullPath, errno);
    if (S_ISLNK(st.st_mode)) return sysErr(op, fullPath, ELOOP);
    if (!S_ISDIR(st.st_mode)) return sysErr(op, fullPath, ENOTDIR);
    cur = std::move(next);
  }
  return cur;
}

// After open(2) of something meant to be a file: refuses anything but a
// regular file and clears the O_NONBLOCK that kept a FIFO from blocking.
// A file or folder just made in a granted folder keeps its inherited named
// entries in effect (see acl.h); a failure there (a file of another user
// opened with O_CREAT) is not the open's.
void keepGrants(int fd, mode_t mode) { (void)ApplyGrantedCreationAcl(fd, mode & ~ProcessUmask()); }

base::Result<base::File> finishFile(int fd, const std::string& path, int flags = 0, mode_t mode = 0) {
  base::Fd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return sysErr("open", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("open %s: %w", path, ErrNotRegular);
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) keepGrants(owned.get(), mode);
  int fl = ::fcntl(owned.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(owned.get(), F_SETFL, fl & ~O_NONBLOCK);
  return base::File(std::move(owned), path);
}

}  // namespace

EntryInfo InfoFromStat(const struct stat& st) {
  EntryInfo info;
  info.mode = st.st_mode;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modifiedUnixNano =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

base::Result<std::vector<std::string>> SplitRelative(std::string_view rel) {
  std::vector<std::string> out;
  if (rel.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!validName(part)) return ErrNotBeneath;
    out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void SetFallbackNotice(std::function<void(std::string_view, std::string_view)> fn) {
  base::MutexLock lock(noticeMu);
  noticeFn = std::move(fn);
}

namespace testhooks {
void ForceComponentWalk(bool on) { forceWalk.store(on); }
void InjectRenameFault(int renameErrno) { injectedRenameErrno.store(renameErrno); }
void InjectMakeDirsSyncFault(int syncErrno) { injectedMakeDirsSyncErrno.store(syncErrno); }
void InjectRemoveFault(int removeErrno) { injectedRemoveErrno.store(removeErrno); }
}  // namespace testhooks

// ---- Dir

std::string Dir::PathOf(std::string_view name) const {
  if (name.empty()) return path_;
  if (path_ == "/") return "/" + std::string(name);
  return path_ + "/" + std::string(name);
}

base::Result<base::File> Dir::OpenFile(std::string_view name, int flags, mode_t mode) const {
  const std::string path = PathOf(name);
  if (!validName(name)) return base::Errorf("open %s: %w", path, ErrNotBeneath);
  int fd = retryOpenat(fd_.get(), std::string(name).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return sysErr("open", path, errno);
  return finishFile(fd, path, flags, mode);
}

base::Status MakeDirIn(const Dir& parent, std::string_view name, mode_t mode) {
  const std::string path = parent.PathOf(name);
  if (!validName(name)) return base::Errorf("mkdir %s: %w", path, ErrNotBeneath);
  const std::string n(name);
  if (::mkdirat(parent.fd(), n.c_str(), mode) != 0) return base::PathErr("mkdir", path, errno);
  base::Fd made(retryOpenat(parent.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (made.valid()) keepGrants(made.get(), mode);
  return base::Ok();
}

base::Result<EntryInfo> Dir::Lstat(std::string_view name) const {
  const std::string path = PathOf(name);
  if (!validName(name)) return base::Errorf("lstat %s: %w", path, ErrNotBeneath);
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::PathErr("lstat", path, errno);
  }
  return InfoFromStat(st);
}

base::Result<std::vector<std::string>> Dir::Names() const {
  int fd = retryOpenat(fd_.get(), ".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return sysErr("open", path_, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return sysErr("open", path_, e);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return sysErr("readdirent", path_, e);
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Status Dir::Remove(std::string_view name) const {
  const std::string path = PathOf(name);
  if (!validName(name)) return base::Errorf("remove %s: %w", path, ErrNotBeneath);
  const std::string n(name);
  if (int injected = injectedRemoveErrno.load(); injected != 0) return base::PathErr("remove", path, injected);
  if (::unlinkat(fd_.get(), n.c_str(), 0) == 0) return base::Ok();
  int e = errno;
  if (e == EISDIR) {
    if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
    e = errno;
  }
  return base::PathErr("remove", path, e);
}

base::Status Dir::RenameNoReplace(std::string_view from, const Dir& toDir, std::string_view to,
                                  RenameMethod* method) const {
  const std::string fromPath = PathOf(from);
  const std::string toPath = toDir.PathOf(to);
  const std::string both = fromPath + " " + toPath;
  if (!validName(from) || !validName(to)) return base::Errorf("rename %s: %w", both, ErrNotBeneath);
  const std::string f(from), t(to);
  if (method) *method = RenameMethod::Native;

  int e = injectedRenameErrno.load();
  if (e == 0) {
    if (::renameat2(fd_.get(), f.c_str(), toDir.fd(), t.c_str(), RENAME_NOREPLACE) == 0) return base::Ok();
    e = errno;
  }
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP && e != EOPNOTSUPP) return base::PathErr("rename", both, e);

  // The file system does not know the flag: look, then rename. Callers
  // serialise their work on a root, so the gap between the two steps is
  // theirs to keep closed. No hard link is made on the way: a crash would
  // leave both names on one file, a state the resumers cannot tell from a
  // broken commit.
  if (method) *method = RenameMethod::CheckThenRename;
  notice("RenameFallback", "no-replace rename refused; committed by check then rename");
  struct stat st {};
  if (::fstatat(toDir.fd(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return base::PathErr("rename", both, EEXIST);
  if (errno != ENOENT) return base::PathErr("rename", both, errno);
  if (::renameat(fd_.get(), f.c_str(), toDir.fd(), t.c_str()) != 0) return base::PathErr("rename", both, errno);
  return base::Ok();
}

base::Status Dir::Sync() const {
  if (::fsync(fd_.get()) != 0) return base::PathErr("sync", path_, errno);
  return base::Ok();
}

// ---- ConfinedRoot

base::Result<ConfinedRoot> ConfinedRoot::Open(const std::string& root) {
  if (root.empty() || root.front() != '/') return base::Errorf("open %q: %w", root, ErrNotAbsolute);
  const std::string clean = base::CleanPOSIX(root);
  int fd = retryOpenat(AT_FDCWD, clean.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return base::PathErr("open", clean, errno);
  return ConfinedRoot(Dir(base::Fd(fd), clean));
}

std::string ConfinedRoot::PathOf(std::string_view rel) const { return dir_.PathOf(rel); }

base::Result<Dir> ConfinedRoot::OpenDir(std::string_view rel) const {
  const std::string path = PathOf(rel);
  auto comps = SplitRelative(rel);
  if (!comps.ok()) return base::Errorf("open %s: %w", path, comps.error());
  if (comps->empty()) {
    int fd = retryOpenat(dir_.fd(), ".", O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return sysErr("open", path, errno);
    return Dir(base::Fd(fd), path);
  }
  if (useOpenat2()) {
    long fd = rawOpenat2(dir_.fd(), std::string(rel).c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return sysErr("open", path, errno);
    return Dir(base::Fd(static_cast<int>(fd)), path);
  }
  auto parent = walkFolders(dir_.fd(), *comps, comps->size() - 1, path, "open");
  if (!parent.ok()) return parent.error();
  const std::string& leaf = comps->back();
  int fd = retryOpenat(parent->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      e = ELOOP;
    }
    return sysErr("open", path, e);
  }
  return Dir(base::Fd(fd), path);
}

base::Result<Dir> ConfinedRoot::OpenParent(std::string_view rel, std::string* leaf) const {
  auto comps = SplitRelative(rel);
  if (!comps.ok()) return base::Errorf("open %s: %w", PathOf(rel), comps.error());
  if (comps->empty()) return base::Errorf("open %s: %w", PathOf(rel), ErrNotBeneath);
  if (leaf) *leaf = comps->back();
  return OpenDir(joinRel(*comps, comps->size() - 1));
}

base::Result<base::File> ConfinedRoot::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  const std::string path = PathOf(rel);
  auto comps = SplitRelative(rel);
  if (!comps.ok() || comps->empty()) return base::Errorf("open %s: %w", path, ErrNotBeneath);
  if (useOpenat2()) {
    long fd = rawOpenat2(dir_.fd(), std::string(rel).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return sysErr("open", path, errno);
    return finishFile(static_cast<int>(fd), path, flags, mode);
  }
  auto parent = walkFolders(dir_.fd(), *comps, comps->size() - 1, path, "open");
  if (!parent.ok()) return parent.error();
  int fd = retryOpenat(parent->get(), comps->back().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return sysErr("open", path, errno);
  return finishFile(fd, path, flags, mode);
}

base::Result<EntryInfo> ConfinedRoot::Stat(std::string_view rel) const {
  const std::string path = PathOf(rel);
  auto comps = SplitRelative(rel);
  if (!comps.ok()) return base::Errorf("stat %s: %w", path, comps.error());
  struct stat st {};
  if (comps->empty()) {
    if (::fstat(dir_.fd(), &st) != 0) return sysErr("stat", path, errno);
    return InfoFromStat(st);
  }
  base::Fd fd;
  if (useOpenat2()) {
    long r = rawOpenat2(dir_.fd(), std::string(rel).c_str(), O_PATH, 0);
    if (r < 0) return sysErr("stat", path, errno);
    fd = base::Fd(static_cast<int>(r));
  } else {
    auto parent = walkFolders(dir_.fd(), *comps, comps->size() - 1, path, "stat");
    if (!parent.ok()) return parent.error();
    fd = base::Fd(retryOpenat(parent->get(), comps->back().c_str(), O_PATH | O_NOFOLLOW, 0));
    if (!fd.valid()) return sysErr("stat", path, errno);
  }
  if (::fstat(fd.get(), &st) != 0) return sysErr("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return sysErr("stat", path, ELOOP);
  return InfoFromStat(st);
}

base::Result<EntryInfo> ConfinedRoot::Lstat(std::string_view rel) const {
  if (rel.empty()) {
    struct stat st {};
    if (::fstat(dir_.fd(), &st) != 0) return sysErr("lstat", path(), errno);
    return InfoFromStat(st);
  }
  std::string leaf;
  auto parent = OpenParent(rel, &leaf);
  if (!parent.ok()) return parent.error();
  return parent->Lstat(leaf);
}

base::Result<Dir> ConfinedRoot::MakeDirs(std::string_view rel, mode_t mode,
                                         const std::function<std::string(std::string_view)>& fold) const {
  const std::string path = PathOf(rel);
  auto comps = SplitRelative(rel);
  if (!comps.ok()) return base::Errorf("mkdir %s: %w", path, comps.error());
  base::Fd cur(retryOpenat(dir_.fd(), ".", O_PATH | O_DIRECTORY, 0));
  if (!cur.valid()) return sysErr("mkdir", path, errno);
  for (std::size_t i = 0; i < comps->size(); ++i) {
    const std::string& comp = (*comps)[i];
    base::Fd next(retryOpenat(cur.get(), comp.c_str(), O_PATH | O_NOFOLLOW, 0));
    if (!next.valid() && errno == ENOENT) {
      // Descriptors of the walk are O_PATH; listing and flushing the parent
      // need one opened for reading.
      const std::string parentPath = PathOf(joinRel(*comps, i));
      Dir parent(base::Fd(retryOpenat(cur.get(), ".", O_RDONLY | O_DIRECTORY, 0)), parentPath);
      if (!parent.valid()) return sysErr("mkdir", path, errno);
      if (fold) {
        auto names = parent.Names();
        if (!names.ok()) return base::Errorf("mkdir %s: %w", path, names.error());
        const std::string want = fold(comp);
        for (const std::string& n : *names) {
          if (fold(n) == want) return base::Errorf("mkdir %s: %w", path, ErrCaseTwin);
        }
      }
      if (::mkdirat(cur.get(), comp.c_str(), mode) == 0) {
        base::Fd made(retryOpenat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
        if (made.valid()) keepGrants(made.get(), mode);
        // The new entry is only durable once its folder is flushed.
        int se = injectedMakeDirsSyncErrno.load();
        if (se == 0 && ::fsync(parent.fd()) != 0) se = errno;
        if (se != 0) return base::PathErr("sync", parentPath, se);
      } else if (errno != EEXIST) {
        return sysErr("mkdir", path, errno);
      }
      next = base::Fd(retryOpenat(cur.get(), comp.c_str(), O_PATH | O_NOFOLLOW, 0));
    }
    if (!next.valid()) return sysErr("mkdir", path, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return sysErr("mkdir", path, errno);
    if (S_ISLNK(st.st_mode)) return sysErr("mkdir", path, ELOOP);
    if (!S_ISDIR(st.st_mode)) return sysErr("mkdir", path, ENOTDIR);
    cur = std::move(next);
  }
  return OpenDir(rel);
}

base::Status ConfinedRoot::Remove(std::string_view rel) const {
  std::string leaf;
  auto parent = OpenParent(rel, &leaf);
  if (!parent.ok()) return parent.error();
  return parent->Remove(leaf);
}

base::Status ConfinedRoot::RenameNoReplace(std::string_view from, std::string_view to, RenameMethod* method) const {
  std::string fromLeaf, toLeaf;
  auto fromDir = OpenParent(from, &fromLeaf);
  if (!fromDir.ok()) return fromDir.error();
  auto toDir = OpenParent(to, &toLeaf);
  if (!toDir.ok()) return toDir.error();
  return fromDir->RenameNoReplace(fromLeaf, *toDir, toLeaf, method);
}

}  // namespace zelvane::platform
