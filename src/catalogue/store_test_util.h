// Fixtures for the store tests: an open catalogue on a fake clock.
#pragma once

#include "base/clock.h"
#include "catalogue/test_util.h"

namespace zelvane::catalogue {

class StoreTest : public testing::Test {
protected:
  void SetUp() override {
    OpenOptions options;
    options.clock = &clock;
    auto opened = OpenWithOptions(dir.file("catalogue.sqlite3"), key, options);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    c = std::move(*opened);
  }
  sql::Database& db() { return CatalogueTestAccess::db(*c); }
  std::int64_t nowMS() const { return clock.NowUnixMilli(); }

  std::string addRoot(const std::string& path = "/media/films") {
    StorageRoot r;
    r.ID = NewID();
    r.Path = path;
    EXPECT_TRUE(c->AddStorageRoot(ctx, r).ok());
    return r.ID;
  }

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

}  // namespace zelvane::catalogue
