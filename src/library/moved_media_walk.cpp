/*
 * Turns a folder tree into a series of callback calls, each parent reported before its contents.
 * walkMovedMediaTree checks the root's identity and notes its mount, reports it, then hands over
 * to walker, which recurses folder by folder. For each folder, readFolder returns a sorted list,
 * and its items become the entries given to the callback. Folder failures are passed to the
 * callback instead of being returned, so what travels back up the recursion is the callback's own
 * error.
 */
#include "library/moved_media_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "platform/confine.h"
#include "platform/reparse.h"

namespace zelvane::library {

namespace {

struct listedEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
  bool otherMount = false;
  base::Error mountErr;
};

// The names of one open folder with their types; DT_UNKNOWN is settled by
// fstatat without following, and every folder is tested against the
// root's mount while the folder is still open.
base::Result<std::vector<listedEntry>> readFolder(const platform::Dir& dir, const platform::MountKey& rootMount) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate; dir keeps
  // its own for fstatat and the mount test.
  const int fd = ::dup(dir.fd());
  if (fd < 0) return base::PathErr("dup", dir.path(), errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::PathErr("opendir", dir.path(), e);
  }
  std::vector<listedEntry> out;
  base::Error err;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) err = base::PathErr("readdir", dir.path(), errno);
      break;
    }
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() >= kMaxWalkFolderNames) {
      err = base::Errorf("library: folder %s holds more than %d names", dir.path(),
                         static_cast<std::int64_t>(kMaxWalkFolderNames));
      break;
    }
    listedEntry e;
    e.name = std::string(name);
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // If this fails, the type stays DT_UNKNOWN and the name is listed as neither folder nor
      // link.
      if (::fstatat(dir.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    e.isDir = type == DT_DIR;
    e.isLink = type == DT_LNK;
    if (e.isDir) {
      auto key = platform::MountKeyAt(dir.fd(), e.name);
      if (!key.ok()) {
        e.mountErr = key.error();
      } else {
        // Mount ids are compared only when both sides have one; otherwise the device number
        // decides, which cannot tell a bind mount of the same device apart.
        e.otherMount = key->hasMountId && rootMount.hasMountId ? key->mountId != rootMount.mountId
                                                               : key->dev != rootMount.dev;
      }
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  // A failure part way drops the names already read, so a folder is listed whole or not at all.
  if (err) return err;
  std::sort(out.begin(), out.end(), [](const listedEntry& a, const listedEntry& b) { return a.name < b.name; });
  return out;
}

// Holds references only, so the root, mount and both functions must outlive it.
class walker {
public:
  walker(const platform::ConfinedRoot& root, const platform::MountKey& mount, const movedWalkFunc& visit,
         const movedWalkFault& fault)
      : root(root), mount(mount), visit(visit), fault(fault) {}

  // The folder at rel (native, "" for the root) whose entry was visited.
  base::Status folder(const std::string& rel, const movedWalkEntry& entry) {
    base::Result<std::vector<listedEntry>> listed = std::vector<listedEntry>{};
    base::Error injected = fault ? fault(entry.path) : base::Error();
    if (injected) {
      listed = injected;
    } else {
      auto dir = root.OpenDir(rel);
      if (!dir.ok()) {
        listed = dir.error();
      } else {
        listed = readFolder(*dir, mount);
      }
    }
    if (!listed.ok()) {
      // The folder's second visit: its step is ignored, and unless the callback fails the walk
      // goes on with the next sibling.
      auto step = visit(&entry, listed.error());
      if (!step.ok()) return step.error();
      return base::Ok();
    }
    for (listedEntry& e : *listed) {
      movedWalkEntry child;
      child.name = std::move(e.name);
      // A root of "/" would otherwise give "//a". Under "/media", entry "b" in "a" has path
      // "/media/a/b" and childRel "a/b".
      child.path = entry.path == "/" ? "/" + child.name : entry.path + "/" + child.name;
      child.isDir = e.isDir;
      child.isLink = e.isLink;
      child.otherMount = e.otherMount;
      child.mountErr = e.mountErr;
      auto step = visit(&child, base::Error());
      if (!step.ok()) return step.error();
      if (!child.isDir || *step == movedWalkStep::SkipFolder) continue;
      const std::string childRel = rel.empty() ? child.name : rel + "/" + child.name;
      ZV_TRY(folder(childRel, child));
    }
    return base::Ok();
  }

private:
  const platform::ConfinedRoot& root;
  const platform::MountKey& mount;
  const movedWalkFunc& visit;
  const movedWalkFault& fault;
};

}  // namespace

base::Status walkMovedMediaTree(const std::string& rootPath, const movedWalkFunc& visit, const movedWalkFault& fault) {
  movedWalkEntry top;
  top.path = rootPath;
  top.isDir = true;
  // The root is held for the whole walk: opened without following a link
  // in its last element, and checked to be the folder that was looked at.
  const int fd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    auto step = visit(&top, base::PathErr("open", rootPath, errno));
    return step.ok() ? base::Ok() : base::Status(step.error());
  }
  struct stat held {};
  // The device and inode noted here are compared below with those of the folder ConfinedRoot
  // opened; a difference, or a failed stat, becomes ESTALE.
  const bool statted = ::fstat(fd, &held) == 0;
  ::close(fd);
  auto root = platform::ConfinedRoot::Open(rootPath);
  base::Error err = root.ok() ? base::Error() : root.error();
  platform::MountKey mount;
  if (!err) {
    auto dir = root->OpenDir("");
    struct stat opened {};
    if (!dir.ok()) {
      err = dir.error();
    } else if (!statted || ::fstat(dir->fd(), &opened) != 0 || opened.st_dev != held.st_dev ||
               opened.st_ino != held.st_ino) {
      err = base::PathErr("open", rootPath, ESTALE);
    } else if (auto key = platform::MountKeyOf(dir->fd()); !key.ok()) {
      err = key.error();
    } else {
      mount = *key;
    }
  }
  if (err) {
    // A root that cannot be used is reported once, with the error, and the walk still returns Ok
    // unless the callback fails.
    auto step = visit(&top, err);
    return step.ok() ? base::Ok() : base::Status(step.error());
  }
  auto step = visit(&top, base::Error());
  if (!step.ok()) return step.error();
  if (*step == movedWalkStep::SkipFolder) return base::Ok();
  walker w(*root, mount, visit, fault);
  return w.folder("", top);
}

}  // namespace zelvane::library
