/*
 * Builds real folder trees in temporary directories, walks them with a Scanner and compares the
 * resulting path-to-status map with a written-out expectation. Stability needs two walks, the
 * second given the NewSnapshots of the first. Failures and changes during a walk are injected
 * through testhooks::SetFault, whose callback runs at fixed points of the walk. That hook, the
 * working folder and the descriptor limit outlive a single scan, so the tests that change them put
 * them back before going on.
 */
#include "scanner/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "base/text.h"
#include "scanner/library_scanner.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::scanner {
namespace {

using platform::testutil::TempDir;

// The temporary stream closes at the end of the statement, so the full size is on disk before a
// following scan. Empty data still creates the file, and an existing file is truncated.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
// A failed ASSERT returns from this helper alone; the caller goes on to its next statement with
// the failure recorded.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// Keyed by path, so comparisons do not depend on candidate order. Two candidates with the same
// path would collapse into the later one.
std::map<std::string, std::string> byPath(const ScanResult& r) {
  std::map<std::string, std::string> out;
  for (const Candidate& c : r.Candidates) out[c.RelativePath] = c.Status;
  return out;
}

// The pointer refers into r.Candidates, so r must outlive it. Null means that no candidate has
// exactly this path.
const Candidate* find(const ScanResult& r, const std::string& rel) {
  for (const Candidate& c : r.Candidates) {
    if (c.RelativePath == rel) return &c;
  }
  return nullptr;
}

// The spellings differ on purpose of the normalising in New: "mp4" becomes ".mp4", " .MKV "
// becomes ".mkv" and "" is dropped. The ignored path is root-relative, so it covers ".zelvane" at
// the top but not "sub\.zelvane".
Scanner libraryLike() { return New({"mp4", " .MKV ", ".jpg", ""}, {".zelvane"}); }

// GoogleTest constructs a new fixture for each test, so a test may change the tree without
// affecting the next one.
class ScannerTree : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string r = dir.path();
    writeFile(r + "/movie.mp4", "video");
    // There is no byte to read here, yet the file has to pass the read test and become stable in a
    // second walk.
    writeFile(r + "/Empty.mp4", "");
    // The whole name is the extension, and it still counts as supported.
    writeFile(r + "/.mp4", "x");
    writeFile(r + "/notes.txt", "text");
    writeFile(r + "/README", "no extension");
    writeFile(r + "/old.bak", "b");
    writeFile(r + "/OLD2.BAK", "b");
    writeFile(r + "/.zelvane-0123456789abcdef0123456789abcdef.bak.tmp", "t");
    // The ending decides: the ".mp4" in the middle must not make this supported media.
    writeFile(r + "/clip.mp4.restore.tmp", "t");
    writeFile(r + "/.zelvane-restore-0123456789abcdef0123456789abcdef.tmp", "t");
    writeFile(r + "/.DS_Store", "");
    // Carries a supported extension but is expected as ignored, so the name rule has to win over
    // the extension.
    writeFile(r + "/._movie.mp4", "");
    makeDir(r + "/.AppleDouble");
    writeFile(r + "/.AppleDouble/x.mp4", "");
    makeDir(r + "/.zelvane");
    writeFile(r + "/.zelvane/0123.bak", "");
    makeDir(r + "/sub");
    writeFile(r + "/sub/photo.JPG", "jpg");
    // Same name as the ignored folder at the top, but at another path, so it is walked and its
    // files are reported one by one.
    makeDir(r + "/sub/.zelvane");
    writeFile(r + "/sub/.zelvane/abc.bak", "");
    writeFile(r + "/sub/.zelvane/.zelvane-00112233445566778899aabbccddeeff.bak.tmp", "");
    writeFile(r + "/sub/C:deep.mp4", "fine below the top");
    // One link leads to a supported file and one to a folder outside the tree. Both must come back
    // as links, with nothing listed from below the second.
    ASSERT_EQ(::symlink("movie.mp4", (r + "/alias.mp4").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (r + "/etc-link").c_str()), 0);
    // A blocking open of a FIFO for reading waits for a writer, so a walk that opened this one
    // could hang instead of failing an assertion.
    ASSERT_EQ(::mkfifo((r + "/pipe.mp4").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((r + "/pipe.txt").c_str(), 0600), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = r + "/sock.mp4";
    // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL, so a
    // long temporary path fails here instead of being cut short by snprintf.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // bind creates the directory entry, which stays after the descriptor is closed.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    // Names the canonical form cannot carry.
    writeFile(r + "/back\\slash.mp4", "");
    // The byte FF cannot occur in UTF-8. The expected path shows it as EF BF BD, the encoding of
    // U+FFFD.
    writeFile(r + "/bad\xff.mp4", "");
    writeFile(r + "/C:top.mp4", "");
    // In byte order "T" (0x54) comes before "t" (0x74), so "Twin.mp4" is seen first and stays
    // supported while "twin.mp4" becomes the refused twin. Both can exist only on a case-sensitive
    // file system.
    writeFile(r + "/Twin.mp4", "1");
    writeFile(r + "/twin.mp4", "2");
    makeDir(r + "/Kelvin");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \xAA escape. The name starts with byte E2, so it is visited after "Kelvin" and is the one
    // refused.
    makeDir(r + "/\xE2\x84\xAA" "elvin");  // KELVIN SIGN + "elvin": a case twin of "Kelvin"
    // Must not show up in the results, since a refused folder is not entered.
    writeFile(r + "/\xE2\x84\xAA" "elvin/hidden.mp4", "");
  }
  TempDir dir;
};

// No previous snapshots are passed, so the best status a supported file can reach is
// supported_changing. Folders that are walked normally, such as "sub" and the empty "Kelvin", have
// no candidate of their own and are therefore absent from the expectation.
TEST_F(ScannerTree, ClassifiesEveryKindOfEntry) {
  const ScanResult first = libraryLike().Scan(dir.path());
  EXPECT_EQ(first.Root, dir.path());
  const auto got = byPath(first);
  const std::map<std::string, std::string> want = {
      {"movie.mp4", "supported_changing"},
      {"Empty.mp4", "supported_changing"},
      {".mp4", "supported_changing"},
      {"notes.txt", "unsupported"},
      {"README", "unsupported"},
      {"old.bak", "unknown_backup"},
      {"OLD2.BAK", "unknown_backup"},
      {".zelvane-0123456789abcdef0123456789abcdef.bak.tmp", "incomplete_prior_operation"},
      {"clip.mp4.restore.tmp", "incomplete_prior_operation"},
      {".zelvane-restore-0123456789abcdef0123456789abcdef.tmp", "incomplete_prior_operation"},
      {".DS_Store", "ignored"},
      {"._movie.mp4", "ignored"},
      {".AppleDouble", "ignored"},
      {".zelvane", "ignored"},
      {"sub\\photo.JPG", "supported_changing"},
      {"sub\\.zelvane\\abc.bak", "unknown_backup"},
      {"sub\\.zelvane\\.zelvane-00112233445566778899aabbccddeeff.bak.tmp", "incomplete_prior_operation"},
      {"sub\\C:deep.mp4", "supported_changing"},
      {"alias.mp4", "link_skipped"},
      {"etc-link", "link_skipped"},
      {"pipe.mp4", "inaccessible"},
      {"pipe.txt", "unsupported"},
      {"sock.mp4", "inaccessible"},
      {"back\\slash.mp4", "inaccessible"},
      {"bad\xEF\xBF\xBD.mp4", "inaccessible"},
      {"C:top.mp4", "inaccessible"},
      {"Twin.mp4", "supported_changing"},
      {"twin.mp4", "inaccessible"},
      {"\xE2\x84\xAA" "elvin", "inaccessible"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(find(first, "twin.mp4")->Reason, ReasonCaseTwin);
  EXPECT_EQ(find(first, "\xE2\x84\xAA" "elvin")->Reason, ReasonCaseTwin);
  EXPECT_EQ(find(first, "back\\slash.mp4")->Reason, ReasonBackslashInName);
  EXPECT_EQ(find(first, "bad\xEF\xBF\xBD.mp4")->Reason, ReasonInvalidUTF8);
  EXPECT_EQ(find(first, "C:top.mp4")->Reason, ReasonDriveLikeName);
  // "video" is five bytes long.
  EXPECT_EQ(find(first, "movie.mp4")->Snapshot.Size, 5);

  // Sorted by the lower-cased path, byte order.
  for (std::size_t i = 1; i < first.Candidates.size(); ++i) {
    // Less-or-equal, because case twins lower to the same string: "Twin.mp4" and "twin.mp4"
    // compare equal.
    EXPECT_LE(base::SimpleLower(first.Candidates[i - 1].RelativePath), base::SimpleLower(first.Candidates[i].RelativePath));
  }
  // Only supported regular files have snapshots.
  EXPECT_EQ(first.NewSnapshots.size(), 6u);
  // The six are movie.mp4, Empty.mp4, .mp4, Twin.mp4 and the two files directly in "sub". Keys
  // have the same backslash form as RelativePath, which is what lets the next walk look them up.
  EXPECT_TRUE(first.NewSnapshots.contains("sub\\photo.JPG"));
}

TEST_F(ScannerTree, UnchangedFilesBecomeStableInTheSecondScan) {
  const Scanner s = libraryLike();
  const ScanResult first = s.Scan(dir.path());
  // The size goes from 1 to 12 bytes, so the change is visible even if both writes fall on the
  // same timestamp.
  writeFile(dir / "Twin.mp4", "changed size");
  const ScanResult second = s.Scan(dir.path(), &first.NewSnapshots);
  const auto got = byPath(second);
  EXPECT_EQ(got.at("movie.mp4"), "supported_stable");
  EXPECT_EQ(got.at("Empty.mp4"), "supported_stable");
  EXPECT_EQ(got.at(".mp4"), "supported_stable");
  EXPECT_EQ(got.at("sub\\photo.JPG"), "supported_stable");
  EXPECT_EQ(got.at("Twin.mp4"), "supported_changing");
  // A FIFO gets no snapshot in the first walk, so repeating the walk cannot turn it stable.
  EXPECT_EQ(got.at("pipe.mp4"), "inaccessible");
}

TEST_F(ScannerTree, UnreadableFilesAndFoldersAreInaccessible) {
  const Scanner s = libraryLike();
  const ScanResult first = s.Scan(dir.path());
  // An injected errno works for any user, whereas permission bits would not stop a run as root.
  testhooks::SetFault([](std::string_view op, std::string_view rel) {
    // The file is unchanged since the first walk, so the failing read test alone keeps it from
    // being stable.
    if (op == "open" && rel == "movie.mp4") return EACCES;
    if (op == "readdir" && rel == "sub") return EACCES;
    return 0;
  });
  const ScanResult second = s.Scan(dir.path(), &first.NewSnapshots);
  // The hook is global; left in place it would also act on scans in later tests.
  testhooks::SetFault(nullptr);
  const auto got = byPath(second);
  EXPECT_EQ(got.at("movie.mp4"), "inaccessible");
  EXPECT_EQ(got.at("Empty.mp4"), "supported_stable");
  EXPECT_EQ(got.at("sub"), "inaccessible");
  // A folder that cannot be read is reported once under its own path, and nothing below it is
  // listed.
  EXPECT_FALSE(got.contains("sub\\photo.JPG"));
}

TEST(Scanner, MissingRootGivesOneCandidate) {
  TempDir dir;
  writeFile(dir / "file.mp4", "");
  // A link to itself never resolves, so opening it as a root fails.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  // Relative roots are never resolved against the working folder, even
  // where the working folder holds them.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A missing path, a regular file, a link loop, an empty string and two relative paths must give
  // the same result: one missing_storage candidate with an empty path, which stands for the root.
  for (const std::string& root : {dir / "missing", dir / "file.mp4", dir / "loop", std::string(), std::string("."),
                                  std::string("file.mp4")}) {
    const ScanResult r = libraryLike().Scan(root);
    EXPECT_EQ(r.Root, root);
    ASSERT_EQ(r.Candidates.size(), 1u);
    EXPECT_EQ(r.Candidates[0].RelativePath, "");
    EXPECT_EQ(r.Candidates[0].Status, "missing_storage");
    EXPECT_TRUE(r.NewSnapshots.empty());
  }
  // The working folder belongs to the whole process, so it is moved out of the temporary directory
  // again.
  ASSERT_EQ(::chdir("/"), 0);
  // An empty rel is the root itself. It opens but cannot be read, which gives no candidates at all
  // instead of missing_storage.
  testhooks::SetFault([](std::string_view op, std::string_view rel) { return op == "readdir" && rel.empty() ? EACCES : 0; });
  const ScanResult unreadable = libraryLike().Scan(dir.path());
  testhooks::SetFault(nullptr);
  EXPECT_TRUE(unreadable.Candidates.empty());
}

// A chain of folders "d" below root, depth levels deep, with "e.mp4" in the
// root and in every folder whose level is a multiple of every (0: none).
void makeChain(const std::string& root, int depth, int every) {
  // Works relative to descriptors because a path 6000 levels deep takes about 12000 bytes, beyond
  // the 4096 of PATH_MAX on Linux.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0;; ++level) {
    // Testing every first avoids a modulo by zero. The file is made before the depth check, so
    // with depth 6000 and every 1000 levels 0, 1000 and so on to 6000 get one, seven in total.
    if (every && level % every == 0) ::close(::openat(fd, "e.mp4", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Leaves fd on the deepest folder, where deep.mp4 is then created.
    if (level == depth) break;
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    // One folder stays open between rounds, whatever the depth.
    fd = next;
  }
  ::close(::openat(fd, "deep.mp4", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::close(fd);
}

// Removes such a chain bottom up (too deep for path-based removal).
void removeChain(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  // Descends until there is no "d" left to open; depth then holds the number of steps taken.
  for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  // Each round empties the current folder, then moves to its parent and removes the "d" just left,
  // which must be empty by then. Results of the unlinks are ignored because many levels hold
  // neither file.
  for (; depth >= 0; --depth) {
    ::unlinkat(fd, "e.mp4", 0);
    ::unlinkat(fd, "deep.mp4", 0);
    // At depth 0 the descriptor is the starting folder; going up from here would leave the chain.
    if (depth == 0) break;
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

// For example, chainPath(2, "e.mp4") gives "d\d\e.mp4".
std::string chainPath(int level, const std::string& leaf) {
  std::string rel;
  for (int i = 0; i < level; ++i) rel += "d\\";
  return rel + leaf;
}

TEST(Scanner, DeepTreesNeedNeitherStackNorManyDescriptors) {
  TempDir dir;
  constexpr int kDepth = 6000;
  makeChain(dir.path(), kDepth, 1000);
  // Far fewer descriptors than levels.
  struct rlimit saved {}, low {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  low = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. With 64
  // descriptors, a walk that kept all 6001 folders open would run out.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const ScanResult r = New({"mp4"}, {}).Scan(dir.path());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  removeChain(dir.path());

  std::map<std::string, std::string> want;
  for (int level = 0; level <= kDepth; level += 1000) want[chainPath(level, "e.mp4")] = "supported_changing";
  want[chainPath(kDepth, "deep.mp4")] = "supported_changing";
  EXPECT_EQ(byPath(r), want);
}

TEST(Scanner, FoldersMovedDuringAWalkAreFoundAgainOrSkipped) {
  TempDir dir;
  // With every set to 1, each of the levels 0 to 40 holds an e.mp4.
  makeChain(dir.path(), 40, 1);
  // While level 30 is read: level 19 moves to the top (its subtree stays
  // reachable from the folders still open), and level 5 is replaced by a
  // new empty folder, so the walk cannot find levels 5 to 18 again and
  // skips what is left of them.
  const std::string root = dir.path();
  testhooks::SetFault([&](std::string_view op, std::string_view rel) {
    // 29 folders followed by "d" is the path of level 30, so the moves happen once, just before
    // that folder is read.
    if (op != "readdir" || rel != chainPath(29, "d")) return 0;
    std::string l19 = root, l5 = root;
    for (int i = 0; i < 19; ++i) l19 += "/d";
    for (int i = 0; i < 5; ++i) l5 += "/d";
    // Level 19 has to move first: its path runs through level 5 and would no longer exist after
    // the second rename.
    EXPECT_EQ(::rename(l19.c_str(), (root + "/moved19").c_str()), 0);
    EXPECT_EQ(::rename(l5.c_str(), (root + "/moved5").c_str()), 0);
    // The new folder has the old path but is a different folder, so finding something under that
    // name is not enough to resume there.
    EXPECT_EQ(::mkdir(l5.c_str(), 0700), 0);
    return 0;
  });
  const ScanResult r = New({"mp4"}, {}).Scan(root);
  testhooks::SetFault(nullptr);
  removeChain(root + "/moved19");
  removeChain(root + "/moved5");

  std::map<std::string, std::string> want;
  for (int level = 0; level <= 40; ++level) {
    // "d" sorts before "e.mp4", so each walk level goes down before reaching its own file, and the
    // files of the upper levels are still pending when the folders move. Those of levels 5 to 18
    // are lost, while levels 0 to 4 and 19 to 40 are still reported.
    if (level < 5 || level >= 19) want[chainPath(level, "e.mp4")] = "supported_changing";
  }
  want[chainPath(40, "deep.mp4")] = "supported_changing";
  EXPECT_EQ(byPath(r), want);
}

TEST(Scanner, FolderSwappedForALinkIsALink) {
  TempDir dir;
  makeDir(dir / "swapped");
  makeDir(dir / "refused");
  makeDir(dir / "elsewhere");
  writeFile(dir / "elsewhere/x.mp4", "");
  // Between the listing and the open, "swapped" becomes a link to a
  // folder; "refused" stays a folder that cannot be opened.
  testhooks::SetFault([&](std::string_view op, std::string_view rel) {
    // This point lies after the parent's listing, so the walk already holds "swapped" as a folder
    // when it is replaced.
    if (op != "opendir") return 0;
    if (rel == "swapped") {
      EXPECT_EQ(::rmdir((dir / "swapped").c_str()), 0);
      EXPECT_EQ(::symlink("elsewhere", (dir / "swapped").c_str()), 0);
    }
    // On Linux, opening a link with O_DIRECTORY and O_NOFOLLOW also gives ENOTDIR, so the errno
    // alone cannot tell this real folder from the swapped one.
    return rel == "refused" ? ENOTDIR : 0;
  });
  const ScanResult r = New({"mp4"}, {}).Scan(dir.path());
  testhooks::SetFault(nullptr);
  // x.mp4 appears once, under its real folder, and not a second time through the link.
  EXPECT_EQ(byPath(r), (std::map<std::string, std::string>{{"elsewhere\\x.mp4", "supported_changing"},
                                                            {"refused", "inaccessible"},
                                                            {"swapped", "link_skipped"}}));
}

TEST(Scanner, DeviceNodesAreNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  TempDir dir;
  // Classified from the directory entry alone: a device is neither given a
  // snapshot nor opened for the read test.
  ASSERT_EQ(::mknod((dir / "null.mp4").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir / "null.txt").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  const Scanner s = libraryLike();
  const ScanResult first = s.Scan(dir.path());
  // Passing the first snapshots gives a device the chance to look stable; it must still be
  // inaccessible and leave no snapshot behind.
  const ScanResult second = s.Scan(dir.path(), &first.NewSnapshots);
  const auto got = byPath(second);
  EXPECT_EQ(got.at("null.mp4"), "inaccessible");
  EXPECT_EQ(got.at("null.txt"), "unsupported");
  EXPECT_TRUE(second.NewSnapshots.empty());
}

TEST(Scanner, NewNormalisesExtensionsAndIgnoredPaths) {
  // "A/B" becomes "A\B" and "\Cache\" becomes "Cache". The other four are dropped: they are empty,
  // ".", lead out of the root or name a drive.
  const Scanner s = New({" MP4", ".Mkv", "", "  "}, {"", ".", "A/B", "\\Cache\\", "../x", "C:\\x"});
  EXPECT_EQ(s.supportedExtensions(), (std::set<std::string, std::less<>>{".mp4", ".mkv"}));
  // Compared exactly: a name in other letter case is another folder.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"A\\B", true}, {"A\\B\\c.mp4", true}, {"a\\b", false}, {"A\\b\\c.mp4", false}, {"A\\Bc", false},
      {"Cache", true},  {"cache", false},        {"x", false},      {"A", false},
  };
  // "A\Bc" shares the prefix "A\B" but is not inside it, so a match needs a separator or the end
  // of the path. The parent "A" of an ignored path is not ignored either.
  for (const auto& [rel, want] : cases) EXPECT_EQ(s.isIgnored(rel), want) << rel;
}

TEST(Scanner, IgnoredListPrunesNestedFolders) {
  TempDir dir;
  makeDir(dir / "keep");
  makeDir(dir / "keep/skip");
  writeFile(dir / "keep/skip/a.mp4", "");
  writeFile(dir / "keep/b.mp4", "");
  // The nested folder is reported once as ignored and a.mp4 inside it is not listed, while its
  // sibling b.mp4 is.
  const ScanResult r = New({"mp4"}, {"keep/skip"}).Scan(dir.path());
  EXPECT_EQ(byPath(r), (std::map<std::string, std::string>{{"keep\\b.mp4", "supported_changing"},
                                                            {"keep\\skip", "ignored"}}));
}

TEST(Scanner, LibraryScannerTakesTheCapabilityTable) {
  TempDir dir;
  makeDir(dir / ".zelvane");
  writeFile(dir / ".zelvane/0123.bak", "");
  // Only the exact name is the store: this is a user's folder.
  makeDir(dir / "sub");
  makeDir(dir / "sub/.Zelvane");
  writeFile(dir / "sub/.Zelvane/d.mp4", "");
  writeFile(dir / "a.MKV", "");
  writeFile(dir / "b.epub", "");
  writeFile(dir / "c.exe", "");
  const Scanner s = NewLibraryScanner();
  EXPECT_TRUE(s.supportedExtensions().contains(".mp4"));
  // Letter case is handled in two ways here: "a.MKV" matches its extension regardless of case, but
  // ".Zelvane" is not the ignored ".zelvane".
  EXPECT_EQ(byPath(s.Scan(dir.path())),
            (std::map<std::string, std::string>{{".zelvane", "ignored"},
                                                {"sub\\.Zelvane\\d.mp4", "supported_changing"},
                                                {"a.MKV", "supported_changing"},
                                                {"b.epub", "supported_changing"},
                                                {"c.exe", "unsupported"}}));
}

// A side extension lets the library's walk stand in for a walk that looks
// only for those files: it lists exactly the files such a walk finds
// supported (outside what the library ignores), and classifies every entry
// as it does without them.
TEST(Scanner, SideFilesAreWhatTheirOwnWalkFinds) {
  TempDir dir;
  writeFile(dir / "a.srt", "1");
  writeFile(dir / "B.SRT", "1");
  writeFile(dir / "movie.mp4", "v");
  writeFile(dir / "._movie.srt", "");
  writeFile(dir / "Twin.srt", "");
  writeFile(dir / "twin.srt", "");
  writeFile(dir / "bad\xff.srt", "");
  writeFile(dir / "back\\slash.srt", "");
  ASSERT_EQ(::mkfifo((dir / "pipe.srt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.srt", (dir / "link.srt").c_str()), 0);
  // A folder whose name ends in the side extension is walked like any other and is not itself a
  // side file.
  makeDir(dir / "folder.srt");
  writeFile(dir / "folder.srt/inner.srt", "");
  makeDir(dir / ".zelvane");
  writeFile(dir / ".zelvane/stored.srt", "");
  makeDir(dir / ".AppleDouble");
  writeFile(dir / ".AppleDouble/x.srt", "");
  makeDir(dir / "sub");
  writeFile(dir / "sub/c.srt", "");
  makeDir(dir / "sub/.Zelvane");
  writeFile(dir / "sub/.Zelvane/d.srt", "");

  // The reference walk supports .srt directly and has no ignored list, so it also finds
  // ".zelvane\stored.srt", which the loop below takes out.
  const ScanResult alone = New({".srt"}, {}).Scan(dir.path());
  std::vector<std::string> expected;
  for (const Candidate& c : alone.Candidates) {
    if (c.Status != StatusSupportedStable && c.Status != StatusSupportedChanging) continue;
    // The comparison is exact and anchored at the start, so "sub\.Zelvane\d.srt" stays in the
    // expectation.
    if (c.RelativePath.starts_with(".zelvane\\")) continue;
    expected.push_back(c.RelativePath);
  }
  // Spelled out so that the later comparison cannot pass on two empty lists. The order is that of
  // the lower-cased paths: "." sorts before "c" within "sub", and "Twin.srt" comes last.
  EXPECT_EQ(expected, (std::vector<std::string>{"a.srt", "B.SRT", "folder.srt\\inner.srt", "sub\\.Zelvane\\d.srt",
                                                "sub\\c.srt", "Twin.srt"}));

  const ScanResult plain = NewLibraryScanner().Scan(dir.path());
  const ScanResult shared = NewLibraryScanner({"SRT "}).Scan(dir.path());
  EXPECT_EQ(shared.SideFiles, expected);
  EXPECT_TRUE(plain.SideFiles.empty());
  // An ASSERT, because the loop indexes both lists with the same i.
  ASSERT_EQ(shared.Candidates.size(), plain.Candidates.size());
  for (std::size_t i = 0; i < plain.Candidates.size(); ++i) {
    EXPECT_EQ(shared.Candidates[i].RelativePath, plain.Candidates[i].RelativePath);
    EXPECT_EQ(shared.Candidates[i].Status, plain.Candidates[i].Status) << plain.Candidates[i].RelativePath;
    EXPECT_EQ(shared.Candidates[i].Reason, plain.Candidates[i].Reason);
  }
  // An extension the scanner supports is no side extension.
  EXPECT_TRUE(New({".mp4"}, {}, {"mp4", ".srt"}).sideExtensions() == (std::set<std::string, std::less<>>{".srt"}));
}

TEST(Scanner, WalkStaysOnTheRootsMount) {
  // A mount namespace of this test process's own, so the mount below is
  // nobody else's business; skipped where the sandbox allows no mounts.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  TempDir dir;
  makeDir(dir / "other");
  makeDir(dir / "same");
  writeFile(dir / "same/a.mp4", "");
  if (::mount("tmpfs", (dir / "other").c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
  writeFile(dir / "other/b.mp4", "");
  const ScanResult r = New({"mp4"}, {}).Scan(dir.path());
  ::umount2((dir / "other").c_str(), MNT_DETACH);
  // The mounted folder is reported once as a link, and b.mp4 inside it is not listed.
  EXPECT_EQ(byPath(r), (std::map<std::string, std::string>{{"other", "link_skipped"}, {"same\\a.mp4", "supported_changing"}}));
  EXPECT_EQ(find(r, "other")->Reason, ReasonOtherMount);
}

}  // namespace
}  // namespace zelvane::scanner
