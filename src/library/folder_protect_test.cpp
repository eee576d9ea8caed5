// The folder protection run over real folders in Secure Mode: records,
// states, the clean-up, progress across roots, pause and resume by task,
// and too little free space for one file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/folder_plan.h"
#include "library/import_job.h"
#include "library/scan_import.h"
#include "library/source_cleanup.h"
#include "library/task_view.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

class FolderProtectTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(20));
    c = ServiceTestAccess::catalogue(*s);
  }

  catalogue::FolderRecord recordOf(const std::string& folder) {
    auto roots = c->ListActiveStorageRoots(ctx);
    EXPECT_THAT(roots, base::IsOk());
    for (const auto& r : *roots) {
      if (r.Path == folder) {
        auto rec = c->GetFolderRecordByRoot(ctx, r.ID);
        EXPECT_THAT(rec, base::IsOk()) << folder;
        return rec.ok() ? *rec : catalogue::FolderRecord{};
      }
    }
    ADD_FAILURE() << "no root for " << folder;
    return {};
  }
  static const catalogue::FolderEntry* entryAt(const catalogue::FolderRecord& r, const std::string& rel) {
    for (const auto& e : r.Private.Entries) {
      if (e.RelativePath == rel) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<catalogue::Catalogue> c;
};

TEST_F(FolderProtectTest, ASelectionOfThreeRootsEndsInThePartsStatesWithOneProgressCount) {
  const std::string ffmpeg = findProgram("ffmpeg");
  const std::string a = dir.file("A"), b = dir.file("B"), d = dir.file("C");
  if (!ffmpeg.empty()) {
    fs::create_directories(a + "/Film");
    ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                                 "-c:v", "mpeg4", a + "/Film/Movie.mkv"}),
              0);
  } else {
    writeBytes(a + "/Film/Movie.mkv", 3000, 1);
  }
  writeAll(a + "/Film/Movie.en.forced.srt", base::ByteView(reinterpret_cast<const std::uint8_t*>("1\n00:00:01,000 --> 00:00:02,000\nHi\n"), 36));
  writeBytes(a + "/Film/Extras/Skip/kept.mkv", 3000, 2);
  writeBytes(a + "/Show/S1/e1.mkv", 3000, 3);
  writeBytes(b + "/b1.mkv", 3000, 4);
  writeAll(b + "/.DS_Store", base::ByteView());
  writeBytes(d + "/Sub/c1.mkv", 3000, 5);

  std::vector<ImportProgress> seen;
  ImportOutcome run = s->ProtectFolderSelectionWithModeControlled(
      ctx, {a, b, d}, {a + "/Film/Extras/Skip"}, "secure", [&](const ImportProgress& p) { seen.push_back(p); },
      nullptr);
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  EXPECT_EQ(run.result.Imported.size(), 5u);

  const catalogue::FolderRecord ra = recordOf(a);
  EXPECT_EQ(ra.State, "PartiallyProtected");
  EXPECT_FALSE(ra.Private.DirectoriesRemoved);
  for (const char* rel : {"Film\\Movie.mkv", "Film\\Movie.en.forced.srt", "Show\\S1\\e1.mkv"}) {
    const auto* e = entryAt(ra, rel);
    ASSERT_NE(e, nullptr) << rel;
    EXPECT_EQ(e->State, "protected") << rel;
  }
  const auto* srt = entryAt(ra, "Film\\Movie.en.forced.srt");
  EXPECT_EQ(srt->Kind, "subtitle");
  if (!ffmpeg.empty()) {
    EXPECT_EQ(srt->ParentAssetID, entryAt(ra, "Film\\Movie.mkv")->AssetID);
    EXPECT_EQ(srt->SubtitleLanguage, "en");
    EXPECT_TRUE(srt->SubtitleForced);
  }
  // The excluded folder and its parents stay; the emptied ones go.
  EXPECT_TRUE(fs::is_regular_file(a + "/Film/Extras/Skip/kept.mkv"));
  EXPECT_FALSE(fs::exists(a + "/Show"));
  EXPECT_FALSE(fs::exists(a + "/Film/Movie.mkv"));

  const catalogue::FolderRecord rb = recordOf(b);
  EXPECT_EQ(rb.State, "PartiallyProtected");
  const auto* store = entryAt(rb, ".DS_Store");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->State, "failed");
  EXPECT_EQ(store->ErrorCode, "SYSTEM_METADATA");
  EXPECT_EQ(store->Kind, "ancillary");
  EXPECT_TRUE(fs::exists(b + "/.DS_Store"));

  const catalogue::FolderRecord rc = recordOf(d);
  EXPECT_EQ(rc.State, "FullyProtected");
  EXPECT_TRUE(rc.Private.DirectoriesRemoved);
  EXPECT_FALSE(fs::exists(d + "/Sub"));

  // One count across the roots: the last root's file is the fifth of five.
  std::int64_t maxIndex = 0;
  for (const auto& p : seen) {
    EXPECT_EQ(p.FileTotal, 5) << p.Phase;
    maxIndex = std::max(maxIndex, p.FileIndex);
  }
  EXPECT_EQ(maxIndex, 5);
  EXPECT_EQ(seen.front().Phase, "checking");
  EXPECT_EQ(seen.back().Phase, "complete");
}

TEST_F(FolderProtectTest, APauseAfterTheThirdFileResumesByTaskAndTooLittleSpaceFailsOneFile) {
  const std::string root = dir.file("R");
  for (int i = 1; i <= 5; ++i) writeBytes(root + "/f" + std::to_string(i) + ".mkv", i == 4 ? 5000 : 3000, i);
  // One byte less than the fourth file needs; enough for the others.
  const std::uint64_t tight = secureTempEstimate(5000) - 1;
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [tight](const std::string&) -> base::Result<std::uint64_t> {
    return tight;
  });
  auto task = s->CreateFolderSelectionTask(ctx, {root}, {}, "secure");
  ASSERT_THAT(task, base::IsOk());

  int calls = 0;
  ImportOutcome first = s->ProtectFolderSelectionTaskControlled(ctx, {root}, {}, "secure", "  " + task->ID + " ",
                                                                nullptr, [&] { return ++calls == 6; });
  EXPECT_THAT(first.err, base::ErrorIs(ErrOperationPaused));
  EXPECT_EQ(first.result.Imported.size(), 3u);
  catalogue::FolderRecord r = recordOf(root);
  EXPECT_EQ(r.State, "InterruptedRecoverable");
  EXPECT_EQ(r.Private.ProtectionCheckpoint, 3);
  EXPECT_EQ(r.Private.Entries[3].State, "pending");

  ImportOutcome second = s->ProtectFolderSelectionTaskControlled(ctx, {root}, {}, "secure", task->ID, nullptr, nullptr);
  ASSERT_THAT(second.err, base::IsOk()) << second.err.Text();
  EXPECT_EQ(second.result.Imported.size(), 1u);
  ASSERT_EQ(second.result.Failures.size(), 1u);
  EXPECT_EQ(second.result.Failures[0].ErrorCode, "INSUFFICIENT_SPACE");
  r = recordOf(root);
  EXPECT_EQ(r.State, "PartiallyProtected");
  EXPECT_EQ(r.Private.Entries[3].ErrorCode, "INSUFFICIENT_SPACE");
  EXPECT_EQ(r.Private.Entries[4].State, "protected");
  EXPECT_TRUE(fs::is_regular_file(root + "/f4.mkv"));
}

TEST_F(FolderProtectTest, NothingToProtectAndTheRefusals) {
  const std::string empty = dir.file("E");
  fs::create_directories(empty + "/sub");
  ImportOutcome none = s->ProtectFolderWithModeControlled(ctx, empty, "secure", nullptr, nullptr);
  EXPECT_THAT(none.err, base::ErrorIs(ErrNoStableMedia));
  EXPECT_THAT(s->ProtectFolderWithModeControlled(ctx, empty, "Secure", nullptr, nullptr).err,
              base::ErrorIs(ErrInvalidProtectionMode));
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_THAT(s->ProtectFolderWithModeControlled(ctx, empty, "secure", nullptr, nullptr).err,
              base::ErrorIs(ErrFullScopeRequired));
}

TEST(SourceDirectories, DerivedFromFilesDeepestFirst) {
  EXPECT_EQ(protectedSourceDirectories({"a\\b\\c.mp4", "a\\d.mkv", "e.jpg"}), (std::vector<std::string>{"a\\b", "a"}));
  EXPECT_TRUE(protectedSourceDirectories({"..\\x\\y.mkv", "\\z\\w.mkv"}).empty());
}

class SourceCleanupTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), base::IsOk());
    root = dir.file("root");
    fs::create_directories(root);
  }
  void TearDown() override {
    testhooks::SetMountProbe(nullptr);
    ServiceFixture::TearDown();
  }
  std::map<std::string, std::string> skipped() {
    std::map<std::string, std::string> out;
    auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Protect"});
    EXPECT_THAT(events, base::IsOk());
    for (const auto& e : *events) {
      if (e.Name == "ProtectionCleanupDirectorySkipped" && e.Fields.contains("relative")) {
        out[*e.Fields.at("relative").text()] = *e.Fields.at("reason").text();
      }
      if (e.Name == "ProtectionCleanupError") out[*e.Fields.at("relative").text()] = "error";
    }
    return out;
  }
  std::string root;
};

TEST_F(SourceCleanupTest, OnlyEmptyOrdinaryFoldersOfTheManifestGo) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/full");
  writeAll(root + "/full/desktop.ini", base::ByteView());
  fs::create_directories(dir.file("outside"));
  fs::create_directory_symlink(dir.file("outside"), root + "/link");
  fs::create_directories(root + "/mounted");
  testhooks::SetMountProbe([](const std::string& p) { return p.ends_with("/mounted"); });
  const bool done = ServiceTestAccess::removeOriginalDirectories(
      *s, root, {"a\\b", "full", "link", "mounted", "gone", "a", ".", "..\\x"});
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(root + "/a"));
  EXPECT_TRUE(fs::exists(root + "/full/desktop.ini"));
  EXPECT_TRUE(fs::is_symlink(root + "/link"));
  EXPECT_TRUE(fs::is_directory(root + "/mounted"));
  EXPECT_TRUE(fs::exists(dir.file("outside")));
  EXPECT_EQ(skipped(), (std::map<std::string, std::string>{{"full", "not_empty"},
                                                            {"link", "not_ordinary_directory_or_reparse_point"},
                                                            {"mounted", "not_ordinary_directory_or_reparse_point"},
                                                            {"..\\x", "error"}}));
  // A manifest whose folders are all gone or name the root is complete.
  EXPECT_TRUE(ServiceTestAccess::removeOriginalDirectories(*s, root, {"gone", "."}));
}

TEST_F(SourceCleanupTest, WhatRemainsUnderARoot) {
  fs::create_directories(root + "/.zelvane");
  writeAll(root + "/.zelvane/x.bak", base::ByteView());
  fs::create_directories(root + "/empty/deeper");
  EXPECT_FALSE(hasReadableEligibleFiles(root));
  writeAll(root + "/empty/.DS_Store", base::ByteView());
  EXPECT_TRUE(hasReadableEligibleFiles(root));
  EXPECT_FALSE(hasReadableEligibleFiles(dir.file("missing")));
}

}  // namespace
}  // namespace zelvane::library
