// Fast Mode playback over a concealed object made in place: what the
// loopback server serves, what stays on disk, the shared lock that keeps a
// restore out, and every failure leaving nothing open.
#include <fcntl.h>

#include <filesystem>

#include "catalogue/errors.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/inspect.h"
#include "library/folder_views_test_access.h"
#include "library/playback_test_support.h"
#include "library/remote_open.h"
#include "platform/exclusive_open.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

class FastPlaybackTest : public PlaybackFixture {
protected:
  static std::string text(const base::Bytes& b, std::size_t from = 0, std::size_t to = std::string::npos) {
    to = std::min(to, b.size());
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
  }
};

TEST_F(FastPlaybackTest, TheOverlayServesTheOriginalWhileTheFileStaysConcealedAndLocked) {
  const base::Bytes original = minimalMP4(300000);
  const catalogue::Asset asset = concealed("clip.mp4", original);
  const base::Bytes onDisk = readAll(rootFile("clip.mp4"));
  ASSERT_NE(onDisk, original);

  // Through the window's start: the whole file, and a range that spans the
  // end of the first region (original bytes inside it, the file's own
  // after it).
  auto session = s->StartPlayback(ctx, asset.ID);
  ASSERT_THAT(session, base::IsOk());
  EXPECT_EQ(session->Route, "embedded");
  EXPECT_EQ(session->MIMEType, "video/mp4");
  EXPECT_EQ(responseBody(fetch(*session)), text(original));
  const auto& region = asset.Private.FastRecovery->Regions.front();
  const std::size_t end = static_cast<std::size_t>(region.Offset) + region.Original.size();
  const std::string range = "Range: bytes=" + std::to_string(end - 3) + "-" + std::to_string(end + 9) + "\r\n";
  EXPECT_EQ(responseBody(fetch(*session, range)), text(original, end - 3, end + 10));
  EXPECT_EQ(readAll(rootFile("clip.mp4")), onDisk);
  // No adaptive buffer was asked for: the file is the session's one closer.
  EXPECT_EQ(playbackTestAccess::closers(*s, session->Token), 1u);
  EXPECT_EQ(countEvents("SessionCreated"), 1u);

  // While the session lives an exclusive open (a restore's) is refused.
  auto exclusive = platform::OpenExclusive(rootFile("clip.mp4"));
  EXPECT_EQ(base::ErrnoOf(exclusive.error()), EAGAIN) << exclusive.error().Text();
  s->StopPlayback(session->Token);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  EXPECT_THAT(platform::OpenExclusive(rootFile("clip.mp4")), base::IsOk());

  // With an adaptive buffer it comes first, the file after it.
  playback::SessionOptions buffered;
  buffered.AdaptiveBuffer = true;
  buffered.MediaDurationMS = 10000;
  auto second = playbackTestAccess::startFast(*s, ctx, asset, buffered);
  ASSERT_THAT(second, base::IsOk());
  EXPECT_EQ(playbackTestAccess::closers(*s, second->Token), 2u);
  EXPECT_EQ(responseBody(fetch(*second)), text(original));
  s->StopPlayback(second->Token);
}

TEST_F(FastPlaybackTest, EveryFailureLeavesNoSessionAndNoDescriptor) {
  const base::Bytes original = minimalMP4(20000);
  const catalogue::Asset grown = concealed("grown.mp4", original);
  writeAll(rootFile("grown.mp4"), [&] {
    base::Bytes b = readAll(rootFile("grown.mp4"));
    b.push_back(0);
    return b;
  }());
  // Another program put the original header back.
  const catalogue::Asset restored = concealed("restored.mp4", original);
  {
    auto file = base::File::Open(rootFile("restored.mp4"), O_RDWR);
    ASSERT_TRUE(file.ok());
    ASSERT_THAT(fastconceal::Restore(&*file, fastRecoveryPlanForAsset(restored)).err, base::IsOk());
  }
  catalogue::Asset noRecovery = concealed("plain.mp4", original);
  noRecovery.Private.FastRecovery.reset();
  catalogue::Asset gone = concealed("gone.mp4", original);
  fs::remove(rootFile("gone.mp4"));
  catalogue::Asset outside = concealed("outside.mp4", original);
  outside.Private.ProtectedPath = "..\\..\\outside.mp4";

  struct row {
    const char* name;
    const catalogue::Asset* asset;
    base::Error want;
  } table[] = {
      {"one byte longer", &grown, fastconceal::ErrFileChanged},
      {"header restored elsewhere", &restored, fastconceal::ErrFileChanged},
      {"no recovery record", &noRecovery, catalogue::ErrInvalidRecord},
      {"object missing", &gone, base::ErrNotExist},
      {"outside the root", &outside, ErrPathOutsideRoot},
  };
  const std::size_t before = openDescriptors();
  for (const row& r : table) {
    auto got = playbackTestAccess::startFast(*s, ctx, *r.asset);
    EXPECT_THAT(got.error(), base::ErrorIs(r.want)) << r.name << ": " << got.error().Text();
    EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u) << r.name;
    EXPECT_EQ(openDescriptors(), before) << r.name;
  }

  // The address cannot be had once the session exists: it is stopped again
  // and the file closed.
  const catalogue::Asset fine = concealed("fine.mp4", original);
  playbackTestAccess::closeServer(*s);
  const std::size_t listenerGone = openDescriptors();
  auto refused = playbackTestAccess::startFast(*s, ctx, fine);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  EXPECT_EQ(openDescriptors(), listenerGone);
  EXPECT_THAT(platform::OpenExclusive(rootFile("fine.mp4")), base::IsOk());
}

}  // namespace
}  // namespace zelvane::library
