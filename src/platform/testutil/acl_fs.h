// Folders on the two file systems access-list tests run on: the temporary
// folder's own (ext4 on the build machines) and a tmpfs mounted inside a
// mount namespace the test process makes for itself, so nothing outside
// the test's folder changes. Helpers to run a command as another uid.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/testutil/command_output.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::platform::testutil {

inline constexpr unsigned kNobody = 65534;

// A test folder that other users may pass through (not list), on fs
// "ext4" (the temporary folder's) or "tmpfs". Empty path with a reason when
// the file system cannot be had here.
class AclTestFolder {
public:
  explicit AclTestFolder(const std::string& fs) {
    ::chmod(temp_.path().c_str(), 0711);
    if (fs != "tmpfs") {
      path_ = temp_.path() + "/d";
      ::mkdir(path_.c_str(), 0711);
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason_ = "no mount namespace here";
      return;
    }
    const std::string point = temp_.path() + "/d";
    ::mkdir(point.c_str(), 0711);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=8m,mode=0711") != 0) {
      reason_ = "cannot mount tmpfs";
      return;
    }
    mounted_ = point;
    path_ = point;
  }
  ~AclTestFolder() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  AclTestFolder(const AclTestFolder&) = delete;
  AclTestFolder& operator=(const AclTestFolder&) = delete;

  const std::string& path() const { return path_; }
  const std::string& skipReason() const { return reason_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& base() const { return temp_.path(); }

private:
  TempDir temp_;
  std::string path_;
  std::string mounted_;
  std::string reason_;
};

// Whether uid (with its own gid and no other group) can read the file:
// setpriv drops to it before cat opens the file.
inline bool ReadableBy(unsigned uid, const std::string& path) {
  const std::string cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                          " --clear-groups cat '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Whether uid can list the folder.
inline bool ListableBy(unsigned uid, const std::string& path) {
  const std::string cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                          " --clear-groups ls '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// getfacl -R of the tree at path (links not followed, names numeric):
// every entry of every path, to compare whole.
inline std::string AclDump(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("getfacl -R -P -n --absolute-names '" + path + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "getfacl did not start";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) out += "\ngetfacl failed";
  return out;
}

}  // namespace zelvane::platform::testutil
