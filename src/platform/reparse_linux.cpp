#include "platform/reparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "base/error.h"
#include "base/format.h"

namespace zelvane::platform {
namespace {

base::Result<MountKey> keyFrom(int dirfd, const char* name, int flags, const std::string& what) {
  struct statx sx {};
  if (::statx(dirfd, name, flags, STATX_MNT_ID | STATX_INO, &sx) != 0) return base::PathErr("statx", what, errno);
  MountKey k;
  k.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (sx.stx_mask & STATX_MNT_ID) {
    k.hasMountId = true;
    k.mountId = sx.stx_mnt_id;
  }
  return k;
}

}  // namespace

base::Result<bool> PathIsReparsePoint(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::NewError("invalid path: contains a NUL byte");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Errorf("inspect reparse point: %w", base::PathErr("lstat", path, errno));
  }
  return S_ISLNK(st.st_mode);
}

base::Result<MountKey> MountKeyOf(int fd) { return keyFrom(fd, "", AT_EMPTY_PATH, "descriptor"); }

base::Result<MountKey> MountKeyAt(int dirfd, const std::string& name) {
  // Looking must not mount: without AT_NO_AUTOMOUNT an automount point
  // would be mounted by the very test that is meant to stay off it.
  return keyFrom(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, name);
}

}  // namespace zelvane::platform
