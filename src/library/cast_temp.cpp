/*
 * Deletes leftover cast temp files directly inside a folder and counts them, stopping at the first
 * removal that fails for a reason other than the file being gone.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "library/service.h"

namespace zelvane::library {

CastCleanupResult cleanupAbandonedCastTemp(const std::string& folder) {
  CastCleanupResult out;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    out.err = base::PathErr("open", folder, errno);
    return out;
  }
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    out.err = base::PathErr("open", folder, errno);
    ::close(dfd);
    return out;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart. After a failure nothing is deleted.
  errno = 0;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  if (errno != 0) out.err = base::PathErr("readdir", folder, errno);
  for (const std::string& name : names) {
    if (out.err) break;
    if (!name.starts_with(".cast-representation-") && !name.starts_with(".cast-replay-")) continue;
    struct stat st;
    // A symbolic link is judged as itself, so one pointing to a directory is unlinked and its
    // target stays.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) < 0) {
      if (errno == ENOENT) continue;
      out.err = base::PathErr("remove", folder + "/" + name, errno);
      break;
    }
    ++out.removed;
  }
  ::closedir(dir);
  return out;
}

}  // namespace zelvane::library
