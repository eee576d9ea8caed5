// scanner_bench [benchmark flags] [--tree DIR]
// Generates a tree of 100,000 files (100 folders of 1,000; nine in ten with
// a supported extension) once, then times a second scanner walk (with the
// first walk's snapshots, so every unchanged file gets its one-byte read
// test) and a first walk, beside `find <tree> -type f | wc -l` run as child
// processes on the same tree, and prints the ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "scanner/scanner.h"

// Measures how long the scanner takes to walk a large tree, with find as the yardstick. main
// settles which tree to use and walks it once untimed, which fills the snapshots that the
// second-walk benchmark hands back to the scanner. Each benchmark keeps its fastest round in a
// global, in seconds, and main prints the ratios from these once all runs are over.
extern char** environ;

using namespace zelvane;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string treeRoot;
scanner::Snapshots firstSnapshots;
double bestFind = 0, bestScan = 0, bestFirstScan = 0;

void generate(const std::string& root) {
  std::filesystem::create_directories(root);
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/folder" + std::to_string(d);
    ::mkdir(dir.c_str(), 0700);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      // Numbers ending in 0 get .txt, so each folder holds 100 .txt and 900 .mp4 files, and the
      // whole tree 90,000 .mp4 files.
      const std::string name = dir + "/file" + std::to_string(f) + (f % 10 == 0 ? ".txt" : ".mp4");
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)::write(fd, "x", 1);
        ::close(fd);
      }
    }
  }
}

// find <tree> -type f | wc -l, as two children joined by a pipe.
void runFind() {
  int p[2];
  if (::pipe(p) != 0) return;
  posix_spawn_file_actions_t fa1, fa2;
  posix_spawn_file_actions_init(&fa1);
  // The actions run in the order added, so the pipe end is copied to its standard descriptor
  // before the original is closed. Both children close both originals: if wc kept a write end, it
  // would never see end of file.
  posix_spawn_file_actions_adddup2(&fa1, p[1], 1);
  posix_spawn_file_actions_addclose(&fa1, p[0]);
  posix_spawn_file_actions_addclose(&fa1, p[1]);
  posix_spawn_file_actions_init(&fa2);
  posix_spawn_file_actions_adddup2(&fa2, p[0], 0);
  // The count is thrown away so that it does not mix with the benchmark's own output.
  posix_spawn_file_actions_addopen(&fa2, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa2, p[0]);
  posix_spawn_file_actions_addclose(&fa2, p[1]);
  std::string root = treeRoot;
  char findPath[] = "/usr/bin/find", typeArg[] = "-type", fArg[] = "f", wcPath[] = "/usr/bin/wc", lArg[] = "-l";
  char* findArgv[] = {findPath, root.data(), typeArg, fArg, nullptr};
  char* wcArgv[] = {wcPath, lArg, nullptr};
  pid_t a = -1, b = -1;
  posix_spawn(&a, findPath, &fa1, nullptr, findArgv, environ);
  posix_spawn(&b, wcPath, &fa2, nullptr, wcArgv, environ);
  ::close(p[0]);
  ::close(p[1]);
  int st;
  // Waiting works only because the parent has closed its pipe ends by now; its open write end
  // would keep wc reading forever.
  if (a > 0) ::waitpid(a, &st, 0);
  if (b > 0) ::waitpid(b, &st, 0);
  posix_spawn_file_actions_destroy(&fa1);
  posix_spawn_file_actions_destroy(&fa2);
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void keepBest(double& best, double t) {
  if (best == 0 || t < best) best = t;
}

void BM_FindTypeF(benchmark::State& state) {
  for (auto _ : state) keepBest(bestFind, timed(runFind));
}

void BM_ScannerWalkSecond(benchmark::State& state) {
  const scanner::Scanner s = scanner::New({"mp4"}, {".zelvane"});
  std::size_t n = 0;
  for (auto _ : state) {
    keepBest(bestScan, timed([&] { n = s.Scan(treeRoot, &firstSnapshots).Candidates.size(); }));
  }
  state.counters["candidates"] = static_cast<double>(n);
}

void BM_ScannerWalkFirst(benchmark::State& state) {
  const scanner::Scanner s = scanner::New({"mp4"}, {".zelvane"});
  for (auto _ : state) {
    // Using the size keeps the compiler from dropping the result as unused.
    keepBest(bestFirstScan, timed([&] { benchmark::DoNotOptimize(s.Scan(treeRoot).Candidates.size()); }));
  }
}

BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ScannerWalkFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ScannerWalkSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  bool generated = false;
  // Stopping one short of argc means argv[i + 1] is always an argument; a trailing --tree without
  // a folder is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--tree") == 0) treeRoot = argv[i + 1];
  }
  // Only a tree in the temporary folder is deleted at the end. One generated at a --tree path that
  // did not exist stays for later runs, and an existing one is used as it stands.
  if (treeRoot.empty()) {
    treeRoot = (std::filesystem::temp_directory_path() / ("zelvane-scanner-bench-" + std::to_string(::getpid()))).string();
    generate(treeRoot);
    generated = true;
  } else if (!std::filesystem::exists(treeRoot)) {
    generate(treeRoot);
  }
  firstSnapshots = scanner::New({"mp4"}, {}).Scan(treeRoot).NewSnapshots;
  // Initialize leaves flags it does not know, such as --tree, in argv without failing.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The best for find is the divisor of both ratios, so nothing is printed if a filter left it
  // out.
  if (bestFind > 0) {
    std::printf("best times: find | wc %.1f ms, first walk %.1f ms, second walk %.1f ms\n", bestFind * 1e3,
                bestFirstScan * 1e3, bestScan * 1e3);
    std::printf("ratio first walk / find: %.2f; second walk (with read tests) / find: %.2f\n", bestFirstScan / bestFind,
                bestScan / bestFind);
  }
  if (generated) std::filesystem::remove_all(treeRoot);
  return 0;
}
