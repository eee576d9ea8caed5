// What the benches over a real library on disk share: incompressible media
// files, a reference program run quietly, a scratch folder removed on every
// way out, and a fresh library (profile made, review delay zero) whose
// folder lives inside the scratch folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "library/service.h"
#include "library/test_support.h"

extern char** environ;

namespace zelvane::benchsupport {

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Flushes one file or folder to its disk; false when it cannot.
inline bool fsyncPath(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Incompressible bytes, cheaply: one random MiB, varied per MiB.
inline void writeIncompressibleBytes(const std::string& path, std::size_t bytes, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  for (auto& w : block) w = gen();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  for (std::size_t done = 0, i = 0; done < bytes; ++i) {
    block[i % block.size()] ^= gen();
    const std::size_t n = std::min<std::size_t>(bytes - done, 1 << 20);
    std::fwrite(block.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

inline void writeIncompressible(const std::string& path, std::size_t mib, unsigned seed) {
  writeIncompressibleBytes(path, mib << 20, seed);
}

// Runs the program (an absolute path) with its standard output on
// /dev/null and waits for it; its wait status, -1 when it did not start.
// stdinPath, when given, is its standard input; env, when given, its whole
// environment (else this process's); quietErrors puts its standard error
// on /dev/null too.
inline int runQuiet(std::vector<std::string> args, const std::string& stdinPath = "",
                    std::vector<std::string> env = {}, bool quietErrors = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stdinPath.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quietErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), std::strerror(rc));
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A helper program built with the benches (name, in the build folder's
// folder of that name), found at run time: beside this bench's program, or
// in its own folder next to this bench's folder, as the build lays them out
// (so a copied or moved build folder still finds it). Empty, after a plain
// error naming where it was looked for, when it is in neither place.
inline std::string benchHelper(const std::string& bench, const std::string& name, const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot find this program's own folder: %s\n", bench.c_str(), ec.message().c_str());
    return {};
  }
  const std::filesystem::path here = self.parent_path();
  const std::filesystem::path candidates[] = {here / name, here.parent_path() / folder / name};
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c.string();
  }
  std::fprintf(stderr, "%s: the helper %s is missing: looked for %s and %s; build it (target %s) or copy it beside %s\n",
               bench.c_str(), name.c_str(), candidates[0].c_str(), candidates[1].c_str(), name.c_str(), self.c_str());
  return {};
}

// A folder of the bench's own below dir, named after it and the process.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder(const std::filesystem::path& dir, const std::string& bench)
      : path(dir / (bench + "-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// A new library in <scratch>/data with a profile (its recovery file beside
// it) and no pause between a review's two scans; null with the reason on
// stderr when it cannot be made. The caller shuts it down.
inline std::unique_ptr<library::Service> freshLibrary(const std::filesystem::path& scratch) {
  auto made = library::New((scratch / "data").string(), library::testServiceOptions());
  if (!made.ok()) {
    std::fprintf(stderr, "library: %s\n", made.error().Text().c_str());
    return nullptr;
  }
  std::unique_ptr<library::Service> s = std::move(*made);
  if (auto st = s->CreateProfile(library::kTestPassword, (scratch / "recovery.zlvrecovery").string()); !st.ok()) {
    std::fprintf(stderr, "profile: %s\n", st.error().Text().c_str());
    return nullptr;
  }
  library::ServiceTestAccess::setStableDelay(*s, std::chrono::nanoseconds(0));
  return s;
}

}  // namespace zelvane::benchsupport
