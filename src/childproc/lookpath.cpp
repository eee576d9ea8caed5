#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "childproc/childproc.h"

namespace zelvane::childproc {

namespace {

// A regular file with an execute bit that we may execute.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name, const char* pathValue) {
  if (name.empty()) return ErrNotFound;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (n[0] != '/') return ErrRelativePath;
    std::string clean = base::CleanPOSIX(n);
    if (!isExecutable(clean)) return ErrNotFound;
    return clean;
  }
  if (pathValue == nullptr) pathValue = std::getenv("PATH");
  if (pathValue == nullptr) return ErrNotFound;
  std::string_view rest(pathValue);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries name the working folder or something below
    // it; a program found there is never one we meant to run.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = base::JoinPath(std::string(dir), n);
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return ErrNotFound;
}

std::vector<std::string> MinimalEnvironment(std::string_view executable) {
  std::vector<std::string> env;
  env.push_back("PATH=" + base::DirName(std::string(executable)));
  for (const char* name : {"TMPDIR", "HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

}  // namespace zelvane::childproc
