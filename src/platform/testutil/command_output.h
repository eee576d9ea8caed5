// Runs a test's shell command (certutil and the like) and gives its
// standard output and error together.
#pragma once

#include <cstdio>
#include <string>

namespace zelvane::platform::testutil {

inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace zelvane::platform::testutil
