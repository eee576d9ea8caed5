/*
 * Replaces one file in a folder owned by another user while running as root. Identity is settled
 * first, then the folder and any existing file are checked through one open directory descriptor,
 * and the data goes through a temporary file that is renamed into place. Each refusal before the
 * rename leaves the old file untouched.
 */
#include "hostservice/owner_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/fs.h"
#include "hostservice/control.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

// An owner that does not parse also gives true under root; replaceInOwnerFolder then refuses it
// with ErrInvalidOwnerIdentity.
bool writingForOwner(const std::string& ownerSID) {
  auto owner = parseOwnerUID(ownerSID);
  return ::geteuid() == 0 && (!owner || *owner != 0);
}

base::Status replaceInOwnerFolder(const std::string& dir, const std::string& name, base::ByteView data,
                                  const std::string& ownerSID) {
  auto owner = parseOwnerUID(ownerSID);
  if (!owner) return ErrInvalidOwnerIdentity;
  if (const char* asked = std::getenv("PKEXEC_UID"); asked && *asked) {
    auto by = parseOwnerUID(asked);
    if (!by || *by != *owner) return ErrOwnerMismatch;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return base::PathErr("open", dir, errno);
  base::Fd folder(dfd);
  struct stat st;
  if (::fstat(dfd, &st) != 0) return base::PathErr("stat", dir, errno);
  if (st.st_uid != *owner) return ErrForeignDataFolder;
  // A missing name is fine. A symbolic link is examined itself, so it fails the regular-file test.
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != *owner) return ErrForeignDataFolder;
  } else if (errno != ENOENT) {
    return base::PathErr("stat", base::JoinPath(dir, name), errno);
  }
  const std::string tmp = name + ".new";
  // A leftover from an interrupted run would make the exclusive create below fail.
  if (::unlinkat(dfd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return base::PathErr("remove", base::JoinPath(dir, tmp), errno);
  }
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErr("open", base::JoinPath(dir, tmp), errno);
  base::File f(base::Fd(fd), base::JoinPath(dir, tmp));
  // The error argument is built before the body runs, so unlinkat cannot disturb the errno it was
  // made from.
  auto fail = [&](base::Error e) {
    (void)::unlinkat(dfd, tmp.c_str(), 0);
    return base::Status(e);
  };
  if (::fchown(fd, *owner, static_cast<gid_t>(-1)) != 0 || base::Fchmod(fd, 0600) != 0) {
    return fail(base::PathErr("chown", base::JoinPath(dir, tmp), errno));
  }
  base::IOResult w = f.Write(data);
  if (w.err) return fail(w.err);
  // Synced before the rename, so the name never points at data still waiting to be written.
  if (auto s = f.Sync(); !s.ok()) return fail(s.error());
  if (auto s = f.Close(); !s.ok()) return fail(s.error());
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    return fail(base::PathErr("rename", base::JoinPath(dir, name), errno));
  }
  // The new file already has its name here; an error means only that the rename may not survive a
  // crash.
  if (::fsync(dfd) != 0) return base::PathErr("sync", dir, errno);
  return base::Ok();
}

}  // namespace zelvane::hostservice
