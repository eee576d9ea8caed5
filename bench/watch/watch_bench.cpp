// watch_bench [--tree DIR] [--runs N]
// Generates a tree of 10,000 folders (100 folders of 100, one small file in
// each) once, then times the setting up of change watches over it (from the
// call until the last folder's watch is added) beside `find <tree> -type d`
// run as a child process on the same tree, and prints the best of N runs of
// each and the ratio. The tree is removed at the end unless it was given.
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/storage_watch.h"

extern char** environ;

using namespace zelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTop = 100;
constexpr int kInner = 100;
constexpr int kFolders = 1 + kTop + kTop * kInner;

void generate(const std::string& root) {
  std::filesystem::create_directories(root);
  for (int a = 0; a < kTop; ++a) {
    const std::string top = root + "/shelf" + std::to_string(a);
    std::filesystem::create_directory(top);
    for (int b = 0; b < kInner; ++b) {
      const std::string dir = top + "/box" + std::to_string(b);
      std::filesystem::create_directory(dir);
      int fd = ::open((dir + "/clip.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)::write(fd, "x", 1);
        ::close(fd);
      }
    }
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double runFind(const std::string& root) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string tree = root;
  char findPath[] = "/usr/bin/find", typeArg[] = "-type", dArg[] = "d";
  char* argv[] = {findPath, tree.data(), typeArg, dArg, nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, findPath, &fa, nullptr, argv, environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  return seconds(Clock::now() - t0);
}

// From the call until the last folder's watch is added; the watch is then
// ended through its context.
double runWatchSetup(const std::string& root) {
  std::atomic<int> added{0};
  std::atomic<Clock::rep> lastAdded{0};
  platform::WatchSeams seams;
  seams.addWatch = [&](int fd, const char* path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, path, mask);
    lastAdded = Clock::now().time_since_epoch().count();
    ++added;
    return wd;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  const auto t0 = Clock::now();
  base::Status result = base::Ok();
  std::thread watcher([&, c = ctx] { result = platform::Watch(c, root, &seams); });
  while (added.load() < kFolders && Clock::now() - t0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  cancel();
  watcher.join();
  if (added.load() < kFolders) {
    std::fprintf(stderr, "only %d of %d folders were watched (%s)\n", added.load(), kFolders,
                 result.ok() ? "no error" : result.error().Text().c_str());
    return -1;
  }
  return seconds(Clock::duration(lastAdded.load()) - t0.time_since_epoch());
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tree") == 0) tree = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  const bool own = tree.empty();
  if (own) {
    const char* tmp = std::getenv("TMPDIR");
    tree = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvane-watch-bench-" + std::to_string(::getpid());
    generate(tree);
  }
  double bestFind = 0, bestWatch = 0;
  for (int r = 0; r < runs; ++r) {
    const double f = runFind(tree);
    const double w = runWatchSetup(tree);
    if (f < 0 || w < 0) return 1;
    if (bestFind == 0 || f < bestFind) bestFind = f;
    if (bestWatch == 0 || w < bestWatch) bestWatch = w;
  }
  std::printf("folders: %d\n", kFolders);
  std::printf("find -type d: %.1f ms (best of %d)\n", bestFind * 1000, runs);
  std::printf("watch setup: %.1f ms (best of %d)\n", bestWatch * 1000, runs);
  std::printf("ratio: %.2f (goal at most 3)\n", bestWatch / bestFind);
  if (own) std::filesystem::remove_all(tree);
  return 0;
}
