// The protection run over indexed items on real roots: the selection and
// its order, Secure Mode end to end, pause and resume, the free-space rule,
// the clean-up and summary around failures and incomplete work, and the
// Fast Mode branch through its seam.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "catalogue/media_index.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "fastconceal/errors.h"
#include "jobs/engine.h"
#include "library/folder_plan.h"
#include "library/import_job.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

// Installs the stand-in of the Fast Mode protection of one item.
struct itemRunTestAccess {
  template <typename F>
  static void setFastSeam(Service& s, F f) {
    s.fastProtectionSeam = std::move(f);
  }
};

namespace {

namespace fs = std::filesystem;

class ProtectItemsTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), base::IsOk());
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(10));
  }
  std::string addRoot(const std::string& folder) {
    auto view = s->AddMonitoredFolder(ctx, folder);
    EXPECT_THAT(view, base::IsOk());
    return view.ok() ? view->ID : "";
  }
  // Every index row of the root by relative path.
  std::map<std::string, catalogue::IndexedMedia> rows(const std::string& rootID) {
    std::map<std::string, catalogue::IndexedMedia> out;
    auto all = cat().ListIndexedMedia(ctx);
    EXPECT_THAT(all, base::IsOk());
    for (auto& m : *all) {
      if (m.StorageRootID == rootID) out[m.Private.RelativePath] = m;
    }
    return out;
  }
  std::vector<diagnostics::Event> events(const std::string& name) {
    std::vector<diagnostics::Event> out;
    auto all = s->ListDeveloperDiagnosticEvents(ctx, {"Protect"});
    EXPECT_THAT(all, base::IsOk());
    for (auto& e : *all) {
      if (e.Name == name) out.push_back(e);
    }
    return out;
  }
  static std::string json(const ImportResult& r) {
    nlohmann::ordered_json j = r;
    return j.dump();
  }
};

TEST_F(ProtectItemsTest, ASecureRunProtectsRootByRootAndTidiesWhatItEmptied) {
  const std::string a = dir.file("A"), b = dir.file("B");
  const base::Bytes upper = randomBytes(3000, 1), lower = randomBytes(5000, 2), deep = randomBytes(4000, 3);
  writeAll(a + "/c.mkv", lower);
  writeAll(a + "/B.mkv", upper);
  writeAll(b + "/Sub/d.mkv", deep);
  writeBytes(b + "/left.mkv", 2000, 4);
  const std::string ra = addRoot(a), rb = addRoot(b);
  auto inA = rows(ra), inB = rows(rb);
  ASSERT_EQ(inA.size(), 2u);
  ASSERT_EQ(inB.size(), 2u);
  const std::string idB = inA["B.mkv"].ID, idC = inA["c.mkv"].ID, idD = inB["Sub\\d.mkv"].ID;

  // The second root first, a repeat, an id with no entry: one pass, root by
  // root, B.mkv before c.mkv.
  std::vector<ImportProgress> seen;
  const bool rootAFirst = ra < rb;
  ImportOutcome run = s->ProtectIndexedItemsWithProgress(ctx, {idD, idC, idB, idC, catalogue::NewID()}, "secure",
                                                         [&](const ImportProgress& p) { seen.push_back(p); });
  ASSERT_THAT(run.err, base::IsOk());
  ASSERT_EQ(run.result.Imported.size(), 3u);
  std::vector<std::string> order;
  for (const auto& v : run.result.Imported) order.push_back(v.Name);
  EXPECT_EQ(order, rootAFirst ? (std::vector<std::string>{"B.mkv", "c.mkv", "d.mkv"})
                              : (std::vector<std::string>{"d.mkv", "B.mkv", "c.mkv"}));
  EXPECT_EQ(run.result.Incomplete, 0);
  EXPECT_THAT(json(run.result), testing::HasSubstr(R"("failures":[])"));

  // Each item is back byte for byte through its asset; the sources are
  // retired, the emptied folder went, the untouched file stayed.
  std::map<std::string, base::Bytes> want{{"B.mkv", upper}, {"c.mkv", lower}, {"d.mkv", deep}};
  for (const auto& v : run.result.Imported) EXPECT_EQ(readAssetPlaintext(*s, v.ID), want[v.Name]);
  EXPECT_FALSE(fs::exists(a + "/B.mkv"));
  EXPECT_FALSE(fs::exists(b + "/Sub"));
  EXPECT_TRUE(fs::is_regular_file(b + "/left.mkv"));
  // The index of both roots was rebuilt: the items are protected rows now.
  for (const auto& [rel, row] : rows(ra)) EXPECT_EQ(row.Private.Kind, "protected") << rel;
  EXPECT_EQ(rows(rb)["left.mkv"].Private.Kind, "unprotected");

  // Progress: item numbers and weights in run order, then one summary.
  ASSERT_FALSE(seen.empty());
  const ImportProgress& last = seen.back();
  EXPECT_EQ(last.Phase, "complete");
  EXPECT_EQ(last.Detail, "3 protected successfully; 0 failed");
  ASSERT_TRUE(last.DetailMessage);
  EXPECT_EQ(last.DetailMessage->Key, "manage_media.other.value1_protected_successfully_value2_failed");
  EXPECT_EQ(last.FilesCompleted, 3);
  EXPECT_EQ(last.OverallTotal, 3u);
  const std::uint64_t weights = 4 * (3000 + 5000 + 4000);
  std::int64_t lastIndex = 0;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].FileTotal, 3);
    EXPECT_EQ(seen[i].OverallTotal, weights);
    EXPECT_GE(seen[i].FileIndex, lastIndex);
    lastIndex = seen[i].FileIndex;
  }
  EXPECT_EQ(lastIndex, 3);
  EXPECT_TRUE(events("ProtectionCleanupSkipped").empty());

  // Protected items are no longer unprotected rows: nothing left to select.
  EXPECT_THAT(s->ProtectIndexedItems(ctx, {idB, idC}, "secure").err, base::ErrorIs(ErrNoStableSupportedMedia));
}

TEST_F(ProtectItemsTest, RefusalsChangeNothing) {
  const std::string a = dir.file("A");
  writeBytes(a + "/x.mkv", 1000, 1);
  const std::string ra = addRoot(a);
  const std::string id = rows(ra)["x.mkv"].ID;
  const std::string unknown = catalogue::NewID();
  struct row {
    std::string name;
    std::vector<std::string> ids;
    std::string mode;
    std::string scope;
    base::Error want;
  };
  const std::vector<row> table{
      {"mode in capitals", {id}, "Secure", "FULL", ErrInvalidProtectionMode},
      {"no mode", {id}, "", "FULL", ErrInvalidProtectionMode},
      {"family session", {id}, "secure", "FAMILY", ErrFullScopeRequired},
      {"nothing known", {unknown, unknown}, "fast", "FULL", ErrNoStableSupportedMedia},
      {"a malformed id", {"nope"}, "secure", "FULL", catalogue::ErrInvalidRecord},
      {"no ids", {}, "secure", "FULL", ErrNoStableSupportedMedia},
  };
  for (const row& r : table) {
    ServiceTestAccess::setScope(*s, r.scope);
    ImportOutcome out = s->ProtectIndexedItems(ctx, r.ids, r.mode);
    EXPECT_THAT(out.err, base::ErrorIs(r.want)) << r.name;
    EXPECT_TRUE(out.result.Imported.empty()) << r.name;
    EXPECT_THAT(json(out.result), testing::HasSubstr(R"("failures":null)")) << r.name;
  }
  ServiceTestAccess::setScope(*s, std::string(kScopeFull));
  EXPECT_TRUE(fs::is_regular_file(a + "/x.mkv"));
  EXPECT_EQ(rows(ra)["x.mkv"].Private.Kind, "unprotected");
  s->Lock();
  EXPECT_THAT(s->ProtectIndexedItems(ctx, {id}, "secure").err, base::ErrorIs(ErrProfileLocked));
}

TEST_F(ProtectItemsTest, APauseStopsAtAFileBoundaryAndTheSameIdsResume) {
  const std::string a = dir.file("A");
  for (int i = 1; i <= 3; ++i) writeBytes(a + "/f" + std::to_string(i) + ".mkv", 1500, i);
  const std::string ra = addRoot(a);
  std::vector<std::string> ids;
  for (const auto& [rel, row] : rows(ra)) ids.push_back(row.ID);

  // Asked before the first item: nothing done, an empty failure list.
  ImportOutcome early = s->ProtectIndexedItemsWithProgressControlled(ctx, ids, "secure", nullptr, [] { return true; });
  EXPECT_THAT(early.err, base::ErrorIs(ErrOperationPaused));
  EXPECT_TRUE(early.result.Imported.empty());
  EXPECT_THAT(json(early.result), testing::HasSubstr(R"("failures":[])"));
  EXPECT_EQ(early.result.Incomplete, 0);

  // Asked once the first item is done (the second query of the run).
  int calls = 0;
  ImportOutcome first = s->ProtectIndexedItemsWithProgressControlled(ctx, ids, "secure", nullptr,
                                                                     [&] { return ++calls == 2; });
  EXPECT_THAT(first.err, base::ErrorIs(ErrOperationPaused));
  ASSERT_EQ(first.result.Imported.size(), 1u);
  EXPECT_EQ(first.result.Imported[0].Name, "f1.mkv");
  // The touched root was refreshed, so the run picks up where it stopped.
  EXPECT_EQ(rows(ra)["f1.mkv"].Private.Kind, "protected");
  ImportOutcome rest = s->ProtectIndexedItems(ctx, ids, "secure");
  ASSERT_THAT(rest.err, base::IsOk());
  EXPECT_EQ(rest.result.Imported.size(), 2u);

  // A cancelled context before an item ends the run with its error.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  writeBytes(a + "/f4.mkv", 1500, 4);
  ASSERT_THAT(s->RefreshRoot(ctx, ra).err, base::IsOk());
  cancel();
  ImportOutcome stopped = s->ProtectIndexedItems(cancelled, {rows(ra)["f4.mkv"].ID}, "secure");
  EXPECT_THAT(stopped.err, base::ErrorIs(base::ErrCanceled));
  EXPECT_TRUE(fs::is_regular_file(a + "/f4.mkv"));
}

TEST_F(ProtectItemsTest, FreeSpaceExactlyAtTheRulePassesAndOneByteLessFailsThatItemOnly) {
  const std::string a = dir.file("A");
  writeBytes(a + "/Show/a.mkv", 6000, 1);
  writeBytes(a + "/Show/b.mkv", 5000, 2);
  writeBytes(a + "/Show/c.mkv", 6000, 3);
  const std::string ra = addRoot(a);
  auto in = rows(ra);
  // Exactly what a 6000-byte file needs: the 5000-byte file passes too;
  // the third asks one byte more than there is.
  std::uint64_t free = secureTempEstimate(6000);
  int asked = 0;
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [&](const std::string&) -> base::Result<std::uint64_t> {
    return ++asked == 3 ? free - 1 : free;
  });
  ImportOutcome run = s->ProtectIndexedItems(
      ctx, {in["Show\\a.mkv"].ID, in["Show\\b.mkv"].ID, in["Show\\c.mkv"].ID}, "secure");
  ASSERT_THAT(run.err, base::IsOk());
  EXPECT_EQ(run.result.Imported.size(), 2u);
  ASSERT_EQ(run.result.Failures.size(), 1u);
  EXPECT_EQ(run.result.Failures[0], (ImportFailure{in["Show\\c.mkv"].ID, "INSUFFICIENT_SPACE"}));
  EXPECT_TRUE(fs::is_regular_file(a + "/Show/c.mkv"));

  auto failed = events("IndexedMediaProtectionFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].Fields.at("errorCode").text(), "INSUFFICIENT_SPACE");
  EXPECT_EQ(*failed[0].Fields.at("mode").text(), "secure");
  EXPECT_EQ(*failed[0].Fields.at("rootId").text(), ra);
  // One failure keeps every source folder and says why, once.
  auto skipped = events("ProtectionCleanupSkipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].Fields.at("reason").text(), "protection_incomplete");
  EXPECT_TRUE(events("ProtectionCleanupStarted").empty());
  EXPECT_TRUE(fs::is_directory(a + "/Show"));
}

TEST_F(ProtectItemsTest, AnIncompleteJobElsewhereNamesItselfInTheSummaryAndKeepsTheFolders) {
  const std::string a = dir.file("A");
  writeBytes(a + "/In/one.mkv", 1200, 1);
  writeBytes(a + "/In/two.mkv", 1300, 2);
  writeBytes(a + "/other.mkv", 1400, 3);
  const std::string ra = addRoot(a);
  auto in = rows(ra);
  // A job that never ran, for a file the run does not touch.
  catalogue::CatalogueJobStore store(cat());
  jobs::Engine engine(store, base::SystemClock());
  jobs::Plan p;
  p.Version = 1;
  p.StorageRootID = ra;
  p.SourceRelative = "other.mkv";
  p.OriginalName = "other.mkv";
  p.SourceSize = 1400;
  ASSERT_THAT(engine.Create(ctx, p), base::IsOk());

  ImportProgress last;
  ImportOutcome run = s->ProtectIndexedItemsWithProgress(ctx, {in["In\\one.mkv"].ID, in["In\\two.mkv"].ID}, "secure",
                                                         [&](const ImportProgress& q) { last = q; });
  ASSERT_THAT(run.err, base::IsOk());
  EXPECT_EQ(run.result.Incomplete, 1);
  EXPECT_EQ(last.Detail, "2 protected successfully; 0 failed; 1 recoverable operation incomplete");
  ASSERT_TRUE(last.DetailMessage);
  EXPECT_EQ(last.DetailMessage->Key, "target.protection.summary.incomplete");
  EXPECT_EQ(last.DetailMessage->Parameters.at("incomplete_count"), "1");
  EXPECT_TRUE(fs::is_directory(a + "/In"));
  ASSERT_EQ(events("ProtectionCleanupSkipped").size(), 1u);
}

TEST_F(ProtectItemsTest, TheFastBranchReportsEachItemAndStopsOnlyForCancellation) {
  const std::string a = dir.file("A");
  writeBytes(a + "/a.mp4", 1000, 1);
  writeBytes(a + "/b.mp4", 1000, 2);
  writeBytes(a + "/c.mp4", 1000, 3);
  const std::string ra = addRoot(a);
  auto in = rows(ra);
  const std::vector<std::string> ids{in["a.mp4"].ID, in["b.mp4"].ID, in["c.mp4"].ID};

  // None of these is a file Fast Mode can conceal: each fails on its own
  // and the run still ends normally.
  ImportOutcome waiting = s->ProtectIndexedItems(ctx, ids, "fast");
  ASSERT_THAT(waiting.err, base::IsOk());
  EXPECT_EQ(waiting.result.Failures.size(), 3u);

  // Through the seam: one changed source, one committed asset, then a
  // cancellation, which ends the run at once without a summary.
  std::vector<std::string> handled;
  itemRunTestAccess::setFastSeam(*s, [&](const catalogue::StorageRoot& root, const catalogue::IndexedMedia& entry)
                                          -> base::Result<catalogue::Asset> {
    EXPECT_EQ(root.ID, ra);
    handled.push_back(entry.Private.RelativePath);
    if (entry.Private.RelativePath == "a.mp4") return base::Errorf("fast conceal: %w", fastconceal::ErrFileChanged);
    if (entry.Private.RelativePath == "c.mp4") return base::Errorf("stopped: %w", base::ErrCanceled);
    catalogue::Asset asset;
    asset.ID = catalogue::NewID();
    asset.StorageRootID = root.ID;
    asset.Private.RelativePath = entry.Private.RelativePath;
    asset.Private.OriginalName = entry.Private.OriginalName;
    asset.Private.ProtectionMode = "fast";
    return asset;
  });
  std::vector<ImportProgress> seen;
  ImportOutcome run =
      s->ProtectIndexedItemsWithProgress(ctx, ids, "fast", [&](const ImportProgress& p) { seen.push_back(p); });
  EXPECT_THAT(run.err, base::ErrorIs(base::ErrCanceled));
  EXPECT_EQ(handled, (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4"}));
  EXPECT_EQ(run.result.Imported.size(), 1u);
  ASSERT_EQ(run.result.Failures.size(), 1u);
  EXPECT_EQ(run.result.Failures[0].ErrorCode, "SOURCE_CHANGED");

  std::vector<std::string> phases;
  for (const auto& p : seen) phases.push_back(p.Phase + ":" + std::to_string(p.FileIndex));
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing:1", "failed:1", "preparing:2", "preparing:3"}));
  const ImportProgress& start = seen[2];
  EXPECT_EQ(start.Detail, "Preparing durable Fast Mode recovery data");
  EXPECT_EQ(start.CurrentName, "b.mp4");
  EXPECT_EQ(start.FilesCompleted, 1);
  EXPECT_EQ(start.BytesTotal, 1u);
  EXPECT_EQ(start.OverallProcessed, 1u);
  EXPECT_EQ(start.OverallTotal, 3u);
  const ImportProgress& failed = seen[1];
  EXPECT_EQ(failed.Detail, "File was left untouched or remains safely recoverable");
  ASSERT_TRUE(failed.DetailMessage);
  EXPECT_EQ(failed.DetailMessage->Key,
            "manage_media.instruction.file_was_left_untouched_or_remains_safely_recoverable");
  EXPECT_EQ(failed.FilesCompleted, 0);
  EXPECT_EQ(failed.OverallProcessed, 1u);
}

}  // namespace
}  // namespace zelvane::library
