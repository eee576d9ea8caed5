// A temporary folder for tests, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zelvane::platform::testutil {

class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvane-test-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl itself, so tmpl has to be a writable string; on failure
    // path() is empty.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::string(made) : std::string();
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing a filesystem_error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

}  // namespace zelvane::platform::testutil
