// ExecStart= quoting on arbitrary argument vectors: the bytes split at NUL
// into arguments (no argument holds NUL, as no argv can), and what we write
// must read back as the same vector, with and without the "$$" expansion
// kept for later. Arbitrary lines must not crash the reader.
#include <cstdint>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "platform/systemd_unit.h"

using namespace zelvane;

namespace {
// A literal with its NUL separators kept.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"plain", bytes("/usr/bin/zelvane\0--service\0--data-dir\0/home/a b/x")},
        {"marks", bytes("/opt/z\"q\\\0%h $HOME $$\0\xc3\xa9t\xc3\xa9\0\x01\n\t")},
        {"empty", bytes("/x\0\0")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  (void)platform::parseExecCommandLine(in);
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      argv.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string line = platform::execCommandLine(argv);
  auto back = platform::parseExecCommandLine(line);
  if (!back || *back != argv) base::FuzzFail("exec command", "argv did not read back the same");
  auto kept = platform::parseExecCommandLine(line, false);
  if (!kept || kept->size() != argv.size()) base::FuzzFail("exec command", "kept form has another length");
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (platform::unescapeExecDollars((*kept)[i]) != argv[i]) base::FuzzFail("exec command", "kept form differs");
  }
  return 0;
}
