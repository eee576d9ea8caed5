/*
 * Runs the exclusive open against real files in a temporary folder. The tests cover a plain open,
 * a file that is already held, files of the wrong kind and unusable paths, and compare the
 * localisation key and the errno kept inside the wrapped error. One test starts another process to
 * show that holding the file does no harm when somebody else opens it later.
 */
#include "filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "localisation/localisation.h"
#include "platform/testutil/tempdir.h"

extern char** environ;

namespace zelvane::filelock {
namespace {

using platform::testutil::TempDir;

constexpr const char* kExclusiveKey = "errors.internal_backend.file_lock_exclusive_open_w";

// The ASSERTs here end only this helper, not the test that called it.
void expectExclusiveOpenError(const base::Error& err) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("file lock: exclusive open: ", 0), 0u) << err.Text();
  auto m = localisation::Describe(err);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Key, kExclusiveKey);
  EXPECT_EQ(m->Parameters.count("err"), 1u);
}

// Runs a program and waits for it; its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The spawned program gets this process's environment. A failed spawn gives -1, otherwise the
  // result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(OpenReadWrite, OpensARegularFileForReadingAndWriting) {
  TempDir dir;
  std::ofstream(dir / "f") << "abc";
  auto f = OpenReadWrite(dir / "f");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  std::uint8_t buf[3];
  EXPECT_EQ(f->ReadAt(buf, 0).n, 3u);
  EXPECT_FALSE(f->WriteAt(base::ByteView(buf, 1), 3).err);
  EXPECT_TRUE(f->Close().ok());
  // Closed, it can be opened exclusively again.
  EXPECT_TRUE(OpenReadWrite(dir / "f").ok());
}

TEST(OpenReadWrite, RefusedWhileAnotherDescriptorHoldsTheFile) {
  TempDir dir;
  std::ofstream(dir / "f") << "abc";
  // A read-only descriptor in the same process is already enough for the refusal; the other holder
  // need not be a writer.
  int other = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  auto f = OpenReadWrite(dir / "f");
  ASSERT_FALSE(f.ok());
  expectExclusiveOpenError(f.error());
  EXPECT_EQ(base::ErrnoOf(f.error()), EAGAIN);
  ::close(other);

  // A second exclusive open while the first is held.
  auto first = OpenReadWrite(dir / "f");
  ASSERT_TRUE(first.ok());
  auto second = OpenReadWrite(dir / "f");
  ASSERT_FALSE(second.ok());
  expectExclusiveOpenError(second.error());
}

TEST(OpenReadWrite, AnotherProcessOpeningTheFileRaisesNoSignal) {
  // SIGIO gets its default action (the end of the process) here: the lease
  // is only a check and must not still be held when another process opens.
  struct sigaction dfl {}, old {};
  // The old action is kept and put back at the end, as signal actions belong to the whole process
  // and would carry over into later tests.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGIO, &dfl, &old), 0);
  TempDir dir;
  std::ofstream(dir / "f") << "abc";
  auto f = OpenReadWrite(dir / "f");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // The child opens the file while f is still held. A lease still in place would make the kernel
  // send SIGIO here and end the test process.
  int status = run({"/bin/cat", dir / "f"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Still alive, and the file still ours.
  std::uint8_t b;
  EXPECT_EQ(f->ReadAt(base::MutableByteView(&b, 1), 0).n, 1u);
  ::sigaction(SIGIO, &old, nullptr);
}

TEST(OpenReadWrite, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  std::ofstream(dir / "f") << "abc";
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link points at a regular file that could be opened by its own name, so its refusal is
  // about the link itself.
  for (const char* name : {"link", "fifo", "missing"}) {
    auto f = OpenReadWrite(dir / name);
    ASSERT_FALSE(f.ok()) << name;
    expectExclusiveOpenError(f.error());
  }
  EXPECT_TRUE(base::Is(OpenReadWrite(dir / "missing").error(), base::ErrNotExist));
  EXPECT_EQ(base::ErrnoOf(OpenReadWrite(dir / "link").error()), ELOOP);
  EXPECT_EQ(base::ErrnoOf(OpenReadWrite(dir.path()).error()), EISDIR);
}

TEST(OpenReadWrite, PathsThatCannotBeUsed) {
  // Relative paths are refused even where the working folder holds them.
  TempDir dir;
  std::ofstream(dir / "f") << "abc";
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The length of 8 keeps the NUL and the "b" after it in the string; without it the literal would
  // end at "/tmp/a".
  for (const std::string& path : {std::string("/tmp/a\0b", 8), std::string(), std::string("f"), std::string("./f")}) {
    // Called from inside dir, where "f" exists, so a path resolved against the working folder
    // would open. The step back to "/" comes before the assertions, so a failed one does not leave
    // the process in this folder.
    auto f = OpenReadWrite(path);
    ::chdir("/");
    ASSERT_FALSE(f.ok()) << path;
    EXPECT_EQ(f.error().Text().rfind("file lock: path: ", 0), 0u) << path;
    auto m = localisation::Describe(f.error());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Key, "errors.internal_backend.file_lock_path_w");
    if (path.find('\0') == std::string::npos) {
      EXPECT_EQ(f.error().Text(), "file lock: path: path is not absolute");
      EXPECT_TRUE(base::Is(f.error(), ErrPathNotAbsolute));
    }
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace zelvane::filelock
