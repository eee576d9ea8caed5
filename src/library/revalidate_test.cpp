/*
 * Runs RevalidateMedia on real files in a temporary folder and compares the stored facts before
 * and after. Plain files are indexed by adding the folder as a root, then replaced on disk under
 * the same name, so the index still describes the old content when the call is made. The secure
 * item comes from a real import, while the fast item is concealed and recorded by hand. The
 * refusals are checked too: wrong scope, locked library, entries that are not usable files and a
 * changed fast file.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "base/error.h"
#include "base/invalid.h"
#include "base/file.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "catalogue/errors.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/inspect.h"
#include "library/asset_view.h"
#include "library/folder_views_test_access.h"
#include "library/import_job.h"
#include "library/root_paths.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

class RevalidateTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(1));
    folder = dir.file("media");
    fs::create_directories(folder);
  }
  // Gives the absolute path for disk access; the bare rel is what the index stores and what row()
  // searches for.
  std::string at(const std::string& rel) { return folder + "/" + rel; }
  // Makes the folder a root; its refresh indexes every media file in it.
  std::string addRoot() {
    auto view = s->AddMonitoredFolder(ctx, folder);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    return view.ok() ? view->ID : "";
  }
  // Returns a copy read afresh from the catalogue, so a copy taken before a revalidation can be
  // compared with one taken after. If no row matches, the test is marked failed and an empty
  // record comes back.
  catalogue::IndexedMedia row(const std::string& rel) {
    auto all = cat().ListIndexedMedia(ctx);
    EXPECT_TRUE(all.ok());
    for (const auto& m : *all) {
      if (m.Private.RelativePath == rel) return m;
    }
    ADD_FAILURE() << "no row for " << rel;
    return {};
  }
  std::string folder;
};

TEST_F(RevalidateTest, APlainFileIsDetectedAgain) {
  // Filler bytes under media names: the extension gets the files indexed, while the detection
  // finds no valid header and calls them corrupt.
  writeBytes(at("clip.mp4"), 5000, 1);
  writeBytes(at("still.png"), 300, 2);
  addRoot();
  const catalogue::IndexedMedia before = row("clip.mp4");
  ASSERT_EQ(before.Private.Facts.MediaCapability, "corrupt");

  // Still corrupt: the detection's message becomes the reason.
  auto still = s->RevalidateMedia(ctx, row("still.png").ID);
  ASSERT_TRUE(still.ok()) << still.error().Text();
  const catalogue::IndexedMedia png = row("still.png");
  EXPECT_TRUE(png.Private.Facts.Invalid);
  EXPECT_EQ(png.Private.Facts.MediaCapability, "corrupt");
  EXPECT_FALSE(png.Private.Facts.InvalidReason.empty());
  // The detection's message is stored twice for a corrupt item, as the note and as the reason.
  EXPECT_EQ(png.Private.Facts.InvalidReason, png.Private.Facts.CapabilityNote);

  // Replaced by a valid file of the same name.
  writeAll(at("clip.mp4"), minimalMP4());
  // The ID taken before the replacement is still good, since the row belongs to the name and
  // revalidation keeps its ID.
  auto view = s->RevalidateMedia(ctx, before.ID);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  const catalogue::IndexedMedia after = row("clip.mp4");
  EXPECT_FALSE(after.Private.Facts.Invalid);
  EXPECT_TRUE(after.Private.Facts.InvalidReason.empty());
  EXPECT_EQ(after.Private.Facts.MediaCapability, "supported");
  EXPECT_EQ(after.Private.Facts.MediaType, "video");
  EXPECT_EQ(after.Private.Facts.MIMEType, "video/mp4");
  EXPECT_EQ(view->ID, before.ID);
  EXPECT_EQ(view->State, "unprotected");
  EXPECT_FALSE(view->Facts.Invalid);
}

TEST_F(RevalidateTest, AnythingButANonEmptyRegularFileIsAnInvalidArgument) {
  // All of them start as valid MP4 files so that the root's refresh indexes them. The link's
  // target is valid media too, which shows that the link itself is refused and not what it points
  // to.
  const std::vector<std::string> names = {"empty.mp4", "fifo.mp4", "socket.mp4", "link.mp4", "folder.mp4"};
  for (const auto& n : names) writeAll(at(n), minimalMP4());
  writeAll(at("target.mp4"), minimalMP4());
  addRoot();
  // Each file, once indexed, is replaced by something else.
  const std::map<std::string, std::function<void(const std::string&)>> make = {
      {"empty.mp4", [](const std::string& p) { writeAll(p, {}); }},
      {"fifo.mp4", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket.mp4",
       [](const std::string& p) {
         // Binding creates the socket's entry in the folder, and closing the descriptor leaves
         // that entry in place.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // The extra byte is the terminating zero; the loop below skips this case when path and
         // zero would not fit.
         std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       }},
      {"link.mp4", [this](const std::string& p) { fs::create_symlink(at("target.mp4"), p); }},
      {"folder.mp4", [](const std::string& p) { fs::create_directories(p); }},
  };
  for (const auto& n : names) {
    const catalogue::IndexedMedia before = row(n);
    const std::string path = at(n);
    // With a sun_path of 108 bytes, a path of 107 characters still fits with its zero, and one of
    // 108 is skipped. The check comes before the removal, so a skipped file stays as it was.
    if (n == "socket.mp4" && path.size() >= sizeof(sockaddr_un::sun_path)) continue;
    // The old file has to go first, because mkfifo, bind and symlink fail on a name that exists.
    fs::remove(path);
    make.at(n)(path);
    auto got = s->RevalidateMedia(ctx, before.ID);
    EXPECT_EQ(got.error(), base::ErrInvalid) << n << ": " << (got.ok() ? "ok" : got.error().Text());
    // Compares the whole record: an item that cannot be read keeps its old classification and is
    // not marked invalid.
    EXPECT_EQ(row(n), before) << n << " must be unchanged";
  }
}

TEST_F(RevalidateTest, TheFamilyScopeAndALockedLibraryAreRefused) {
  writeAll(at("clip.mp4"), minimalMP4());
  addRoot();
  const std::string id = row("clip.mp4").ID;
  // Made visible to the Family, so the refusal comes from the session's scope and not from a
  // hidden item.
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, id, true).ok());
  ServiceTestAccess::setScope(*s, "FAMILY");
  EXPECT_EQ(s->RevalidateMedia(ctx, id).error(), ErrFullScopeRequired);
  s->Lock();
  // The closed catalogue is checked before the scope, so this error is the one returned whatever
  // the scope is.
  EXPECT_EQ(s->RevalidateMedia(ctx, id).error(), ErrProfileLocked);
}

TEST_F(RevalidateTest, ASecureItemIsReadThroughItsContainer) {
  writeAll(at("clip.mp4"), minimalMP4());
  ImportOutcome run = s->ImportFolder(ctx, folder);
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  ASSERT_EQ(run.result.Imported.size(), 1u);
  const std::string assetID = run.result.Imported[0].ID;
  // Mark both records corrupt, as a misreading would have left them.
  auto asset = cat().GetAsset(ctx, assetID);
  ASSERT_TRUE(asset.ok());
  catalogue::IndexedMedia item = row("clip.mp4");
  // The kind must be "protected" for the call to go through the asset instead of the plain file.
  ASSERT_EQ(item.Private.Kind, "protected");
  // Both copies of the facts are spoiled, so the checks below fail if revalidation mends only one
  // of them.
  asset->Private.Facts.MediaCapability = item.Private.Facts.MediaCapability = "corrupt";
  asset->Private.Facts.Invalid = item.Private.Facts.Invalid = true;
  ASSERT_TRUE(cat().PutIndexedMediaAndAsset(ctx, item, *asset).ok());

  auto view = s->RevalidateMedia(ctx, item.ID);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  EXPECT_EQ(row("clip.mp4").Private.Facts.MediaCapability, "supported");
  auto stored = cat().GetAsset(ctx, assetID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Private.Facts.MediaCapability, "supported");
  EXPECT_FALSE(stored->Private.Facts.Invalid);
  // For a protected item the view is built from the asset, so it must equal one made from the
  // stored record.
  EXPECT_EQ(*view, assetView(*stored));
}

TEST_F(RevalidateTest, AFastItemIsReadThroughItsOverlay) {
  // The root is added while the folder is still empty, so its refresh has no clip to index as an
  // unprotected file; the protected row is put in by hand below.
  const std::string root = addRoot();
  const base::Bytes original = minimalMP4();
  writeAll(at("clip.mp4"), original);
  auto file = base::File::Open(at("clip.mp4"), O_RDWR);
  ASSERT_TRUE(file.ok());
  // Inspect works out which regions to conceal, and Conceal then changes them in the file itself.
  // The plan is kept, because the recovery record is filled from it.
  auto plan = fastconceal::Inspect(&*file, static_cast<std::int64_t>(original.size()));
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  ASSERT_THAT(fastconceal::Conceal(&*file, *plan).err, base::IsOk());
  ASSERT_TRUE(file->Close().ok());

  catalogue::Asset a;
  a.ID = catalogue::NewID();
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = "concealed";
  a.StorageRootID = root;
  a.OpaqueBasename = a.ID + ".bak";
  a.Private.Version = 1;
  a.Private.OriginalName = "clip.mp4";
  a.Private.RelativePath = "clip.mp4";
  a.Private.ProtectedPath = "clip.mp4";
  a.Private.ProtectionMode = "fast";
  // The size before concealment; the file must still have it when it is opened again.
  a.Private.PlaintextSize = original.size();
  a.Private.Facts.MIMEType = "video/mp4";
  a.Private.Facts.MediaCapability = "corrupt";
  a.Private.Facts.Invalid = true;
  catalogue::FastRecovery rec;
  rec.Version = 1;
  rec.Format = plan->Format;
  rec.Fingerprint = plan->Fingerprint;
  // Each region keeps its offset with the original and the concealed bytes, from which the
  // original content can be shown without changing the file.
  for (const auto& r : plan->Regions) rec.Regions.push_back({r.Offset, r.Original, r.Concealed});
  a.Private.FastRecovery = rec;
  catalogue::IndexedMedia item;
  // Row and asset share one ID here, so a.ID serves below for both lookups and for the call
  // itself.
  item.ID = a.ID;
  item.StorageRootID = root;
  item.Private.Version = 1;
  item.Private.Kind = "protected";
  item.Private.AssetID = a.ID;
  item.Private.RelativePath = "clip.mp4";
  item.Private.OriginalName = "clip.mp4";
  item.Private.Facts = a.Private.Facts;
  ASSERT_TRUE(cat().PutAsset(ctx, a).ok());
  // Makes this row the root's entire index.
  ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, root, {item}).ok());

  // The overlay shows the original bytes while the file stays concealed.
  auto source = folderViewsTestAccess::openFast(*s, ctx, a);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  base::Bytes seen(original.size());
  EXPECT_EQ(source->Reader->ReadAt(seen, 0).n, original.size());
  EXPECT_EQ(seen, original);
  EXPECT_NE(readAll(at("clip.mp4")), original);
  (void)playback::CloseAll(source->Closers);

  auto view = s->RevalidateMedia(ctx, a.ID);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  EXPECT_EQ(cat().GetAsset(ctx, a.ID)->Private.Facts.MediaCapability, "supported");
  EXPECT_FALSE(cat().GetIndexedMedia(ctx, a.ID)->Private.Facts.Invalid);

  // One byte more on disk than the record knows: the file changed.
  writeAll(at("clip.mp4"), [&] {
    // The file is read in full before writeAll replaces it. Its concealed bytes stay as they are
    // and one zero is added, so a file of N bytes becomes N + 1 against a recorded size of N.
    base::Bytes longer = readAll(at("clip.mp4"));
    longer.push_back(0);
    return longer;
  }());
  // The overlay's own error comes through unchanged; only the plain-file path turns failures into
  // ErrInvalid.
  EXPECT_EQ(s->RevalidateMedia(ctx, a.ID).error(), fastconceal::ErrFileChanged);
  // Changes just the local copy, which openFast is handed directly; the stored asset keeps version
  // 1.
  a.Private.FastRecovery->Version = 2;
  EXPECT_EQ(folderViewsTestAccess::openFast(*s, ctx, a).error(), catalogue::ErrInvalidRecord);
}

}  // namespace
}  // namespace zelvane::library
