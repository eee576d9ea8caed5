#include "cast/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cast/test_sources.h"
#include "serverhost/errors.h"

namespace zelvane::cast {
namespace {

using testing::FakeConversion;
using testing::patternByte;
using testing::sourceOf;

class ReplayTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cast-replay-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    tasks_.JoinAll();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<ProgressiveReplay> make() {
    auto r = ProgressiveReplay::Create(dir_.string());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return *r;
  }
  std::size_t filesInDir() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::filesystem::path dir_;
  TaskGroup tasks_;
};

TEST_F(ReplayTest, CreatesAPrivateFileNamedAsAReplay) {
  auto r = make();
  struct stat st {};
  ASSERT_EQ(::lstat(r->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::path(r->path()).parent_path(), dir_);
  EXPECT_EQ(std::filesystem::path(r->path()).filename().string().rfind(".cast-replay-", 0), 0u);
  ASSERT_TRUE(r->Close());
  EXPECT_FALSE(std::filesystem::exists(r->path()));
  EXPECT_TRUE(r->Close());
}

TEST(ReplayDirectory, FallsBackToAnAbsoluteTMPDIRThenTmp) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  EXPECT_EQ(replayDirectory("/x/y"), "/x/y");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(replayDirectory(""), "/var/tmp");
  ::setenv("TMPDIR", "relative/dir", 1);
  EXPECT_EQ(replayDirectory(""), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(replayDirectory(""), "/tmp");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

// Readers at random offsets of a growing replay see exactly the bytes the
// conversion produced, and the final size once it completes.
TEST_F(ReplayTest, ReadersAtRandomOffsetsReadTheConversionByteForByte) {
  constexpr std::int64_t total = 3 * 1024 * 1024 + 4321;
  auto r = make();
  auto conv = std::make_shared<FakeConversion>(total, 7);
  r->start(base::Context::Background(), [&](const base::Context&) { return base::Result(sourceOf(conv)); }, tasks_);
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      std::mt19937 rng(100 + i);
      std::int64_t off = std::uniform_int_distribution<std::int64_t>(0, total - 1)(rng);
      std::vector<std::uint8_t> buf(std::uniform_int_distribution<int>(1, 200000)(rng));
      for (;;) {
        auto s = r->wait(base::Context::Background(), off);
        if (s.Err) {
          ++bad;
          return;
        }
        if (off >= s.Size) {
          if (!s.Done || s.Size != total) ++bad;
          return;
        }
        const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), s.Size - off);
        auto got = r->ReadAt(base::MutableByteView(buf.data(), static_cast<std::size_t>(want)), off);
        if (got.err || static_cast<std::int64_t>(got.n) != want) {
          ++bad;
          return;
        }
        for (std::int64_t k = 0; k < want; ++k)
          if (buf[static_cast<std::size_t>(k)] != patternByte(off + k)) {
            ++bad;
            return;
          }
        off += want;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  auto s = r->snapshot();
  EXPECT_EQ(s.Size, total);
  EXPECT_TRUE(s.Done);
  EXPECT_FALSE(s.Err);
  EXPECT_EQ(s.JobID, "job");
  tasks_.JoinAll();
  EXPECT_EQ(conv->closes.load(), 1);
  ASSERT_TRUE(r->Close());
}

// Close among waiting and reading readers: waiters wake cancelled, reads in
// flight finish or fail cleanly, the source is closed, the file is gone,
// and a read after Close fails even though the descriptor number it had
// now belongs to another file.
TEST_F(ReplayTest, CloseAmongReaders) {
  auto r = make();
  auto conv = std::make_shared<FakeConversion>(1LL << 40, 9, 2000);
  r->start(base::Context::Background(), [&](const base::Context&) { return base::Result(sourceOf(conv)); }, tasks_);
  std::atomic<int> woken{0}, bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      std::vector<std::uint8_t> buf(65536);
      // Half wait far past the end, half read what there is.
      std::int64_t off = i % 2 == 0 ? (1LL << 39) : 0;
      for (;;) {
        auto s = r->wait(base::Context::Background(), off);
        if (s.Err) {
          if (!base::Is(s.Err, base::ErrCanceled) || !s.Done) ++bad;
          ++woken;
          return;
        }
        const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), s.Size - off);
        auto got = r->ReadAt(base::MutableByteView(buf.data(), static_cast<std::size_t>(want)), off);
        if (got.err) {
          if (!base::Is(got.err, base::ErrClosed)) ++bad;
          continue;
        }
        for (std::size_t k = 0; k < got.n; ++k)
          if (buf[k] != patternByte(off + static_cast<std::int64_t>(k))) ++bad;
        off += static_cast<std::int64_t>(got.n);
      }
    });
  }
  while (r->snapshot().Size < 1 << 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string path = r->path();
  ASSERT_TRUE(r->Close());
  for (auto& t : readers) t.join();
  EXPECT_EQ(woken.load(), 8);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  tasks_.JoinAll();
  EXPECT_GE(conv->closes.load(), 1);
  // The next file opened is likely to take the freed descriptor number.
  const auto other = dir_ / "other";
  int fd = ::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "zzzz", 4), 4);
  std::uint8_t b[4];
  auto got = r->ReadAt(b, 0);
  EXPECT_TRUE(base::Is(got.err, base::ErrClosed));
  EXPECT_EQ(got.n, 0u);
  ::close(fd);
  EXPECT_TRUE(base::Is(r->wait(base::Context::Background(), 0).Err, base::ErrCanceled));
  EXPECT_FALSE(r->append(base::AsBytes(std::string_view("x"))));
}

// Appends write outside the replay's lock. While one is writing, readers
// are not held up: below the size they go at once, at it they wait and
// see the old size. A Close meanwhile wins: the write, let go only after
// Close has returned and another file has been opened (likely on the freed
// descriptor number), lands in no other file, and the append ends
// cancelled without growing the replay.
TEST_F(ReplayTest, CloseDuringAnAppendWritesIntoNoOtherFile) {
  auto r = make();
  ASSERT_TRUE(r->append(base::AsBytes(std::string_view("abc"))));
  std::mutex m;
  std::condition_variable cv;
  bool inWrite = false, release = false;
  r->setBeforeWriteForTesting([&] {
    std::unique_lock l(m);
    inWrite = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  base::Status appended;
  std::thread writer([&] { appended = r->append(base::AsBytes(std::string_view("defg"))); });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return inWrite; }));
  }
  // The write has its place but is not done: below the size at once, at
  // the size a bounded wait that sees the old size.
  EXPECT_EQ(r->wait(base::Context::Background(), 2).Size, 3);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  EXPECT_TRUE(base::Is(r->wait(ctx, 3).Err, base::ErrDeadlineExceeded));
  cancel();
  ASSERT_TRUE(r->Close());
  const auto other = dir_ / "other";
  const int fd = ::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  writer.join();
  EXPECT_TRUE(base::Is(appended.error(), base::ErrCanceled));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(fd);
  EXPECT_EQ(r->snapshot().Size, 3);
}

TEST_F(ReplayTest, WaitCases) {
  auto r = make();
  // A waiter at 0 wakes with the first chunk.
  std::thread first([&] {
    auto s = r->wait(base::Context::Background(), 0);
    EXPECT_EQ(s.Size, 3);
    EXPECT_FALSE(s.Done);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(r->append(base::AsBytes(std::string_view("abc"))));
  first.join();
  // Below the size: at once.
  EXPECT_EQ(r->wait(base::Context::Background(), 2).Size, 3);
  // A context that ends: its error, not done.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto s = r->wait(ctx, 3);
  EXPECT_TRUE(base::Is(s.Err, base::ErrDeadlineExceeded));
  EXPECT_FALSE(s.Done);
  cancel();
  // Past the end of a conversion that completes: final size, done, no error.
  std::thread past([&] {
    auto s2 = r->wait(base::Context::Background(), 10);
    EXPECT_EQ(s2.Size, 3);
    EXPECT_TRUE(s2.Done);
    EXPECT_FALSE(s2.Err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  r->finish({});
  past.join();
  // finish once: a later failure changes nothing.
  r->finish(base::ErrUnexpectedEOF);
  EXPECT_FALSE(r->snapshot().Err);
  ASSERT_TRUE(r->Close());
}

// The file may reach exactly the limit; a chunk past it is refused whole
// and the reading task ends the replay with the limit's error.
TEST_F(ReplayTest, DiskLimitIsExact) {
  auto r = make();
  std::vector<std::uint8_t> chunk(ProgressiveReplay::kChunk, 0x5A);
  const auto chunks = ProgressiveReplay::kMaxBytes / static_cast<std::int64_t>(chunk.size());
  for (std::int64_t i = 0; i < chunks - 1; ++i) ASSERT_TRUE(r->append(chunk));
  ASSERT_TRUE(r->append(base::ByteView(chunk.data(), chunk.size() - 1)));
  ASSERT_TRUE(r->append(base::ByteView(chunk.data(), 1)));
  EXPECT_EQ(r->snapshot().Size, ProgressiveReplay::kMaxBytes);
  auto over = r->append(base::ByteView(chunk.data(), 1));
  EXPECT_TRUE(base::Is(over.error(), ErrReplayDiskLimit));
  EXPECT_EQ(r->snapshot().Size, ProgressiveReplay::kMaxBytes);
  EXPECT_EQ(std::filesystem::file_size(r->path()), static_cast<std::uintmax_t>(ProgressiveReplay::kMaxBytes));
  ASSERT_TRUE(r->Close());

  // Through the reading task: one byte over ends it with the limit.
  auto r2 = make();
  auto conv = std::make_shared<FakeConversion>(ProgressiveReplay::kMaxBytes + 1, 3, 0);
  r2->start(base::Context::Background(), [&](const base::Context&) { return base::Result(sourceOf(conv)); }, tasks_);
  auto s = r2->wait(base::Context::Background(), ProgressiveReplay::kMaxBytes + 1);
  EXPECT_TRUE(s.Done);
  EXPECT_TRUE(base::Is(s.Err, ErrReplayDiskLimit));
  EXPECT_LE(s.Size, ProgressiveReplay::kMaxBytes);
  tasks_.JoinAll();
  EXPECT_EQ(conv->closes.load(), 1);
  ASSERT_TRUE(r2->Close());
}

TEST_F(ReplayTest, OpenerOutcomes) {
  // A source arriving after Close is closed at once and nothing is written.
  {
    auto r = make();
    ASSERT_TRUE(r->Close());
    auto conv = std::make_shared<FakeConversion>(1000, 1);
    r->run(base::Context::Background(), [&](const base::Context&) { return base::Result(sourceOf(conv)); });
    EXPECT_EQ(conv->closes.load(), 1);
    EXPECT_EQ(r->snapshot().Size, 0);
  }
  // The opener's error ends the replay with it.
  {
    auto r = make();
    r->run(base::Context::Background(),
           [&](const base::Context&) -> base::Result<servermode::CompatibleMediaSource> { return base::ErrUnexpectedEOF; });
    auto s = r->snapshot();
    EXPECT_TRUE(s.Done);
    EXPECT_TRUE(base::Is(s.Err, base::ErrUnexpectedEOF));
    ASSERT_TRUE(r->Close());
  }
  // A source without a reader is refused and its closer closed.
  {
    auto r = make();
    auto conv = std::make_shared<FakeConversion>(1000, 1);
    r->run(base::Context::Background(), [&](const base::Context&) {
      auto s = sourceOf(conv);
      s.Reader.reset();
      return base::Result(s);
    });
    EXPECT_TRUE(base::Is(r->snapshot().Err, servermode::ErrRefused));
    EXPECT_EQ(conv->closes.load(), 1);
    ASSERT_TRUE(r->Close());
  }
  // The context ending ends the replay with its error.
  {
    auto r = make();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto conv = std::make_shared<FakeConversion>(1LL << 40, 1, 1000);
    r->start(ctx, [&](const base::Context&) { return base::Result(sourceOf(conv)); }, tasks_);
    while (r->snapshot().Size == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
    auto s = r->wait(base::Context::Background(), 1LL << 41);
    EXPECT_TRUE(base::Is(s.Err, base::ErrCanceled));
    tasks_.JoinAll();
    EXPECT_EQ(conv->closes.load(), 1);
    ASSERT_TRUE(r->Close());
  }
}

}  // namespace
}  // namespace zelvane::cast
