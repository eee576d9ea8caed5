// Small helpers of the package's tests: a private temporary folder and
// stub programs written as shell scripts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zelvane::thumbnail::testing_util {

class TempDir {
public:
  TempDir() {
    std::string t = "/tmp/thumbnail-test-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

// Writes body as an executable script (its folders made first).
inline void writeScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string text = "#!/bin/sh\n" + body + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return;
  }
  ::close(fd);
}

}  // namespace zelvane::thumbnail::testing_util
