// The mount-table wait on the real kernel: a mount and an unmount in a
// mount namespace of the test's own (so nothing outside sees them), the
// cancellation, and a table that cannot be opened.
#include "platform/mount_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace zelvane::platform {
namespace {

using namespace std::chrono_literals;

// Counts the changes a watch reports; waits for a count with a bound.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  void add() {
    {
      std::lock_guard lock(mu);
      ++seen;
    }
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen >= n; });
  }
};

// Runs in a child with a mount namespace of its own; the exit code says
// which step failed (0: all held, 77: no namespace may be made here).
int mountAndUnmountInOwnNamespace(const std::string& point) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Changes changes;
  base::Status result;
  std::thread watcher([&, c = ctx] {
    result = WatchMounts(c, [&] { changes.add(); });
  });
  // The watch opens the table before it waits; a mount before that open
  // would go unseen, so the first mount is repeated until one is counted.
  bool mounted = false;
  for (int i = 0; i < 100 && !mounted; ++i) {
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
      cancel();
      watcher.join();
      return 77;
    }
    {
      std::unique_lock lock(changes.mu);
      mounted = changes.cv.wait_for(lock, 100ms, [&] { return changes.seen >= 1; });
    }
    if (!mounted) ::umount(point.c_str());
  }
  if (!mounted) return 2;
  const int before = [&] {
    std::lock_guard lock(changes.mu);
    return changes.seen;
  }();
  if (::umount(point.c_str()) != 0) return 3;
  if (!changes.waitFor(before + 1)) return 4;
  cancel();
  watcher.join();
  if (!base::Is(result.error(), base::ErrCanceled)) return 5;
  return 0;
}

TEST(MountWatch, AMountAndAnUnmountAreEachSignalled) {
  const std::string point =
      (std::filesystem::path(::testing::TempDir()) / ("mount-watch-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(point);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(mountAndUnmountInOwnNamespace(point));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::remove(point);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace may be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
}

TEST(MountWatch, EndsWithTheContextAndFailsOnAMissingTable) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread watcher([&, c = ctx] { result = WatchMounts(c, [] {}); });
  cancel();
  watcher.join();
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));

  bool called = false;
  base::Status missing = WatchMounts(base::Context::Background(), [&] { called = true; }, "/nonexistent/mountinfo");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("/nonexistent/mountinfo"), std::string::npos);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zelvane::platform
