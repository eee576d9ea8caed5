/*
 * Works out the user's data and cache folders on a Unix-like system. Each public function prefers
 * its XDG variable, and baseFolder otherwise appends a default to the home folder. Only paths are
 * built; no folder is created.
 */
#include "paths/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/error.h"

namespace zelvane::paths {

namespace {

base::Result<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  // getpwuid_r places the strings of pw in this buffer, so the path is copied out before
  // returning.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return of 0 with found still null means that the user has no entry.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return base::NewError("the home folder cannot be determined");
}

base::Result<std::string> baseFolder(const char* variable, const char* fallback) {
  // A relative or empty value is ignored.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return std::string(v);
  auto home = homeFolder();
  if (!home.ok()) return home.error();
  return *home + fallback;
}

}  // namespace

base::Result<std::string> ApplicationDataFolder() {
  auto base = baseFolder("XDG_DATA_HOME", "/.local/share");
  if (!base.ok()) return base.error();
  return *base + "/Zelvane/QUARN1";
}

base::Result<std::string> LocalApplicationDataFolder() {
  auto base = baseFolder("XDG_CACHE_HOME", "/.cache");
  if (!base.ok()) return base.error();
  return *base + "/Zelvane";
}

}  // namespace zelvane::paths
