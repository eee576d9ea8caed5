// Fixtures for the store tests: an open catalogue on a fake clock.
#pragma once

#include "base/clock.h"
#include "catalogue/assets.h"
#include "catalogue/test_util.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

// Holds all that a store test needs, built anew for each test. The member order matters: members
// are destroyed in reverse, so the catalogue goes first, while the clock it was given a pointer to
// and the folder holding its file still exist.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    OpenOptions options;
    options.clock = &clock;
    auto opened = OpenWithOptions(dir.file("catalogue.sqlite3"), key, options);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // with an empty catalogue pointer.
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    c = std::move(*opened);
  }
  sql::Database& db() { return CatalogueTestAccess::db(*c); }
  std::int64_t nowMS() const { return clock.NowUnixMilli(); }

  // A failed add is recorded as a test failure, but the ID is returned all the same.
  std::string addRoot(const std::string& path = "/media/films") {
    StorageRoot r;
    r.ID = NewID();
    r.Path = path;
    EXPECT_TRUE(c->AddStorageRoot(ctx, r).ok());
    return r.ID;
  }

  // Only builds the record; nothing is stored until the test puts it. The root ID is taken as
  // given.
  Asset asset(const std::string& rootID) {
    Asset a;
    a.ID = NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = "encrypted";
    a.StorageRootID = rootID;
    a.OpaqueBasename = NewID() + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = "Holiday.mkv";
    a.Private.RelativePath = "Films\\Holiday.mkv";
    a.Private.PlaintextSize = 1234;
    return a;
  }

  TempDir dir;
  base::FakeClock clock;
  secureblob::Key key = TestKey();
  base::Context ctx;
  std::unique_ptr<Catalogue> c;
};

// Every media fact an asset and an index item share, set to values that are
// not their defaults, so a round trip shows each one.
template <typename Private>
void fillMediaFacts(Private& p) {
  p.Facts.MIMEType = "video/x-matroska";
  p.Facts.MediaType = "video";
  p.Facts.MediaFormat = "mkv";
  p.Facts.MediaCapability = "direct";
  p.Facts.CapabilityNote = "Plays here";
  p.Facts.CapabilityNoteIdentity = localisation::Message{"Plays here", "media.note", {{"codec", "h264"}}};
  p.Facts.Invalid = true;
  p.Facts.InvalidReason = "truncated";
  p.Facts.Container = "matroska";
  p.Facts.VideoCodec = "h264";
  p.Facts.AudioCodec = "aac";
  p.Facts.DurationMS = 90000;
  p.Facts.Width = 1920;
  p.Facts.Height = 1080;
  p.Facts.ImageOrientation = -90;
  // Both lists are positional, so their values must follow the order in which the structs declare
  // their fields.
  p.AudioMetadata = AudioMetadata{"T", "A", "Al", "AA", "G", 1999, 3, 12, 1, 2, "image/png", {1, 2, 3}};
  p.BookMetadata = BookMetadata{"B", "Au", 7, "image/jpeg", {9}};
}

}  // namespace zelvane::catalogue
