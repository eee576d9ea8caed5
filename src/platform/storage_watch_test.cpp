// The folder-tree watch on real temporary trees, and its limits and the
// kernel's overflow through the two inotify seams.
#include "platform/storage_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace zelvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StorageWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    top = fs::path(::testing::TempDir()) / ("storage-watch-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top);
    fs::create_directories(top / "root" / "a" / "b");
    fs::create_directories(top / "outside");
    std::ofstream(top / "root" / "a" / "old.mkv") << "x";
  }
  void TearDown() override { fs::remove_all(top); }
  std::string root() const { return (top / "root").string(); }

  // The real folders of the tree, the root included: the watches a walk
  // of it adds.
  int treeFolders() const {
    int n = 1;
    for (const auto& e : fs::recursive_directory_iterator(root())) n += e.is_directory() && !e.is_symlink();
    return n;
  }

  // Starts a watch, waits until it has added its watches (folders of them;
  // the tree's folders by default), runs the change, and gives the outcome
  // and how long it took after the change. Once the last watch is added
  // the kernel queues every change, whether or not the wait has begun.
  std::pair<base::Status, std::chrono::milliseconds> watchThen(const std::function<void()>& change,
                                                               std::chrono::milliseconds limit = 3s,
                                                               const WatchSeams* seams = nullptr, int folders = 0) {
    if (folders == 0) folders = treeFolders();
    WatchSeams counted = seams ? *seams : WatchSeams{};
    std::mutex mu;
    std::condition_variable added;
    int watches = 0;
    counted.addWatch = [&, inner = counted.addWatch](int fd, const char* p, std::uint32_t m) {
      int wd = inner ? inner(fd, p, m) : ::inotify_add_watch(fd, p, m);
      const int saved = errno;
      {
        std::lock_guard<std::mutex> held(mu);
        ++watches;
      }
      added.notify_all();
      errno = saved;
      return wd;
    };
    auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
    auto running = std::async(std::launch::async, [&, c = ctx] { return Watch(c, root(), &counted); });
    {
      std::unique_lock<std::mutex> held(mu);
      EXPECT_TRUE(added.wait_for(held, limit, [&] { return watches >= folders; }))
          << watches << " of " << folders << " watches added";
    }
    auto at = std::chrono::steady_clock::now();
    change();
    auto st = running.get();
    cancel();
    return {st, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at)};
  }
  fs::path top;
};

TEST_F(StorageWatchTest, ReturnsAtTheFirstChangeAnywhereInTheTree) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"a file created two levels down", [](const fs::path& r) { std::ofstream(r / "a" / "b" / "new.mp4") << "x"; }},
      {"a touch", [](const fs::path& r) { ::utimensat(AT_FDCWD, (r / "a" / "old.mkv").c_str(), nullptr, 0); }},
      {"a rename", [](const fs::path& r) { fs::rename(r / "a" / "old.mkv", r / "a" / "renamed.mkv"); }},
      {"the root removed", [](const fs::path& r) { fs::remove_all(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto [st, took] = watchThen([&] { c.change(top / "root"); });
    EXPECT_TRUE(st.ok()) << st.error().Text();
    EXPECT_LT(took, 1000ms);
  }
}

TEST_F(StorageWatchTest, CancellationEndsTheWaitWithTheContextsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto running = std::async(std::launch::async, [&, c = ctx] { return Watch(c, root()); });
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready);
  auto st = running.get();
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
  EXPECT_FALSE(Watch(base::Context(), (top / "missing").string()).ok());
}

TEST_F(StorageWatchTest, LinksAndFoldersSwappedForLinksAreNotEntered) {
  fs::create_directory_symlink(top / "outside", top / "root" / "link");
  auto [st, took] = watchThen([&] { std::ofstream(top / "outside" / "through-link.mp4") << "x"; }, 600ms);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << (st.ok() ? "a change was seen" : st.error().Text());

  // "a" is swapped for a link while the walk is under way: once the root's
  // own watch is added, before the walk opens "a".
  fs::remove(top / "root" / "link");
  WatchSeams seams;
  int calls = 0;
  seams.addWatch = [&](int fd, const char* p, std::uint32_t m) {
    if (calls++ == 0) {
      fs::rename(top / "root" / "a", top / "moved-a");
      fs::create_directory_symlink(top / "outside", top / "root" / "a");
    }
    return ::inotify_add_watch(fd, p, m);
  };
  // Only the root's own watch: "a" is a link by the time the walk opens it.
  auto [swapped, took2] =
      watchThen([&] { std::ofstream(top / "outside" / "after-swap.mp4") << "x"; }, 600ms, &seams, 1);
  EXPECT_TRUE(base::Is(swapped.error(), base::ErrDeadlineExceeded))
      << (swapped.ok() ? "a change through the link was seen" : swapped.error().Text());
}

TEST_F(StorageWatchTest, LimitsAndOverflow) {
  WatchSeams noInstance;
  noInstance.init = [](int) {
    errno = EMFILE;
    return -1;
  };
  EXPECT_EQ(Watch(base::Context(), root(), &noInstance).error(), ErrWatchLimit);
  WatchSeams noWatch;
  noWatch.addWatch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(Watch(base::Context(), root(), &noWatch).error(), ErrWatchLimit);

  // The kernel's overflow event, written by the test into a pipe that
  // stands in for the inotify descriptor.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  WatchSeams overflowing;
  overflowing.init = [&](int) { return p[0]; };
  overflowing.addWatch = [](int, const char*, std::uint32_t) { return 1; };
  auto [st, took] = watchThen(
      [&] {
        inotify_event e{};
        e.wd = -1;
        e.mask = IN_Q_OVERFLOW;
        ASSERT_EQ(::write(p[1], &e, sizeof e), static_cast<ssize_t>(sizeof e));
      },
      3s, &overflowing);
  EXPECT_EQ(st.error(), ErrEmptyChangeNotification);
  ::close(p[1]);
}

}  // namespace
}  // namespace zelvane::platform
