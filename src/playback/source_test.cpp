#include "playback/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "playback/test_readers.h"

namespace zelvane::playback {
namespace {

using namespace std::chrono_literals;

// A plain file on disk with the pattern bytes, opened for reading.
struct DiskFile {
  std::filesystem::path path;
  std::shared_ptr<base::File> file;
  std::int64_t size;

  explicit DiskFile(std::int64_t n) : size(n) {
    path = std::filesystem::temp_directory_path() /
           ("zelvane-source-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t i = 0; i < n; ++i) out.put(static_cast<char>(testing::PatternByte(i)));
    out.close();
    auto f = base::File::Open(path.string(), O_RDONLY);
    EXPECT_TRUE(f.ok());
    file = std::make_shared<base::File>(std::move(*f));
  }
  ~DiskFile() { std::filesystem::remove(path); }
  static inline int counter = 0;
};

bool patternAt(base::ByteView b, std::int64_t off) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != testing::PatternByte(off + static_cast<std::int64_t>(i))) return false;
  }
  return true;
}

// What an opener hands over for a plain file: the file is both the reader
// and the closer.
MediaSource plainSource(const DiskFile& d, std::shared_ptr<const base::ReaderAt> reader = nullptr) {
  MediaSource s;
  s.Reader = reader ? reader : d.file;
  s.Size = d.size;
  s.MimeType = "video/mp4";
  s.Closers = {d.file};
  return s;
}

// Stop and close while a read is inside the file: the descriptor stays open
// until that read is done, and no new read starts once stopped.
TEST(OwnedReader, CloseWaitsForTheReadInProgress) {
  DiskFile d(100000);
  testing::Gate entered, release;
  std::atomic<bool> hold{true};
  auto gated = std::make_shared<testing::HookReader>(d.file, [&](std::int64_t) {
    if (hold.exchange(false)) {
      entered.Open();
      release.Wait(5s);
    }
    return base::Error();
  });
  Manager manager;
  auto prepared = PrepareSource(plainSource(d, gated), {});
  ASSERT_TRUE(prepared.ok());
  MediaSource src = std::move(*prepared);
  ASSERT_EQ(src.Closers.size(), 1u);
  auto token = manager.Create("asset-1", src.Reader, src.Size, src.MimeType, {});
  ASSERT_TRUE(token.ok());

  base::IOResult inside;
  std::vector<std::uint8_t> got(4096);
  std::shared_ptr<const base::ReaderAt> response = src.Reader;  // a response's share
  std::thread reader([&] { inside = response->ReadAt(got, 5000); });
  ASSERT_TRUE(entered.Wait(5s));

  manager.Stop(*token);
  EXPECT_TRUE(CloseAll(src.Closers).ok());
  EXPECT_TRUE(d.file->valid()) << "closed under a read in progress";
  std::vector<std::uint8_t> late(16);
  auto refused = response->ReadAt(late, 0);
  EXPECT_EQ(refused.n, 0u);
  EXPECT_TRUE(base::Is(refused.err, base::ErrClosed));

  release.Open();
  reader.join();
  EXPECT_FALSE(inside.err);
  EXPECT_EQ(inside.n, got.size());
  EXPECT_TRUE(patternAt(got, 5000));
  EXPECT_FALSE(d.file->valid()) << "the last read should have closed the file";
}

// A reader nobody closed: letting go of its last owner closes the file.
TEST(OwnedReader, LastOwnerClosesWithoutClose) {
  DiskFile d(1000);
  auto prepared = PrepareSource(plainSource(d), {});
  ASSERT_TRUE(prepared.ok());
  std::vector<std::uint8_t> b(10);
  EXPECT_EQ(prepared->Reader->ReadAt(b, 0).n, 10u);
  prepared->Closers.clear();
  EXPECT_TRUE(d.file->valid());
  prepared->Reader.reset();
  EXPECT_FALSE(d.file->valid());

  MediaSource none;
  none.Closers = {d.file};
  EXPECT_TRUE(base::Is(PrepareSource(std::move(none), {}).error(), ErrInvalidAsset));
}

// Readers racing a stop and close (run under the sanitizers): every read
// gives the file's own bytes or ErrClosed, never a read of a closed
// descriptor; the file is closed once the last owner let go.
TEST(OwnedReader, ReadersRacingStopAndClose) {
  for (bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive ? "through the adaptive buffer" : "direct");
    DiskFile d(1 << 20);
    SessionOptions o;
    o.AdaptiveBuffer = adaptive;
    auto prepared = PrepareSource(plainSource(d), o);
    ASSERT_TRUE(prepared.ok());
    MediaSource src = std::move(*prepared);
    Manager manager;
    auto token = manager.Create("asset-1", src.Reader, src.Size, src.MimeType, o);
    ASSERT_TRUE(token.ok());

    std::atomic<int> good{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&, share = src.Reader, t] {
        std::vector<std::uint8_t> buf(65536);
        for (std::int64_t i = t;; i += 3) {
          std::int64_t off = (i * 65536 + 12345) % ((1 << 20) - 65536);
          auto r = share->ReadAt(buf, off);
          if (r.err) {
            if (!base::Is(r.err, base::ErrClosed) && !base::Is(r.err, ErrAdaptiveBufferClosed)) bad = true;
            return;
          }
          if (r.n != buf.size() || !patternAt(buf, off)) bad = true;
          ++good;
        }
      });
    }
    while (good.load() < 30) std::this_thread::yield();
    manager.Stop(*token);
    EXPECT_TRUE(CloseAll(src.Closers).ok());
    src.Reader.reset();
    for (auto& r : readers) r.join();
    EXPECT_FALSE(bad.load());
    EXPECT_FALSE(d.file->valid());
  }
}

}  // namespace
}  // namespace zelvane::playback
