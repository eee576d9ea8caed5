// Access checks made as the user who asked for a grant, by the kernel
// itself: a child process that has become that user (its uid, gid and
// groups) answers whether it may open a path or an open file with the
// rights asked. Mode bits and access lists read by us would miss what the
// kernel adds (an ancestor without search, a security module, an id
// mapping); the child's answer is the user's real access.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace zelvane::hostservice {

class AskerAccess {
public:
  // A checker for uid: its gid and groups from the user database (a uid
  // with no account has its own number as its group, and no others).
  static base::Result<std::unique_ptr<AskerAccess>> Start(uid_t uid);
  ~AskerAccess();
  AskerAccess(const AskerAccess&) = delete;
  AskerAccess& operator=(const AskerAccess&) = delete;

  // 0 when the user may reach path and have mode (R_OK, X_OK...) on it,
  // else the errno the kernel gave it.
  base::Result<int> checkPath(const std::string& path, int mode);
  // The same for what fd is open on, reached as it stands (no path).
  base::Result<int> checkFd(int fd, int mode);

private:
  AskerAccess(int sock, pid_t pid) : sock_(sock), pid_(pid) {}
  base::Result<int> ask(char kind, int mode, const std::string& path, int fd);
  int sock_;
  pid_t pid_;
};

}  // namespace zelvane::hostservice
