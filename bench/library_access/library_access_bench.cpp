// The grant walk of a library root over 100,000 files (100 folders of 1,000)
// beside "setfacl -R -m u:<uid>:rX,d:u:<uid>:rX" of an identical tree: the
// same entries on every file and folder and a default entry on every
// folder. One run of each, on fresh trees in the temporary folder, both
// already in the page cache. The goal is at most 1.5 times setfacl's time.
// Runs as root (the grant is the elevated helper's work); uid 65534 is the
// service user.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostservice/library_access.h"
#include "hostservice/places.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

bool makeTree(const std::string& root) {
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/f" + std::to_string(d);
    if (::mkdir(folder.c_str(), 0755) != 0) return false;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string file = folder + "/m" + std::to_string(i) + ".mp4";
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  return true;
}

int run(const char* const argv[]) {
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  using namespace zelvane;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "library_access_bench: run as root (the grant is the elevated helper's work)\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvane-acl-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string base = tmpl;
  const std::string ours = base + "/ours", theirs = base + "/setfacl";
  int rc = 1;
  if (makeTree(ours) && makeTree(theirs)) {
    hostservice::HostPlaces places;
    places.serviceUID = 65534;
    hostservice::SetPlacesForTesting(places);
    hostservice::LibraryAccessOptions options;
    options.owner = 0;

    const auto t0 = Clock::now();
    hostservice::ServiceAccessGrants g = hostservice::grantServiceReadPathsTracked({ours}, options);
    const auto t1 = Clock::now();
    const char* argv[] = {"/usr/bin/setfacl", "-R", "-m", "u:65534:rX,d:u:65534:rX", theirs.c_str(), nullptr};
    const int setfaclStatus = run(argv);
    const auto t2 = Clock::now();

    const double oursMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double theirsMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    if (!g.ok()) {
      std::fprintf(stderr, "grant failed: %s\n", g.error().Text().c_str());
    } else if (setfaclStatus != 0) {
      std::fprintf(stderr, "setfacl failed (%d)\n", setfaclStatus);
    } else {
      std::printf("entries granted: %lld (skipped %lld)\n", static_cast<long long>(g.WalkedEntries),
                  static_cast<long long>(g.SkippedEntries));
      std::printf("grant walk: %.1f ms\nsetfacl -R -m: %.1f ms\nratio: %.2f (goal at most 1.5)\n", oursMs, theirsMs,
                  oursMs / theirsMs);
      rc = 0;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
