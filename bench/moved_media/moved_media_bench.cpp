// moved_media_bench [folders] [files per folder] [candidates]
// Makes a library, protects `candidates` small files (200) and copies
// their objects into ".zelvane" folders spread over a tree of `folders`
// folders (10,000) of `files per folder` plain files (20), then times the
// moved-media scan of the tree and `find` over it, best of five each after
// one warm-up run, and prints both and their ratio (the goal: at most 1.3).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "library/moved_media.h"
#include "library/scan_import.h"
#include "library/service.h"

extern char** environ;

namespace fs = std::filesystem;
namespace zl = zelvane::library;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double findOnce(const std::string& tree) {
  const auto started = std::chrono::steady_clock::now();
  // Spawned, never forked: this process holds a catalogue connection.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string format = "%s %T@\\n";
  std::vector<char*> args{const_cast<char*>("find"), const_cast<char*>(tree.c_str()), const_cast<char*>("-printf"),
                          format.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "find", &actions, nullptr, args.data(), environ) != 0) return 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds(std::chrono::steady_clock::now() - started);
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int perFolder = argc > 2 ? std::atoi(argv[2]) : 20;
  const int candidates = argc > 3 ? std::atoi(argv[3]) : 200;
  char templ[] = "/tmp/moved-media-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  auto made = zl::New((dir / "data").string());
  if (!made.ok()) return 1;
  std::unique_ptr<zl::Service> s = std::move(*made);
  if (!s->CreateProfile("benchmark password 2026", (dir / "r.zlvrecovery").string()).ok()) return 1;
  zelvane::base::Context ctx;

  const fs::path source = dir / "source";
  fs::create_directories(source);
  for (int i = 0; i < candidates; ++i) {
    std::ofstream(source / ("clip" + std::to_string(i) + ".mkv"), std::ios::binary) << std::string(4096, char('a' + i % 26));
  }
  zl::ImportOutcome imported = s->ImportFolder(ctx, source.string());
  if (imported.err) {
    std::fprintf(stderr, "import: %s\n", imported.err.Text().c_str());
    return 1;
  }
  std::vector<fs::path> objects;
  for (const auto& e : fs::directory_iterator(source / ".zelvane")) objects.push_back(e.path());

  const fs::path tree = dir / "tree";
  int placed = 0;
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = tree / ("d" + std::to_string(f / 100)) / ("e" + std::to_string(f));
    fs::create_directories(folder);
    const int plain = perFolder - (f % (folders / std::max(candidates, 1)) == 0 && placed < candidates ? 1 : 0);
    for (int i = 0; i < plain; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".dat")) << "x";
    if (plain < perFolder && placed < static_cast<int>(objects.size())) {
      fs::create_directories(folder / ".zelvane");
      fs::copy_file(objects[static_cast<std::size_t>(placed)], folder / ".zelvane" / objects[static_cast<std::size_t>(placed)].filename());
      ++placed;
    }
  }
  // The source copies stay: the scan proves each candidate's header and
  // finds its record in place.

  auto scanOnce = [&] {
    const auto started = std::chrono::steady_clock::now();
    zl::MovedMediaScanOutcome out = s->DiscoverMovedProtectedMedia(ctx, {tree.string()}, nullptr);
    const double t = seconds(std::chrono::steady_clock::now() - started);
    if (out.err || out.result.ProtectedExamined != placed) {
      std::fprintf(stderr, "scan: %s, %lld candidates\n", out.err.Text().c_str(),
                   static_cast<long long>(out.result.ProtectedExamined));
    }
    return t;
  };
  findOnce(tree.string());
  scanOnce();
  double bestFind = 1e9, bestScan = 1e9;
  for (int i = 0; i < 5; ++i) {
    bestFind = std::min(bestFind, findOnce(tree.string()));
    bestScan = std::min(bestScan, scanOnce());
  }
  std::printf("tree: %d folders, %d files each, %d candidates\n", folders, perFolder, placed);
  std::printf("find:  %.3f s\nscan:  %.3f s\nratio: %.2f (goal at most 1.30)\n", bestFind, bestScan, bestScan / bestFind);
  (void)s->Shutdown(ctx);
  fs::remove_all(dir);
  return 0;
}
