/*
 * Checks folder selection against a real folder tree on disk, first the free functions and then
 * the Service methods built on them. The path test needs only the tree and compares whole results
 * and errors. The Service test is one long sequence in which each step relies on the state left by
 * the ones before: roots are made active, selections are prepared and previewed, the scope is
 * switched and restored, the selection is activated, and the service is locked last. Steps
 * inserted in between can change what later expectations see.
 */
#include "library/folder_selection.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "library/folder_views_test_access.h"
#include "library/root_paths.h"
#include "library/test_support.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree under base; p() turns a relative name into an absolute path in it,
// without touching the disk.
class FolderSelectionTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    folderViewsTestAccess::setStableDelay(*s, std::chrono::milliseconds(1));
    base = dir.file("sel");
    // "Media" and "media" are meant as two folders, so the tree needs a file system that tells
    // letter case apart. Parents such as Outer are created along the way.
    for (const char* d : {"Media/Films/Old", "Media/Music", "media", "Other", "Outer/Inner"}) {
      fs::create_directories(base + "/" + d);
    }
    // The only file inside any of the folders, which is why the plan counts further down can be
    // exact.
    writeAll(base + "/Media/Films/a.srt", base::ToBytes("1\n"));
    writeAll(base + "/file.txt", base::ToBytes("f"));
    // The link points to a folder that exists, so its refusal is due to being a link and not to a
    // missing target.
    fs::create_symlink(base + "/Other", base + "/link");
  }
  std::string p(const std::string& rel) { return base + "/" + rel; }
  std::string base;
};

TEST_F(FolderSelectionTest, NormalisingKeepsTheOutermostFolders) {
  struct row {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    base::Error err;
  };
  // In the first row the padded "Media" is trimmed and "Media/" is cleaned to the same path, so
  // the three Media spellings shrink to one root that also swallows Media/Films.
  const std::vector<row> rows = {
      {"nested and repeated", {p("Media/Films"), " " + p("Media") + " ", p("Media/"), p("Other")},
       {p("Media"), p("Other")}, {}},
      {"blanks skipped", {"", "  ", p("Other")}, {p("Other")}, {}},
      // Compared exactly: "media" is another folder than "Media".
      {"other letter case", {p("Media"), p("media")}, {p("Media"), p("media")}, {}},
      {"only blanks", {"", " "}, {}, ErrEmptySelection},
      {"relative", {"Media"}, {}, ErrPathNotAbsolute},
      {"a file", {p("file.txt")}, {}, ErrSelectionNotFolder},
      {"a link", {p("link")}, {}, ErrSelectionNotFolder},
      {"missing", {p("gone")}, {}, base::ErrNotExist},
  };
  for (const auto& r : rows) {
    auto got = normaliseFolderRoots(r.in);
    // An empty error marks a row that must succeed; want is not looked at for failing rows.
    if (r.err) {
      ASSERT_FALSE(got.ok()) << r.name;
      // Is() is used instead of equality because the missing folder comes back as a path error
      // wrapped around the lstat errno.
      EXPECT_TRUE(base::Is(got.error(), r.err)) << r.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().Text();
    EXPECT_EQ(*got, r.want) << r.name;
  }

  const std::vector<std::string> roots = {p("Media"), p("Other")};
  // Other/x does not exist: exclusions are matched by path alone and never looked up on disk. Its
  // trailing slash is gone in the result, and the two under Media keep their given order.
  auto assigned = assignFolderExclusions(roots, {p("Media/Films"), p("Other/x/"), p("Media/Music")});
  ASSERT_TRUE(assigned.ok());
  EXPECT_EQ(*assigned, (std::map<std::string, std::vector<std::string>>{
                           {p("Media"), {p("Media/Films"), p("Media/Music")}}, {p("Other"), {p("Other/x")}}}));
  // In turn: the root itself, a path differing only in case, a folder outside both roots, a blank
  // and a relative path. A blank is an error here, whereas normaliseFolderRoots skips it.
  for (const auto& [ex, want] : std::vector<std::pair<std::string, base::Error>>{
           {p("Media"), ErrExclusionOutsideSelection},
           {p("media/Films"), ErrExclusionOutsideSelection},
           {p("Elsewhere"), ErrExclusionOutsideSelection},
           {"", ErrPathNotAbsolute},
           {"Media/Films", ErrPathNotAbsolute}}) {
    EXPECT_EQ(assignFolderExclusions(roots, {ex}).error(), want) << ex;
  }
}

TEST_F(FolderSelectionTest, ActiveRootsCoverOrArePromoted) {
  auto inner = ServiceTestAccess::ensureStorageRoot(*s, p("Outer/Inner"), false);
  ASSERT_TRUE(inner.ok()) << inner.error().Text();
  auto media = ServiceTestAccess::ensureStorageRoot(*s, p("Media"), false);
  ASSERT_TRUE(media.ok());

  // A folder inside an active root is that root; one around an active root
  // promotes.
  auto prepared = s->PrepareFolderSelection(ctx, {p("Media/Films"), p("Outer"), p("Media/Music")});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  // Three folders become two roots: Media/Films and Media/Music both resolve to the active Media,
  // while Outer stays itself.
  EXPECT_EQ(prepared->Roots, (std::vector<std::string>{p("Media"), p("Outer")}));
  EXPECT_EQ(prepared->promoted, (std::set<std::string>{p("Outer")}));
  // The promoted keys must not show up in the JSON.
  EXPECT_EQ(nlohmann::ordered_json(*prepared).dump(),
            nlohmann::ordered_json({{"roots", prepared->Roots}}).dump());

  // The promoting folder's plan is empty but blocks nothing, so the preview
  // can protect.
  auto preview = s->PlanFolderSelection(ctx, {p("Outer")}, {}, "secure");
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  ASSERT_EQ(preview->Roots.size(), 1u);
  EXPECT_FALSE(preview->Roots[0].CanProtect);
  EXPECT_TRUE(preview->CanProtect);
  EXPECT_EQ(preview->ExpectedState, "FullyProtected");

  // Sums over the roots, exclusions per root.
  auto both = s->PlanFolderSelection(ctx, {p("Media"), p("Other")}, {p("Media/Music")}, "secure");
  ASSERT_TRUE(both.ok()) << both.error().Text();
  ASSERT_EQ(both->Roots.size(), 2u);
  // The one eligible entry is Media/Films/a.srt and the one excluded is Media/Music; Other is
  // empty and adds nothing.
  EXPECT_EQ(both->Counts.Eligible, 1);
  EXPECT_EQ(both->Counts.Excluded, 1);
  EXPECT_EQ(both->RequiredTempBytes, both->Roots[0].RequiredTempBytes + both->Roots[1].RequiredTempBytes);
  EXPECT_TRUE(both->CanProtect);
  nlohmann::ordered_json j = *both;
  EXPECT_EQ(j["roots"].size(), 2u);
  EXPECT_EQ(j["counts"]["eligible"], 1);

  EXPECT_EQ(s->PlanFolderSelection(ctx, {p("Media")}, {p("Media")}, "secure").error(), ErrExclusionOutsideSelection);
  EXPECT_EQ(s->PlanFolderSelection(ctx, {p("Media")}, {}, "SECURE").error(), ErrInvalidProtectionMode);
  EXPECT_EQ(s->PlanFolderSelection(ctx, {"Media"}, {}, "secure").error(), ErrPathNotAbsolute);
  ServiceTestAccess::setScope(*s, "FAMILY");
  EXPECT_EQ(s->PrepareFolderSelection(ctx, {p("Media")}).error(), ErrFullScopeRequired);
  // Still under the family scope, yet the mode error wins, because the mode is checked before the
  // selection is prepared.
  EXPECT_EQ(s->PlanFolderSelection(ctx, {p("Media")}, {}, "bogus").error(), ErrInvalidProtectionMode);
  EXPECT_EQ(s->PlanFolderSelection(ctx, {p("Media")}, {}, "secure").error(), ErrFullScopeRequired);
  ServiceTestAccess::setScope(*s, "FULL");

  // Activation makes them real: the enclosing folder absorbs the inner root.
  auto active = folderViewsTestAccess::activate(*s, ctx, {p("Outer"), p("Media/Films"), p("Other")});
  ASSERT_TRUE(active.ok()) << active.error().Text();
  // The result follows the sort, not the input: all three have equal depth, so they come out by
  // name, with Media standing in for Media/Films.
  EXPECT_EQ(active->Roots, (std::vector<std::string>{p("Media"), p("Other"), p("Outer")}));
  EXPECT_EQ(active->promoted, (std::set<std::string>{p("Outer")}));
  auto listed = cat().ListActiveStorageRoots(ctx);
  ASSERT_TRUE(listed.ok());
  std::set<std::string> paths;
  for (const auto& r : *listed) paths.insert(r.Path);
  // Outer/Inner is no longer listed. Comparing as a set keeps the test independent of the
  // catalogue's order.
  EXPECT_EQ(paths, (std::set<std::string>{p("Media"), p("Other"), p("Outer")}));

  s->Lock();
  // The path has to be a valid one, since PrepareFolderSelection checks paths before it finds the
  // profile locked.
  EXPECT_EQ(s->PrepareFolderSelection(ctx, {p("Media")}).error(), ErrProfileLocked);
  EXPECT_EQ(folderViewsTestAccess::activate(*s, ctx, {p("Media")}).error(), ErrProfileLocked);
}

}  // namespace
}  // namespace zelvane::library
