/*
 * Checks the folder planner first on its pure rules and then on real folders under the fixture's
 * temporary directory. The fixture plans through a test access to the service, and the expected
 * lines are compared as a map from relative path to status, kind, method and size. A fault hook
 * stands in for conditions that are hard to stage: it returns an errno for a chosen operation and
 * path, or changes the folder at the moment the second walk begins. The hook is global, so a guard
 * object clears it when its scope ends. Files are created with "/" paths, while the plan answers
 * with backslashes.
 */
#include "library/folder_plan.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "library/folder_views_test_access.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Leaves a socket node at the path: bind creates the file system entry, and closing the descriptor
// does not remove it. A failed ASSERT returns from this helper alone, not from the calling test.
void makeSocket(const std::string& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less, so that the copy below also has room for the terminating zero.
  ASSERT_LT(p.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// Clears the fault seam however a test ends.
struct faultGuard {
  // Takes the place of a fault already set. Whatever the function captures by reference must be
  // declared before the guard, so that it is destroyed after it.
  explicit faultGuard(std::function<int(std::string_view, std::string_view)> f) {
    testhooks::SetFolderPlanFault(std::move(f));
  }
  // Clears the hook instead of putting an earlier one back, so guards must not be nested.
  ~faultGuard() { testhooks::SetFolderPlanFault(nullptr); }
};

// An expected plan line without its path. The defaults let a line that is not planned be written
// as its status alone, such as {"link"}, with empty kind and method and size 0. The default
// constructor is needed because the maps below create their values through operator[].
struct line {
  line() = default;
  line(std::string s, std::string k = "", std::string m = "", std::uint64_t z = 0)
      : status(std::move(s)), kind(std::move(k)), method(std::move(m)), size(z) {}
  std::string status, kind, method;
  std::uint64_t size = 0;
  bool operator==(const line&) const = default;
};
// Gives the test library a readable form for mismatches, such as "ready/subtitle/secure/2".
std::ostream& operator<<(std::ostream& o, const line& l) {
  return o << l.status << "/" << l.kind << "/" << l.method << "/" << l.size;
}
// Keying by path makes the comparison independent of the order of the lines, which is checked
// separately. A path listed twice would keep its last line.
std::map<std::string, line> lines(const FolderPlanView& v) {
  std::map<std::string, line> out;
  for (const auto& i : v.Items) out[i.RelativePath] = line{i.Status, i.Kind, i.Method, i.Size};
  return out;
}

// Two splits of the eligible items, by kind and by method, must each add up to the same total, and
// the four blocking causes must add up to Blocked. Excluded entries, empty directories and system
// metadata are in neither total.
void expectInvariants(const FolderPlanCounts& c) {
  EXPECT_EQ(c.Eligible, c.PlayableMedia + c.Subtitles + c.MediaSidecars + c.Ancillary);
  EXPECT_EQ(c.Eligible, c.FastObjects + c.SecureObjects);
  EXPECT_EQ(c.Blocked, c.Changing + c.Inaccessible + c.UnknownBackups + c.Links);
}

TEST(FolderPlanRules, KindsDepthsEstimatesAndManifests) {
  // The extension is taken from the last path element in any letter case, with either separator:
  // "dir.mp4\readme" has none of its own and is ancillary. An extension outside the known groups,
  // such as "mobi" or "ass" here, is ancillary too.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"a\\Movie.MKV", "playable_media"}, {"x.jpeg", "playable_media"}, {"b/Book.EPUB", "playable_media"},
      {"c.cbz", "playable_media"},       {"d.pdf", "playable_media"},      {"p.webp", "playable_media"},
      {"x.mobi", "ancillary"},           {"s.SRT", "subtitle"}, {"s.vtt", "subtitle"},
      {"info.nfo", "media_sidecar"},     {"a.torrent", "media_sidecar"}, {"c.cue", "media_sidecar"},
      {"notes", "ancillary"},            {"dir.mp4\\readme", "ancillary"}, {"x.ass", "ancillary"},
  };
  for (const auto& [rel, kind] : kinds) EXPECT_EQ(objectKindForPath(rel), kind) << rel;

  // Depth is counted after cleaning: "a\.\b\.." reduces to "a" and gives 1, and the trailing slash
  // of "a/b/" adds nothing.
  const std::vector<std::pair<std::string, int>> depths = {{"", 0},     {".", 0},         {"a", 1},  {"a\\b", 2},
                                                           {"a/b/", 2}, {"a\\.\\b\\..", 1}, {"/", 0}, {"/a/b", 2}};
  for (const auto& [p, d] : depths) EXPECT_EQ(pathDepth(p), d) << p;

  // An empty file still costs the fixed 65728 bytes. On top of the size comes 20 bytes for each
  // started block of 4194304: exactly one block adds 20, one byte more starts a second block and
  // adds 40. Near the top of the range the sum stays at UINT64_MAX instead of wrapping to a small
  // number.
  EXPECT_EQ(secureTempEstimate(0), 65728u);
  EXPECT_EQ(secureTempEstimate(4194304), 4194304u + 20 + 65728);
  EXPECT_EQ(secureTempEstimate(4194305), 4194305u + 40 + 65728);
  EXPECT_EQ(secureTempEstimate(UINT64_MAX - 10), UINT64_MAX);
  EXPECT_EQ(saturatingAdd(UINT64_MAX, 1), UINT64_MAX);

  // "Photos" and "PHOTOS" share a key, so one of them remains, in the added spelling. The child
  // keeps its own "photos" prefix and comes first because it is deeper.
  EXPECT_EQ(mergeDirectoryManifest({"Photos", "photos\\2020"}, {"PHOTOS"}),
            (std::vector<std::string>{"photos\\2020", "PHOTOS"}));
  // The store's name is dropped at the top level in both letter cases, but "x\.zelvane" stays
  // because it lies deeper. "a//b\.\" is cleaned to "a\b".
  EXPECT_EQ(mergeDirectoryManifest({"", ".", ".zelvane", ".ZELVANE", "a//b\\.\\", "x\\.zelvane"}, {"c"}),
            (std::vector<std::string>{"a\\b", "x\\.zelvane", "c"}));
}

class FolderPlanTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    // The two walks need not wait long here, since the test that changes files between them does
    // so from the fault hook and does not depend on timing.
    folderViewsTestAccess::setStableDelay(*s, std::chrono::milliseconds(1));
    // A subfolder of the temporary directory, so that tests can also place or name things beside
    // the planned folder, outside the plan.
    folder = dir.file("plan");
    fs::create_directories(folder);
  }
  std::string at(const std::string& rel) { return folder + "/" + rel; }
  // Returns the internal plan, because the tests also check its directory manifest and its own
  // item list, which the view does not carry.
  base::Result<folderPlan> plan(const std::vector<std::string>& exclusions = {}, std::string_view mode = "secure") {
    return folderViewsTestAccess::plan(*s, ctx, folder, exclusions, mode);
  }
  std::string folder;
};

TEST_F(FolderPlanTest, EveryEntryGetsItsLine) {
  writeAll(at("movie.mp4"), minimalMP4());
  writeAll(at("sub.srt"), base::ToBytes("1\n"));
  writeAll(at("info.nfo"), base::ToBytes("nfo"));
  writeAll(at("notes"), base::ToBytes("n"));
  writeAll(at("empty.txt"), {});
  writeAll(at("old.bak"), base::ToBytes("b"));
  writeAll(at("clip.BAK"), base::ToBytes("b"));
  writeAll(at(".DS_Store"), base::ToBytes("d"));
  // Both a "._" name and a ".bak" name; the metadata rule wins, so it does not count as an unknown
  // backup.
  writeAll(at("._clip.bak"), base::ToBytes("m"));
  writeAll(at(".zelvane-1234.bak"), base::ToBytes("z"));
  writeAll(at("movie.restore.tmp"), base::ToBytes("t"));
  writeAll(at(".zelvane/0123.bak"), base::ToBytes("s"));
  writeAll(at("deep/.Zelvane/kept.mp4"), minimalMP4());
  writeAll(at(".AppleDouble/x.mp4"), base::ToBytes("a"));
  // Needs a file system that tells letter cases apart; on one that folds them, the two names would
  // be a single file and there would be no pair to report.
  writeAll(at("Twin.mp4"), minimalMP4());
  writeAll(at("twin.mp4"), minimalMP4());
  writeAll(at("Pics/a.jpg"), base::ToBytes("j"));
  writeAll(at("PICS/b.jpg"), base::ToBytes("j"));
  writeAll(at("skip/inner/x.mp4"), base::ToBytes("x"));
  writeAll(at("skip/y.mp4"), base::ToBytes("y"));
  writeAll(at("locked/z.mp4"), base::ToBytes("z"));
  writeAll(at("deep/bad.mp4"), base::ToBytes("b"));
  writeAll(at("deep/shy.mp4"), base::ToBytes("s"));
  fs::create_directories(at("deep/empty"));
  fs::create_symlink(at("movie.mp4"), at("link-file.mp4"));
  fs::create_symlink(at("deep"), at("link-dir"));
  ASSERT_EQ(::mkfifo(at("pipe.mp4").c_str(), 0600), 0);
  const std::string sock = at("sock.mp4");
  // The socket address holds a short path, and the temporary directory may be too long for it. The
  // socket is then left out, and the expected line and count follow haveSocket.
  const bool haveSocket = sock.size() < sizeof(sockaddr_un::sun_path);
  if (haveSocket) makeSocket(sock);

  // Three stages of failure with different results: a folder that cannot be listed and an entry
  // whose information cannot be read become "inaccessible", while a file that was seen but cannot
  // be opened for reading becomes "changing".
  faultGuard faults([](std::string_view op, std::string_view rel) {
    if (op == "readdir" && rel == "locked") return EACCES;
    if (op == "lstat" && rel == "deep\\bad.mp4") return EIO;
    if (op == "open" && rel == "deep\\shy.mp4") return EACCES;
    return 0;
  });
  const auto started = std::chrono::steady_clock::now();
  // One exclusion lies inside the other and ends in a slash; both are accepted.
  auto p = plan({folder + "/skip", folder + "/skip/inner/"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "a FIFO or socket blocked";

  const std::uint64_t mp4 = minimalMP4().size();
  std::map<std::string, line> want = {
      {"movie.mp4", {"ready", "playable_media", "secure", mp4}},
      {"sub.srt", {"ready", "subtitle", "secure", 2}},
      {"info.nfo", {"ready", "media_sidecar", "secure", 3}},
      {"notes", {"ready", "ancillary", "secure", 1}},
      {"empty.txt", {"ready", "ancillary", "secure", 0}},
      {"old.bak", {"unknown_backup"}},
      {"clip.BAK", {"unknown_backup"}},
      {".zelvane-1234.bak", {"unknown_backup"}},
      {".DS_Store", {"system_metadata"}},
      {"._clip.bak", {"system_metadata"}},
      {"Twin.mp4", {"inaccessible"}},  // the pair's one line
      {"Pics", {"inaccessible"}},
      {"locked", {"inaccessible"}},
      {"deep\\bad.mp4", {"inaccessible"}},
      {"deep\\shy.mp4", {"changing"}},
      {"pipe.mp4", {"inaccessible"}},
      {"link-file.mp4", {"link"}},
      {"link-dir", {"link"}},
  };
  // A store-like name in other letter case is a user's folder: it blocks,
  // undescended, instead of passing for the store.
  want["deep\\.Zelvane"] = {"inaccessible"};
  if (haveSocket) want["sock.mp4"] = {"inaccessible"};
  auto got = lines(p->View);
  // The twin pair lands under its shared key with the later spelling.
  if (got.contains("twin.mp4")) got["Twin.mp4"] = got.extract("twin.mp4").mapped();
  // extract takes the entry out under the other spelling, so the map ends up with one key for the
  // pair, the one expected above.
  if (got.contains("PICS")) got["Pics"] = got.extract("PICS").mapped();
  EXPECT_EQ(got, want);

  const FolderPlanCounts& c = p->View.Counts;
  expectInvariants(c);
  EXPECT_EQ(c.Eligible, 5);
  EXPECT_EQ(c.Ancillary, 2);
  EXPECT_EQ(c.SecureObjects, 5);
  EXPECT_EQ(c.UnknownBackups, 3);
  EXPECT_EQ(c.Links, 2);
  EXPECT_EQ(c.Changing, 1);
  // Six are the two twin pairs, "locked", "deep\bad.mp4", "pipe.mp4" and "deep\.Zelvane"; the
  // socket is the seventh. A pair counts once although it is two entries on disk.
  EXPECT_EQ(c.Inaccessible, haveSocket ? 7 : 6);
  EXPECT_EQ(c.Excluded, 2);
  EXPECT_EQ(c.EmptyDirectories, 1);
  // Blocked entries do not stop the plan: the five eligible files can still be protected, and the
  // blocked ones show in the expected state.
  EXPECT_TRUE(p->View.CanProtect);
  EXPECT_EQ(p->View.ExpectedState, "PartiallyProtected");
  EXPECT_EQ(p->View.Root, folder);
  // The requirement is the sum over the items, not the largest of them; "empty.txt" alone adds
  // 65728.
  std::uint64_t temp = 0;
  for (const auto& i : p->Items) temp += secureTempEstimate(i.Size);
  EXPECT_EQ(p->View.RequiredTempBytes, temp);
  // Neither the store, its case variant, the excluded, the unlistable nor a
  // twin folder is in the manifest.
  EXPECT_EQ(p->Directories, (std::vector<std::string>{"deep\\empty", "deep"}));

  // Items and lines in lower-cased path order.
  std::vector<std::string> order;
  for (const auto& i : p->Items) order.push_back(i.RelativePath);
  EXPECT_EQ(order, (std::vector<std::string>{"empty.txt", "info.nfo", "movie.mp4", "notes", "sub.srt"}));
  // Neighbours may be equal once lower-cased, hence less-or-equal.
  for (std::size_t i = 1; i < p->View.Items.size(); ++i) {
    EXPECT_LE(base::SimpleLower(p->View.Items[i - 1].RelativePath), base::SimpleLower(p->View.Items[i].RelativePath));
  }
  nlohmann::ordered_json j = p->View;
  // "._clip.bak" comes first because the order is lower-cased: "_" sorts before the "d" of
  // ".ds_store", though after a capital "D". The exact text also fixes the key order and shows
  // that an empty kind and method are written as "", not left out.
  EXPECT_EQ(j["items"][0].dump(),
            R"({"relativePath":"._clip.bak","kind":"","method":"","status":"system_metadata","size":0})");
  EXPECT_EQ(j["counts"].dump(),
            nlohmann::ordered_json(c).dump());
  EXPECT_EQ(std::string(j.begin().key()), "root");
}

TEST_F(FolderPlanTest, ChangesBetweenTheWalksBlock) {
  writeAll(at("rewritten.mp4"), minimalMP4());
  writeAll(at("deleted.mp4"), minimalMP4());
  writeAll(at("steady.mp4"), minimalMP4());
  int walks = 0;
  faultGuard faults([&](std::string_view op, std::string_view rel) {
    // An empty relative path is the planned folder itself, listed once per walk, so the second
    // call marks the start of the second walk. The changes are made just before that listing,
    // after the first walk has recorded the old state.
    if (op == "readdir" && rel.empty() && ++walks == 2) {
      // Leaves the access time alone and moves the modification time to 1000000 seconds after the
      // epoch. The size stays the same, so the time alone must reveal the change.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, at("rewritten.mp4").c_str(), times, 0), 0);
      fs::remove(at("deleted.mp4"));
      writeAll(at("added.mp4"), minimalMP4());
    }
    return 0;
  });
  auto p = plan();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(lines(p->View), (std::map<std::string, line>{
                                {"added.mp4", {"changing"}},
                                {"deleted.mp4", {"changed_or_missing"}},
                                {"rewritten.mp4", {"changing"}},
                                {"steady.mp4", {"ready", "playable_media", "secure", minimalMP4().size()}},
                            }));
  // The deleted file has a status of its own but is counted as changing along with the other two.
  EXPECT_EQ(p->View.Counts.Changing, 3);
  expectInvariants(p->View.Counts);
  EXPECT_EQ(p->View.ExpectedState, "PartiallyProtected");
}

TEST_F(FolderPlanTest, FastModeTakesOnlyPlayableFilesThatConcealmentAccepts) {
  const std::string ffmpeg = findProgram("ffmpeg");
  // The other tests make do with a minimal mp4; this one needs a file that fast concealment
  // accepts.
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the Fast Mode plan needs a real mp4";
  ASSERT_EQ(runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p", "-c:v", "mpeg4",
                                at("clip.mp4")}),
            0);
  writeAll(at("clip.srt"), base::ToBytes("1\n00:00:00,000 --> 00:00:01,000\nhi\n"));
  writeAll(at("clip.nfo"), base::ToBytes("nfo"));
  // Playable by its extension, yet expected to fall back to secure: in fast mode the content must
  // also have a concealment plan, and a file without one is still protected rather than blocked.
  writeBytes(at("raw.mkv"), 5000, 2);
  auto p = plan({}, "fast");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::map<std::string, std::string> methods;
  std::uint64_t temp = 0;
  for (const auto& i : p->Items) {
    methods[i.RelativePath] = i.Method;
    // Fast items need no temporary space, so "clip.mp4" is left out of the sum.
    if (i.Method == "secure") temp += secureTempEstimate(i.Size);
  }
  EXPECT_EQ(methods, (std::map<std::string, std::string>{
                         {"clip.mp4", "fast"}, {"clip.nfo", "secure"}, {"clip.srt", "secure"}, {"raw.mkv", "secure"}}));
  EXPECT_EQ(p->View.Counts.FastObjects, 1);
  EXPECT_EQ(p->View.RequiredTempBytes, temp);
  expectInvariants(p->View.Counts);
}

TEST_F(FolderPlanTest, RefusalsAndEmptyPlans) {
  writeAll(at("a.mp4"), minimalMP4());
  writeAll(at("file.txt"), base::ToBytes("f"));
  fs::create_directories(at("sub"));
  fs::create_symlink(at("sub"), at("sublink"));
  const std::string missing = dir.file("nowhere");
  struct row {
    std::string name, path, mode;
    std::vector<std::string> exclusions;
    base::Error want;
  };
  // The planned folder with a trailing slash is cleaned before the comparison, so it counts as the
  // folder itself and not as a descendant. A missing folder or exclusion reports that it does not
  // exist, not that it is of the wrong type.
  const std::vector<row> refusals = {
      {"mode in capitals", folder, "Fast", {}, ErrInvalidProtectionMode},
      {"no mode", folder, "", {}, ErrInvalidProtectionMode},
      {"relative folder", "plan", "secure", {}, ErrPathNotAbsolute},
      {"blank folder", " ", "secure", {}, ErrPathNotAbsolute},
      {"missing folder", missing, "secure", {}, base::ErrNotExist},
      {"file as folder", at("file.txt"), "secure", {}, ErrRootNotFolder},
      {"exclusion equal to the folder", folder, "secure", {folder + "/"}, ErrExclusionNotDescendant},
      {"exclusion outside", folder, "secure", {dir.file("other")}, ErrExclusionNotDescendant},
      {"exclusion a file", folder, "secure", {at("file.txt")}, ErrExclusionNotFolder},
      {"exclusion a link", folder, "secure", {at("sublink")}, ErrExclusionNotFolder},
      {"exclusion missing", folder, "secure", {at("gone")}, base::ErrNotExist},
      // Compared exactly: another letter case is another, missing, folder.
      {"exclusion in other case", folder, "secure", {at("SUB")}, base::ErrNotExist},
      {"blank exclusion", folder, "secure", {""}, ErrPathNotAbsolute},
      {"relative exclusion", folder, "secure", {"sub"}, ErrPathNotAbsolute},
  };
  for (const auto& r : refusals) {
    auto p = folderViewsTestAccess::plan(*s, ctx, r.path, r.exclusions, r.mode);
    ASSERT_FALSE(p.ok()) << r.name;
    // Matched with Is and not by equality, so an error that wraps the expected one also passes.
    EXPECT_TRUE(base::Is(p.error(), r.want)) << r.name << ": " << p.error().Text();
  }

  // A folder given as a link passes the folder check; the walks do not
  // follow it.
  fs::create_symlink(folder, dir.file("folderlink"));
  auto viaLink = folderViewsTestAccess::plan(*s, ctx, dir.file("folderlink"), {}, "secure");
  ASSERT_TRUE(viaLink.ok());
  EXPECT_TRUE(viaLink->View.Items.empty());
  // An unlistable planned folder: no lines, nothing blocked.
  {
    // The inner scope ends the fault before the later plans of the same folder, which must be able
    // to list it.
    faultGuard faults([](std::string_view op, std::string_view rel) { return op == "readdir" && rel.empty() ? EACCES : 0; });
    auto unlisted = plan();
    ASSERT_TRUE(unlisted.ok());
    EXPECT_TRUE(unlisted->View.Items.empty());
    EXPECT_EQ(unlisted->View.Counts, FolderPlanCounts{});
    EXPECT_FALSE(unlisted->View.CanProtect);
    // The state follows from nothing being blocked, even when there is nothing to protect, so it
    // has to be read together with CanProtect.
    EXPECT_EQ(unlisted->View.ExpectedState, "FullyProtected");
  }
  // Cancelled: no plan.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  // Cancels the derived context; ctx itself stays usable for the previews below.
  cancel();
  EXPECT_EQ(folderViewsTestAccess::plan(*s, cancelled, folder, {}, "secure").error(), base::ErrCanceled);

  // The public preview: a Family session is refused after the mode check.
  ServiceTestAccess::setScope(*s, "FAMILY");
  EXPECT_EQ(s->PlanFolder(ctx, folder, "bogus").error(), ErrInvalidProtectionMode);
  EXPECT_EQ(s->PlanFolder(ctx, folder, "secure").error(), ErrFullScopeRequired);
  ServiceTestAccess::setScope(*s, "FULL");
  auto view = s->PlanFolder(ctx, folder, "secure");
  ASSERT_TRUE(view.ok());
  // "a.mp4" and "file.txt" are eligible and "sublink" is the one link. The empty "sub" is no item,
  // and "folderlink" lies beside the planned folder, not in it.
  EXPECT_EQ(view->Counts.Eligible, 2);
  EXPECT_EQ(view->Counts.Links, 1);
}

}  // namespace
}  // namespace zelvane::library
