/*
 * Exercises file access confined beneath a root folder: opening, inspecting, creating, removing
 * and renaming by relative path must stay inside it and refuse links. The fixture builds a fresh
 * tree for each test, with a root and a second folder outside it that some links in the root point
 * to. Hooks choose the resolution strategy and inject errno values into rename and folder
 * flushing, and the fixture resets them after each test. Plain tests at the end cover path
 * splitting, roots that are refused and terminals.
 */
#include "platform/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/exclusive_open.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::platform {
namespace {

using testutil::TempDir;

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// Every case runs once through openat2 and once through the per-element
// walk that replaces it on kernels that refuse openat2.
class ConfineTest : public ::testing::TestWithParam<bool> {
protected:
  // The strategy is chosen before ConfinedRoot::Open, so opening the root runs under it too. A
  // failed ASSERT here keeps the test body from running, while TearDown still runs.
  void SetUp() override {
    testhooks::ForceComponentWalk(GetParam());
    outside = std::make_unique<TempDir>();
    ASSERT_EQ(::mkdir((dir / "root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "root/sub").c_str(), 0700), 0);
    writeFile(dir / "root/sub/file.txt", "inside");
    writeFile(outside->path() + "/secret.txt", "outside");
    // The four links cover a folder and a file as target, each once outside the root and once
    // inside it. Those leading out are absolute, those staying inside are relative, so a check for
    // absolute targets alone would not pass the tests.
    ASSERT_EQ(::symlink((outside->path()).c_str(), (dir / "root/out").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "root/insidelink").c_str()), 0);
    ASSERT_EQ(::symlink("sub/file.txt", (dir / "root/filelink").c_str()), 0);
    ASSERT_EQ(::symlink((outside->path() + "/secret.txt").c_str(), (dir / "root/outfile").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "root/fifo").c_str(), 0600), 0);
    auto r = ConfinedRoot::Open(dir / "root");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    root = std::make_unique<ConfinedRoot>(std::move(*r));
  }
  // The hooks and the notice are set through free functions, not through members of the fixture,
  // so they would carry over into the next test. The notice must also go because one test's
  // callback captures its local variables by reference.
  void TearDown() override {
    testhooks::ForceComponentWalk(false);
    testhooks::InjectRenameFault(0);
    testhooks::InjectMakeDirsSyncFault(0);
    SetFallbackNotice(nullptr);
  }

  TempDir dir;
  std::unique_ptr<TempDir> outside;
  std::unique_ptr<ConfinedRoot> root;
};

TEST_P(ConfineTest, OpensRegularFilesBeneathTheRoot) {
  auto f = root->OpenFile("sub/file.txt", O_RDONLY);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  char buf[6];
  EXPECT_EQ(::pread(f->fd(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(f->name(), dir / "root/sub/file.txt");
  auto st = root->Stat("sub/file.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 6);
}

TEST_P(ConfineTest, LinksInsideAndOutsideAreNeverFollowed) {
  // The first two paths have the link as a middle element, the last two as the final one.
  for (const char* rel : {"out/secret.txt", "insidelink/file.txt", "filelink", "outfile"}) {
    auto f = root->OpenFile(rel, O_RDONLY);
    ASSERT_FALSE(f.ok()) << rel;
    EXPECT_TRUE(base::Is(f.error(), ErrSymlink)) << rel << ": " << f.error().Text();
    EXPECT_EQ(base::ErrnoOf(f.error()), ELOOP);
    auto st = root->Stat(rel);
    ASSERT_FALSE(st.ok()) << rel;
    EXPECT_TRUE(base::Is(st.error(), ErrSymlink)) << rel;
  }
  // Creating through a link is refused as well, and nothing appears outside.
  auto c = root->OpenFile("out/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_TRUE(!c.ok() && base::Is(c.error(), ErrSymlink));
  auto d = root->MakeDirs("out/newdir", 0700);
  EXPECT_TRUE(!d.ok() && base::Is(d.error(), ErrSymlink));
  EXPECT_NE(::access((outside->path() + "/new.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((outside->path() + "/newdir").c_str(), F_OK), 0);
  auto od = root->OpenDir("insidelink");
  EXPECT_TRUE(!od.ok() && base::Is(od.error(), ErrSymlink)) << (od.ok() ? "" : od.error().Text());
}

// Lstat accepts a link only as the final element: outfile is reported as a link, while
// out/secret.txt is refused because out would have to be followed to reach it.
TEST_P(ConfineTest, LstatSeesTheLinkItself) {
  auto st = root->Lstat("outfile");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(st->IsSymlink());
  auto through = root->Lstat("out/secret.txt");
  EXPECT_TRUE(!through.ok() && base::Is(through.error(), ErrSymlink));
}

TEST_P(ConfineTest, FifoIsRefusedWithoutBlocking) {
  for (int flags : {O_RDONLY, O_WRONLY}) {
    auto f = root->OpenFile("fifo", flags);
    ASSERT_FALSE(f.ok());
    // Opening a FIFO for writing without a reader is ENXIO under O_NONBLOCK;
    // for reading it opens and is then refused as not regular.
    EXPECT_TRUE(base::Is(f.error(), ErrNotRegular) || base::ErrnoOf(f.error()) == ENXIO) << f.error().Text();
  }
  auto st = root->Stat("fifo");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISFIFO(st->mode));
}

TEST_P(ConfineTest, FileInTheMiddleIsNotAFolder) {
  auto f = root->OpenFile("sub/file.txt/x", O_RDONLY);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(base::ErrnoOf(f.error()), ENOTDIR);
  auto d = root->MakeDirs("sub/file.txt/x", 0700);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(base::ErrnoOf(d.error()), ENOTDIR);
}

TEST_P(ConfineTest, MissingEntriesMatchNotExist) {
  auto f = root->OpenFile("sub/missing", O_RDONLY);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), base::ErrNotExist));
  EXPECT_EQ(f.error().Text(), "open " + (dir / "root/sub/missing") + ": no such file or directory");
}

TEST_P(ConfineTest, MakeDirsCreatesTheChainWithTheGivenMode) {
  auto d = root->MakeDirs("a/b/c", 0700);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "root/a/b/c").c_str(), &st), 0);
  // 0700 has no group or other bits, so a usual umask such as 022 or 077 takes nothing from it and
  // the mode can be compared exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(d->Sync().ok());
  EXPECT_TRUE(root->MakeDirs("a/b/c", 0700).ok());
}

TEST_P(ConfineTest, RemoveTakesFilesLinksAndEmptyFolders) {
  ASSERT_TRUE(root->Remove("outfile").ok());
  EXPECT_EQ(::access((outside->path() + "/secret.txt").c_str(), F_OK), 0);
  ASSERT_TRUE(root->MakeDirs("empty", 0700).ok());
  EXPECT_TRUE(root->Remove("empty").ok());
  // The folder still holds file.txt here, so the order matters: the file is removed only after the
  // folder has refused to go.
  auto full = root->Remove("sub");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(base::ErrnoOf(full.error()), ENOTEMPTY);
  EXPECT_TRUE(root->Remove("sub/file.txt").ok());
}

TEST_P(ConfineTest, RenameNeverReplaces) {
  writeFile(dir / "root/sub/other.txt", "other");
  RenameMethod m;
  auto s = root->RenameNoReplace("sub/other.txt", "sub/file.txt", &m);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ErrExist));
  EXPECT_TRUE(root->RenameNoReplace("sub/other.txt", "moved.txt", &m).ok());
  // No rename fault is injected in this test, so the method must be Native; the temporary folder
  // has to sit on a file system that takes the no-replace flag.
  EXPECT_EQ(m, RenameMethod::Native);
  EXPECT_EQ(::access((dir / "root/moved.txt").c_str(), F_OK), 0);
}

TEST_P(ConfineTest, RenameFallsBackWhereTheFlagIsRefused) {
  // When the fallback is announced, and after each step, the file has one
  // name only: a crash can never leave both the temporary and the final
  // name on it.
  std::vector<std::string> notices;
  const std::string from = dir / "root/sub/a.tmp";
  // Checks whichever of the two names exists at the moment. A fallback built on link followed by
  // unlink would show a count of 2 between its steps.
  auto oneName = [&] {
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_nlink, 1u);
    }
    if (::stat((dir / "root/sub/b.txt").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_nlink, 1u);
    }
  };
  SetFallbackNotice([&](std::string_view e, std::string_view) {
    notices.emplace_back(e);
    oneName();
  });
  for (int refused : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    testhooks::InjectRenameFault(refused);
    writeFile(from, "a");
    RenameMethod m;
    // The fallback must keep the no-replace promise: a taken name gives ErrExist, and the target
    // is read back to show that its text is untouched.
    auto taken = root->RenameNoReplace("sub/a.tmp", "sub/file.txt", &m);
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(base::Is(taken.error(), base::ErrExist));
    EXPECT_EQ(m, RenameMethod::CheckThenRename);
    std::ifstream kept(dir / "root/sub/file.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "inside");
    oneName();

    auto s = root->RenameNoReplace("sub/a.tmp", "sub/b.txt", &m);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(m, RenameMethod::CheckThenRename);
    EXPECT_NE(::access(from.c_str(), F_OK), 0);
    EXPECT_EQ(::access((dir / "root/sub/b.txt").c_str(), F_OK), 0);
    oneName();
    // b.txt goes so that the next errno finds the target name free again; a.tmp is written anew at
    // the top of the loop.
    ASSERT_EQ(::unlink((dir / "root/sub/b.txt").c_str()), 0);
  }
  // Three errno values with two renames each make six notices; the rename refused for the taken
  // name announces the fallback as well.
  EXPECT_EQ(notices, std::vector<std::string>(6, "RenameFallback"));
  // EIO does not say that the flag is unsupported, so it must reach the caller instead of starting
  // the fallback.
  testhooks::InjectRenameFault(EIO);
  writeFile(dir / "root/sub/c.tmp", "c");
  auto other = root->RenameNoReplace("sub/c.tmp", "sub/d.txt");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(base::ErrnoOf(other.error()), EIO);
}

TEST_P(ConfineTest, MakeDirsFlushesEachFolderItCreatesIn) {
  testhooks::InjectMakeDirsSyncFault(EIO);
  // Nothing created: nothing to flush.
  EXPECT_TRUE(root->MakeDirs("sub", 0700).ok());
  // The first folder created is new, inside sub, so the error names sub, the parent that received
  // the entry, and not new.
  auto d = root->MakeDirs("sub/new/deeper", 0700);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(base::ErrnoOf(d.error()), EIO);
  EXPECT_EQ(d.error().Text(), "sync " + (dir / "root/sub") + ": input/output error");
  testhooks::InjectMakeDirsSyncFault(0);
  EXPECT_TRUE(root->MakeDirs("sub/new/deeper", 0700).ok());
}

TEST_P(ConfineTest, MakeDirsWithAFoldRefusesCaseTwins) {
  auto lower = [](std::string_view n) {
    std::string out(n);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // SUB folds to sub, which exists under that other spelling, so the call must fail without
  // creating SUB.
  auto twin = root->MakeDirs("SUB/x", 0700, lower);
  ASSERT_FALSE(twin.ok());
  EXPECT_TRUE(base::Is(twin.error(), ErrCaseTwin)) << twin.error().Text();
  EXPECT_NE(::access((dir / "root/SUB").c_str(), F_OK), 0);
  // The exact name is used as it is; new names are created.
  auto ok = root->MakeDirs("sub/Fresh/y", 0700, lower);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // fresh folds to the same text as Fresh, so a folder that MakeDirs has just created counts as a
  // twin too.
  EXPECT_FALSE(root->MakeDirs("sub/fresh", 0700, lower).ok());
  // Without a fold the twin is just another name.
  EXPECT_TRUE(root->MakeDirs("SUB", 0700).ok());
}

TEST_P(ConfineTest, NamesAreSortedBytewise) {
  writeFile(dir / "root/sub/B", "");
  writeFile(dir / "root/sub/a", "");
  auto d = root->OpenDir("sub");
  ASSERT_TRUE(d.ok());
  auto names = d->Names();
  ASSERT_TRUE(names.ok());
  // B is 0x42, a is 0x61 and f is 0x66, so upper case comes first; a dictionary order would put a
  // before B.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "file.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST(SplitRelative, RefusesEmptyDotAndDotDotElements) {
  for (const char* bad : {".", "..", "a/..", "a//b", "/a", "a/", "../a"}) {
    auto r = SplitRelative(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  auto ok = SplitRelative("a/b c/d");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b c", "d"}));
  // An empty path as a whole is allowed and gives no elements, unlike an empty element within a
  // path. OpenDir("") further down relies on such a path to name the root itself.
  EXPECT_TRUE(SplitRelative("")->empty());
}

TEST(ConfinedRoot, RelativeRootsAreRefused) {
  for (const char* rel : {"", ".", "tmp", "./x", "../x"}) {
    auto r = ConfinedRoot::Open(rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(base::Is(r.error(), ErrNotAbsolute)) << rel;
    auto x = OpenExclusive(rel);
    ASSERT_FALSE(x.ok()) << rel;
    EXPECT_TRUE(base::Is(x.error(), ErrNotAbsolute)) << rel;
  }
}

// Opening a terminal by mistake (a pty slave here) from a session leader
// without one must not make it the controlling terminal. Each opener runs
// in a child of its own that starts a new session.
TEST(ConfinedRoot, TerminalsNeverBecomeTheControllingTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  const std::string slave = ::ptsname(master);
  // A name such as /dev/pts/5 splits into /dev/pts and 5, since the confined openers take a root
  // and a path relative to it.
  const std::string folder = slave.substr(0, slave.rfind('/'));
  const std::string name = slave.substr(slave.rfind('/') + 1);
  using Opener = std::function<bool()>;
  const std::vector<std::pair<const char*, Opener>> openers = {
      {"OpenExclusive", [&] { return OpenExclusive(slave).ok(); }},
      {"ConfinedRoot::OpenFile", [&] { return ConfinedRoot::Open(folder)->OpenFile(name, O_RDWR).ok(); }},
      {"Dir::OpenFile", [&] { return ConfinedRoot::Open(folder)->OpenDir("")->OpenFile(name, O_RDWR).ok(); }},
  };
  for (const auto& [what, open] : openers) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A freshly forked child leads no process group, which setsid requires. It leaves through
    // _exit on each branch, so it neither goes on with the parent's tests nor runs exit handlers.
    if (pid == 0) {
      if (::setsid() < 0) ::_exit(10);
      if (open()) ::_exit(11);  // a terminal is no regular file
      // /dev/tty opens only for a process that has a controlling terminal.
      int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      ::_exit(tty >= 0 ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << what;
    // Status 10 means that no new session was made, 11 that the terminal was opened, and 12 that
    // it became the controlling terminal.
    EXPECT_EQ(WEXITSTATUS(status), 0) << what;
  }
  ::close(master);
}

TEST(ConfinedRoot, RootThatIsNoFolderFails) {
  TempDir dir;
  writeFile(dir / "f", "");
  auto r = ConfinedRoot::Open(dir / "f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOTDIR);
}

}  // namespace
}  // namespace zelvane::platform
