// folder_plan_bench [--tree DIR] [--runs N]
// Generates a tree of 100,000 files (100 folders of 1,000; one in ten a
// subtitle, the rest small mp4 names) once, then times the folder planner
// (Secure Mode, stable delay 1 ms) and two find walks that print each
// file's size and time, run as children on the same tree; prints the best
// of each and the ratio (goal: at most 5).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "library/folder_plan.h"
#include "library/folder_views_test_access.h"
#include "library/service.h"

extern char** environ;

using namespace zelvane;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

void generate(const std::string& root) {
  std::filesystem::create_directories(root);
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/folder" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = dir + "/file" + std::to_string(f) + (f % 10 == 0 ? ".srt" : ".mp4");
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)::write(fd, "x", 1);
        ::close(fd);
      }
    }
  }
}

// find <tree> -printf '%s %T@\n' with its output thrown away.
void runFind(const std::string& tree) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string root = tree;
  char findPath[] = "/usr/bin/find", printfArg[] = "-printf", format[] = "%s %T@\n";
  char* argv[] = {findPath, root.data(), printfArg, format, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, findPath, &fa, nullptr, argv, environ) == 0) {
    int st;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--tree") == 0) tree = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto scratch = std::filesystem::temp_directory_path() / ("zelvane-folder-plan-bench-" + std::to_string(::getpid()));
  bool generated = false;
  if (tree.empty()) {
    tree = (scratch / "tree").string();
    generate(tree);
    generated = true;
  } else if (!std::filesystem::exists(tree)) {
    generate(tree);
  }
  auto made = library::New((scratch / "data").string());
  if (!made.ok()) {
    std::fprintf(stderr, "service: %s\n", made.error().Text().c_str());
    return 1;
  }
  library::Service& s = **made;
  library::folderViewsTestAccess::setStableDelay(s, std::chrono::milliseconds(1));
  double bestPlan = 0, bestFinds = 0;
  std::int64_t eligible = 0;
  base::Context ctx;
  for (int r = 0; r < runs; ++r) {
    const double finds = timed([&] {
      runFind(tree);
      runFind(tree);
    });
    const double plan = timed([&] {
      auto p = library::folderViewsTestAccess::plan(s, ctx, tree, {}, "secure");
      if (p.ok()) eligible = p->View.Counts.Eligible;
    });
    if (bestFinds == 0 || finds < bestFinds) bestFinds = finds;
    if (bestPlan == 0 || plan < bestPlan) bestPlan = plan;
  }
  std::printf("files ready: %lld\n", static_cast<long long>(eligible));
  std::printf("best of %d: two find walks %.1f ms, planner %.1f ms, ratio %.2f (goal <= 5)\n", runs, bestFinds * 1e3,
              bestPlan * 1e3, bestPlan / bestFinds);
  (void)s.Shutdown(ctx);
  made->reset();
  if (generated) std::filesystem::remove_all(scratch);
  else std::filesystem::remove_all(scratch / "data");
  return 0;
}
