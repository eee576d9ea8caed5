/*
 * Creates folders, replaces and removes files durably, lists folders and does lexical path
 * arithmetic. Both replace functions follow one path: writeAndSync fills a temporary beside the
 * target, rename puts it in place, and SyncDir makes the new name durable. That order matters,
 * since a rename ahead of the data's fsync could leave the target incomplete after a crash. The
 * path helpers work on text alone, apart from Absolute, which asks for the working folder.
 */
#include "base/fs.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/creation_hook.h"
#include "base/fs_any_volume.h"
#include "base/file.h"
#include "base/format.h"
#include "base/random.h"

namespace zelvane::base {

namespace {
// Recurses up to the nearest existing ancestor, then creates folders on the way back down, so each
// one made here gets the mode. Folders that already exist keep theirs.
Status makeDirs(const std::string& path, mode_t mode, bool modeOptional) {
  if (path.empty()) return PathErr("mkdir", path, ENOENT);
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder. Any stat failure falls through,
  // and the calls below report the error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathErr("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // "/" and "." are their own parents, so the recursion has to end there.
  if (parent != path && parent != "/" && parent != ".") ZV_TRY(makeDirs(parent, mode, modeOptional));
  if (::mkdir(path.c_str(), mode) < 0) {
    int e = errno;
    // Another process may have made the folder meanwhile. A trailing slash also leads here: the
    // parent of "a/b/" is "a/b", which the recursion has just created.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathErr("mkdir", path, e);
  }
  // mkdir applies the umask; the mode we asked for is the mode we want.
  Fd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return PathErr("open", path, errno);
  if (Fchmod(made.get(), mode) < 0) {
    const int e = errno;
    // With modeOptional the folder stays, with whatever mode mkdir gave it.
    if (!(modeOptional && (e == EPERM || e == ENOTSUP))) return PathErr("chmod", path, e);
  }
  return Ok();
}
}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) { return makeDirs(path, mode, false); }
Status MakeDirsOnAnyVolume(const std::string& path, mode_t mode) { return makeDirs(path, mode, true); }

Status SyncDir(const std::string& path) {
  auto dir = File::Open(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  return dir->Sync();
}

namespace {
// On failure a partly written file may remain; removing it is left to the caller.
Status writeAndSync(const std::string& path, int flags, ByteView data, mode_t mode) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | flags | O_NOFOLLOW, mode);
  if (!f.ok()) return f.error();
  // The mode given to open is cut by the umask, so it is set again on the descriptor.
  if (Fchmod(f->fd(), mode) < 0) return PathErr("chmod", path, errno);
  IOResult w = f->Write(data);
  if (w.err) return w.err;
  // The data must be on disk before the caller renames the file.
  ZV_TRY(f->Sync());
  return f->Close();
}
}  // namespace

namespace {
std::atomic<StateFileStepHook> stateFileStepHook{nullptr};
void stateFileStep(const char* step) {
  // Loads the pointer once, so the test and the call use the same hook even if it is changed in
  // between.
  if (StateFileStepHook h = stateFileStepHook.load()) h(step);
}
}  // namespace

void SetStateFileStepHook(StateFileStepHook hook) { stateFileStepHook.store(hook); }

Status ReplaceStateFile(const std::string& path, ByteView data, mode_t mode) {
  std::string tmp = path + ".new";
  // A leftover "name.new" is removed, never written through: it may be a
  // hard link to, or a link at, some other file.
  if (::unlink(tmp.c_str()) < 0 && errno != ENOENT) return PathErr("remove", tmp, errno);
  // O_EXCL makes the open fail if the name exists again after the unlink.
  Status s = writeAndSync(tmp, O_EXCL, data, mode);
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  stateFileStep("new-written");
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    // The unlink below may overwrite errno, so it is saved first.
    int e = errno;
    ::unlink(tmp.c_str());
    return MakeError<ErrorImpl>(Sprintf("rename %s %s: %s", tmp, path, ErrnoText(e)),
                                std::vector<Error>{SyscallErr("rename", e)});
  }
  stateFileStep("renamed");
  // An error from here does not mean the old content is still there: the rename has already
  // happened.
  return SyncDir(DirName(path));
}

Status RemoveStateFile(const std::string& path) {
  // If this fails, "name" has not been touched.
  ZV_TRY(RemoveIfExists(path + ".new"));
  ZV_TRY(RemoveIfExists(path));
  // Runs even when nothing was removed, so a repeated call can complete a removal whose fsync
  // failed. A missing folder is therefore an error.
  return SyncDir(DirName(path));
}

Status WriteFileAtomic(const std::string& path, ByteView data, mode_t mode) {
  std::uint8_t rnd[8];
  if (auto r = ReadRandom(nullptr, rnd); !r.ok()) return r.error();
  // The temporary sits in the target's folder because rename cannot cross filesystems. For
  // "/a/state" it is "/a/.state.", the random bytes in hex, then ".tmp".
  std::string tmp = JoinPath(DirName(path), "." + BaseName(path) + "." + HexEncode(rnd) + ".tmp");
  Status s = writeAndSync(tmp, O_EXCL, data, mode);
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return MakeError<ErrorImpl>(Sprintf("rename %s %s: %s", tmp, path, ErrnoText(e)),
                                std::vector<Error>{SyscallErr("rename", e)});
  }
  return SyncDir(DirName(path));
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return Ok();
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling link counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return PathErr("lstat", path, errno);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  // On success the DIR owns fd and closedir closes it; on failure fd must be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return PathErr("fdopendir", path, e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return PathErr("readdirent", path, e);
      return names;
    }
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

std::string CleanPOSIX(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel it is dropped at the root and kept in a relative path: "/.." gives "/", "a/../.."
      // gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPOSIX(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return SyscallErr("getwd", errno);
  // An empty path gives the working folder itself.
  return CleanPOSIX(std::string(buf) + "/" + path);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPOSIX(name);
  // An absolute name still lands under dir: "/a" and "/b" give "/a/b". A ".." in name can climb
  // out of dir.
  return CleanPOSIX(dir + "/" + name);
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Keeping the slash makes "/c" give "/". A trailing slash counts as a separator, so "/a/b/"
  // gives "/a/b", whereas BaseName ignores it and gives "b".
  return CleanPOSIX(path.substr(0, slash + 1));
}

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return p;
  std::string b = p.substr(slash + 1);
  // Only a path made of slashes alone leaves nothing after the last one.
  return b.empty() ? "/" : b;
}

}  // namespace zelvane::base
