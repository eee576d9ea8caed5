/*
 * Runs the storage class against a real temporary folder that holds ordinary files, links, a FIFO
 * and a file outside the root. The fixture builds that layout anew for each test, and the suite
 * runs its tests twice, once for each way of resolving paths, expecting the same results from
 * both. Most failure checks compare the exact error or the start of its text, so a change of
 * wording in the storage code shows up here. The last test needs no fixture and covers the
 * creation of the storage object, including the working folder's part in it.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/io.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::storage {
namespace {

using platform::testutil::TempDir;

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// Reads at most 64 bytes, enough for the short texts used here, and cuts the buffer to what was
// read. The error is not looked at, so a failed read shows as a wrong text in the caller's
// comparison.
std::string readAll(base::File& f) {
  std::string out(64, '\0');
  auto r = f.ReadAt(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), 0);
  out.resize(r.n);
  return out;
}

// A random source that gives the same bytes on every draw.
class FixedRandom final : public base::Reader {
public:
  // Fills the whole buffer and reports it full, so each draw leads to the same temporary name and
  // a second file in one folder must collide.
  base::IOResult Read(base::MutableByteView buf) override {
    for (auto& b : buf) b = 0xab;
    return {buf.size(), {}};
  }
};

// Gives no bytes and an error on the first draw, to reach the branch where no name can be made.
class FailingRandom final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::NewError("entropy gone")}; }
};

// The parameter picks the way paths are resolved: true forces the walk component by component,
// false leaves the default.
class StorageTest : public ::testing::TestWithParam<bool> {
protected:
  // "secret.txt" lies beside the root, not in it. "up" points to "..", which is the folder holding
  // both, so "up/secret.txt" would reach the secret if links were followed. "alias.txt" points to
  // a file inside the root, to show that harmless targets are refused as well.
  void SetUp() override {
    platform::testhooks::ForceComponentWalk(GetParam());
    ASSERT_EQ(::mkdir((dir / "root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "root/a").c_str(), 0700), 0);
    writeFile(dir / "root/a/file.txt", "hello");
    writeFile(dir / "secret.txt", "outside");
    ASSERT_EQ(::symlink("..", (dir / "root/up").c_str()), 0);
    ASSERT_EQ(::symlink("a/file.txt", (dir / "root/alias.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "root/pipe").c_str(), 0600), 0);
    auto s = NewLocalFileStorage(dir / "root");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = std::make_unique<LocalFileStorage>(std::move(*s));
  }
  // The hooks are not tied to the fixture, so they are put back here; a test that injects a rename
  // fault would otherwise pass it on to the next one.
  void TearDown() override {
    platform::testhooks::ForceComponentWalk(false);
    platform::testhooks::InjectRenameFault(0);
  }
  // Declared before store, so the store is destroyed first and the folder after it.
  TempDir dir;
  std::unique_ptr<LocalFileStorage> store;
};

// The refused forms are empty or name the root itself, climb out of it, or carry a drive or share
// prefix. "a/../../x" starts inside but climbs twice after going down once, so it ends above the
// root.
TEST_P(StorageTest, ResolveConfinesEveryForm) {
  const char* refused[] = {"",       ".",          "..",         "../x",        "a/../../x", "a\\..\\..\\x",
                           "\\",     "/",          "C:\\a",      "C:a",         "c:",        "\\\\srv\\share",
                           "//srv/share", "\\..\\x", "a/./../..", "x/../../../etc"};
  for (const char* rel : refused) {
    auto r = store->Resolve(rel);
    EXPECT_FALSE(r.ok()) << rel;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), ErrPathOutsideRoot) << rel;
    }
  }
  // The length 3 is given because a plain C string would stop at the zero byte and arrive as the
  // valid path "a".
  EXPECT_FALSE(store->Resolve(std::string("a\0b", 3)).ok());
  struct Case {
    const char* rel;
    const char* want;
  };
  // Accepted paths may climb as long as they stay inside: "a/../b" ends as "b". Leading, doubled
  // and trailing separators and "." elements drop out.
  const Case accepted[] = {{"a", "a"},           {"a/../b", "b"},   {"\\a", "a"},        {"/a", "a"},
                           {"a\\b\\c", "a/b/c"}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}};
  for (const Case& c : accepted) {
    auto r = store->Resolve(c.rel);
    ASSERT_TRUE(r.ok()) << c.rel;
    EXPECT_EQ(*r, dir / "root/" + c.want) << c.rel;
  }
}

// The first form would reach a file that does exist outside the root, so the exact error tells a
// refusal of the text from a mere missing file.
TEST_P(StorageTest, RefusedFormsNeverTouchTheDisk) {
  for (const char* rel : {"..\\secret.txt", "C:secret.txt", "//srv/share/x"}) {
    auto f = store->OpenRead(rel);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), ErrPathOutsideRoot);
    EXPECT_EQ(store->Stat(rel).error(), ErrPathOutsideRoot);
    EXPECT_EQ(store->CreateTempSibling(rel).error(), ErrPathOutsideRoot);
    EXPECT_EQ(store->Remove(rel).error(), ErrPathOutsideRoot);
    // The source is a real file, so only the destination can cause the refusal.
    EXPECT_EQ(store->CommitRename("a/file.txt", rel).error(), ErrPathOutsideRoot);
  }
}

TEST_P(StorageTest, OpenReadServesRegularFilesOnly) {
  auto f = store->OpenRead("a\\file.txt");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(readAll(*f), "hello");

  // The text holds no ".." and passes the path check; it is the link met on the way that must stop
  // it.
  auto viaLink = store->OpenRead("up/secret.txt");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_TRUE(base::Is(viaLink.error(), platform::ErrSymlink));
  auto alias = store->OpenRead("alias.txt");
  ASSERT_FALSE(alias.ok());
  EXPECT_TRUE(base::Is(alias.error(), platform::ErrSymlink));
  // Opening a FIFO for reading normally blocks until a writer comes, so this would hang, not just
  // fail, if the open waited.
  auto pipe = store->OpenRead("pipe");
  ASSERT_FALSE(pipe.ok());
  EXPECT_TRUE(base::Is(pipe.error(), platform::ErrNotRegular));
  auto missing = store->OpenRead("a/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_P(StorageTest, StatDoesNotFollowLinksButLstatShowsThem) {
  auto st = store->Stat("a/file.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 5);
  auto link = store->Stat("alias.txt");
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(base::Is(link.error(), platform::ErrSymlink));
  // The wrapped error keeps its errno, so callers can match either the platform's error or ELOOP.
  EXPECT_EQ(base::ErrnoOf(link.error()), ELOOP);
  auto own = store->Lstat("alias.txt");
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->IsSymlink());
  auto folder = store->Stat("a");
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->IsDir());
}

TEST_P(StorageTest, CreateTempSiblingMakesTheFolderAndPrivateUniqueFiles) {
  auto t1 = store->CreateTempSibling("new/deeper/final.mp4");
  ASSERT_TRUE(t1.ok()) << t1.error().Text();
  // The same folder written with the other separator: it exists by now, and making it again must
  // not fail.
  auto t2 = store->CreateTempSibling("new\\deeper\\other.mp4");
  ASSERT_TRUE(t2.ok());
  // "new\deeper\.zelvane-" + 32 lower-case hex digits + ".bak.tmp"
  auto hasForm = [](const std::string& p) {
    const std::string head = "new\\deeper\\.zelvane-", tail = ".bak.tmp";
    // The whole length is 20 + 32 + 8 = 60, as 16 random bytes give 32 hex digits. Checking it
    // first keeps the ranges below inside the string.
    if (p.size() != head.size() + 32 + tail.size()) return false;
    if (p.compare(0, head.size(), head) != 0 || p.compare(p.size() - tail.size(), tail.size(), tail) != 0) return false;
    return std::all_of(p.begin() + static_cast<std::ptrdiff_t>(head.size()),
                       p.begin() + static_cast<std::ptrdiff_t>(head.size() + 32),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  EXPECT_TRUE(hasForm(t1->relativePath)) << t1->relativePath;
  EXPECT_TRUE(hasForm(t2->relativePath)) << t2->relativePath;
  EXPECT_NE(t1->relativePath, t2->relativePath);

  struct stat st {};
  ASSERT_EQ(::fstat(t1->file.fd(), &st), 0);
  // The mask drops the file type and keeps the permission bits, so this fails if group or others
  // get any access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "root/new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The handle is read-write.
  EXPECT_FALSE(t1->file.Write(base::ByteView(reinterpret_cast<const std::uint8_t*>("xy"), 2)).err);
  auto resolved = store->Resolve(t1->relativePath);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(::access(resolved->c_str(), F_OK), 0);

  // Without a parent the relative path must be the bare name, with no separator in front.
  auto top = store->CreateTempSibling("top.mp4");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->relativePath.find('\\'), std::string::npos);
}

TEST_P(StorageTest, CreateTempSiblingFailures) {
  FixedRandom fixed;
  auto first = store->createTempSibling("a/x.mp4", &fixed);
  ASSERT_TRUE(first.ok());
  // The final name differs but plays no part in the temporary one, so all 16 attempts meet the
  // file made by the first call.
  auto again = store->createTempSibling("a/y.mp4", &fixed);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "storage: temporary name collision limit reached");

  FailingRandom failing;
  auto noRandom = store->createTempSibling("a/x.mp4", &failing);
  ASSERT_FALSE(noRandom.ok());
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(noRandom.error().Text().rfind("storage: temporary name: ", 0), 0u) << noRandom.error().Text();

  // "file.txt" is a regular file used as a folder, so the call fails while making folders, before
  // a name is drawn.
  auto underFile = store->CreateTempSibling("a/file.txt/x.mp4");
  ASSERT_FALSE(underFile.ok());
  EXPECT_EQ(underFile.error().Text().rfind("storage: create destination directory: ", 0), 0u);
  EXPECT_EQ(base::ErrnoOf(underFile.error()), ENOTDIR);

  auto throughLink = store->CreateTempSibling("up/x.mp4");
  ASSERT_FALSE(throughLink.ok());
  EXPECT_TRUE(base::Is(throughLink.error(), platform::ErrSymlink));
  // The error alone would not show whether something was created outside the root first.
  EXPECT_NE(::access((dir / "x.mp4").c_str(), F_OK), 0);

  // A name too long for the file system: no collision, a plain failure.
  auto tooLong = store->CreateTempSibling(std::string(300, 'n') + "/x.mp4");
  ASSERT_FALSE(tooLong.ok());
  // 300 bytes are over the usual limit of 255 for one name. The errno must come through the
  // wrapping unchanged.
  EXPECT_EQ(base::ErrnoOf(tooLong.error()), ENAMETOOLONG);
}

TEST_P(StorageTest, CommitRenameNeverReplaces) {
  writeFile(dir / "root/a/new.tmp", "new");
  auto s = store->CommitRename("a/new.tmp", "a/file.txt");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrDestinationExists);
  // A refused rename leaves the source in place, so the caller can still retry or remove it.
  EXPECT_EQ(::access((dir / "root/a/new.tmp").c_str(), F_OK), 0);
  // A dangling link holds the name too.
  ASSERT_EQ(::symlink("nowhere", (dir / "root/a/dangling").c_str()), 0);
  EXPECT_EQ(store->CommitRename("a/new.tmp", "a/dangling").error(), ErrDestinationExists);

  ASSERT_TRUE(store->CommitRename("a/new.tmp", "a/final.txt").ok());
  EXPECT_NE(::access((dir / "root/a/new.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir / "root/a/final.txt").c_str(), F_OK), 0);

  // The destination is free here, so the look-up passes and the error comes from the rename
  // itself.
  auto missing = store->CommitRename("a/none.tmp", "a/other.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("storage: commit rename: ", 0), 0u);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // The destination lies behind a link, so the look-up fails with something other than "does not
  // exist" and the rename is never tried.
  auto check = store->CommitRename("a/final.txt", "up/x");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().Text().rfind("storage: check destination: ", 0), 0u) << check.error().Text();
}

TEST_P(StorageTest, CommitRenameFallbackKeepsTheNoReplaceRule) {
  // Makes the rename report EINVAL, so the calls below must keep the rule without it.
  platform::testhooks::InjectRenameFault(EINVAL);
  writeFile(dir / "root/a/new.tmp", "new");
  EXPECT_EQ(store->CommitRename("a/new.tmp", "a/file.txt").error(), ErrDestinationExists);
  ASSERT_TRUE(store->CommitRename("a/new.tmp", "a/moved.txt").ok());
  EXPECT_NE(::access((dir / "root/a/new.tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "root/a/moved.txt").c_str(), &st), 0);
  // One link left shows that the file did not keep a second name after the move.
  EXPECT_EQ(st.st_nlink, 1u);
}

// The order matters: "a" can be removed only after its file is gone, so the same call fails first
// and passes later.
TEST_P(StorageTest, RemoveReportsThePlatformError) {
  auto missing = store->Remove("a/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "storage: remove: remove " + (dir / "root/a/missing") + ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(store->Remove("a").ok());  // not empty
  ASSERT_TRUE(store->Remove("a/file.txt").ok());
  ASSERT_TRUE(store->Remove("a").ok());
  ASSERT_TRUE(store->Remove("up").ok());  // the link itself, not what it points at
  EXPECT_EQ(::access((dir / "secret.txt").c_str(), F_OK), 0);
}

// Runs each fixture test once per value and names the run after it, so a failure tells which way
// of resolving broke.
INSTANTIATE_TEST_SUITE_P(Resolution, StorageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST(NewLocalFileStorage, RefusesWhatIsNoFolder) {
  TempDir dir;
  writeFile(dir / "file", "");
  // A link that points to itself can never be resolved, so stat gives ELOOP.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_EQ(NewLocalFileStorage("").error(), ErrPathOutsideRoot);
  EXPECT_EQ(NewLocalFileStorage(dir / "file").error().Text(), "storage: root is not a directory");
  auto missing = NewLocalFileStorage(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "storage: stat root: stat " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  auto loop = NewLocalFileStorage(dir / "loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(base::ErrnoOf(loop.error()), ELOOP);
  // Relative roots are refused even where the working folder holds them.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // From here "." and "sub" name real folders, so a stat of them would succeed; only the check of
  // the first character can refuse them.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* rel : {".", "sub", "./sub", "sub/../sub"}) {
    auto r = NewLocalFileStorage(rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error(), ErrRootNotAbsolute) << rel;
    EXPECT_EQ(r.error().Text(), "storage: root path is not absolute");
  }
  // The working folder belongs to the whole process, so it is moved away before the temporary
  // folder goes.
  ASSERT_EQ(::chdir("/"), 0);
  // An absolute root is accepted in an unclean form and kept cleaned: the trailing "/./" is gone
  // from Root().
  auto ok = NewLocalFileStorage(dir.path() + "/./");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Root(), dir.path());
}

}  // namespace
}  // namespace zelvane::storage
