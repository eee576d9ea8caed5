/*
 * Exercises executable lookup, the minimal environment and child runs with real programs: small
 * scripts from the test data folder and system tools such as sh and cat. The scripts print what
 * they received, and the tests pick single lines out of the captured output. Runs that must be
 * stopped carry generous time bounds, so a hang shows up as a failure without making slow machines
 * fail. Some tests change the environment, the signal mask or the open-file limit of the whole
 * process, so they must not run side by side in one process.
 */
#include "childproc/childproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"

namespace zelvane::childproc {
namespace {

using namespace std::chrono_literals;

// Run refuses relative executables, so ZELVANE_TESTDATA has to be an absolute folder.
std::string script(const char* name) { return std::string(ZELVANE_TESTDATA) + "/" + name; }

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Line ends are dropped, empty lines are kept, and a last line without a newline still counts.
std::vector<std::string> lines(const base::Bytes& b) {
  std::vector<std::string> out;
  std::istringstream in(text(b));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole lines, so a search for "arg:" is not satisfied by "arg:a b".
bool hasLine(const base::Bytes& b, const std::string& line) {
  for (const auto& l : lines(b)) {
    if (l == line) return true;
  }
  return false;
}

// Gone, or a zombie waiting for a reaper we do not control.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or a ")", so the last ")" is the one to
  // go by. The state letter stands two characters after it: in "123 (sh) Z 1" the bracket is at 7
  // and the Z at 9.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// A fresh folder for each test, removed with its contents when the object goes out of scope. Its
// path is absolute and clean, so results of LookPath can be compared with it directly.
class TempDir {
public:
  TempDir() {
    std::string t = "/tmp/childproc-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a string
    // literal.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A failed ASSERT leaves only this helper; the calling test goes on and fails later at its own
// checks.
void writeExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const char body[] = "#!/bin/sh\nexit 0\n";
  // The minus one leaves out the string's terminating zero, which is not part of the script.
  ASSERT_EQ(::write(fd, body, sizeof body - 1), static_cast<ssize_t>(sizeof body - 1));
  ::close(fd);
}

TEST(LookPath, SkipsRelativeAndEmptyEntries) {
  TempDir abs;
  writeExecutable(abs.path() + "/zvtool");
  // A folder below the working folder holding a tool of the same name: a
  // relative PATH entry naming it must never be searched.
  std::string rel = "childproc-lookpath-rel";
  ::mkdir(rel.c_str(), 0700);
  // The tool really exists below the working folder, so a lookup that followed the relative entry
  // would find it.
  writeExecutable(rel + "/zvtool");

  // The value holds a relative entry, an empty one and ".", which shells treat as places relative
  // to the working folder. With all three skipped nothing is left to search.
  EXPECT_TRUE(Is(LookPath("zvtool", (rel + "::.").c_str()).error(), ErrNotFound));
  auto found = LookPath("zvtool", (rel + "::" + abs.path()).c_str());
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(*found, abs.path() + "/zvtool");
  std::system(("rm -rf " + rel).c_str());
}

TEST(LookPath, PathsWithASlash) {
  TempDir dir;
  writeExecutable(dir.path() + "/tool");
  // The slash stops the PATH search altogether: joined to "/usr" the name would have given
  // "/usr/bin/sh".
  EXPECT_TRUE(Is(LookPath("bin/sh", "/usr").error(), ErrRelativePath));
  EXPECT_TRUE(Is(LookPath("./tool").error(), ErrRelativePath));
  // The extra "/./" must be gone from the result, since callers are promised a clean path.
  auto ok = LookPath(dir.path() + "/./tool");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, dir.path() + "/tool");
  EXPECT_TRUE(Is(LookPath(dir.path()).error(), ErrNotFound));  // a folder
  EXPECT_TRUE(Is(LookPath(dir.path() + "/missing").error(), ErrNotFound));
  // Not executable: no execute bit at all.
  int fd = ::open((dir.path() + "/plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  // Mode 0644 has no execute bit, so even a process running as root must be refused here.
  EXPECT_TRUE(Is(LookPath(dir.path() + "/plain").error(), ErrNotFound));
  EXPECT_TRUE(Is(LookPath("").error(), ErrNotFound));
}

TEST(MinimalEnvironment, ToolFolderTmpdirAndHomeOnly) {
  ::setenv("TMPDIR", "/var/tmp", 1);
  ::setenv("HOME", "/root/home", 1);
  ::setenv("LD_PRELOAD", "/evil.so", 1);
  // Compares the whole list, so the LD_PRELOAD set above would show up as an extra element.
  EXPECT_EQ(MinimalEnvironment("/opt/ff/bin/ffprobe"),
            (std::vector<std::string>{"PATH=/opt/ff/bin", "TMPDIR=/var/tmp", "HOME=/root/home"}));
  ::setenv("TMPDIR", "", 1);
  ::unsetenv("HOME");
  // TMPDIR is set but empty and HOME is not set at all; neither may leave an entry such as
  // "TMPDIR=" behind.
  EXPECT_EQ(MinimalEnvironment("/usr/bin/ffprobe"), (std::vector<std::string>{"PATH=/usr/bin"}));
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("TMPDIR");
}

TEST(Run, ArgumentsEnvironmentSignalsAndDescriptors) {
  // The parent ignores SIGPIPE and blocks SIGUSR1; neither reaches the child.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked signals and ignored ones both survive an exec, so without a reset by the spawning code
  // the child would start with them.
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  TempDir dir;
  std::string input = dir.path() + "/input.txt";
  {
    // The temporary stream is closed at the end of the statement, which flushes the text before
    // the file is opened again for reading.
    std::ofstream(input) << "first line\nsecond\n";
  }
  int inFd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inFd, 0);
  // A descriptor someone opened without close-on-exec must not leak either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // dup2 creates the new descriptor without close-on-exec, and the fixed number 57 gives the
  // output check something definite to look for.
  int leakedNumber = ::dup2(leaky, 57);
  ::close(leaky);

  Spec spec;
  spec.executable = script("printenv.sh");
  // A shell in between would run the touch command, split "a b", expand "*" and lose the empty
  // argument. Each must come back unchanged.
  spec.args = {"$(touch /tmp/zv-no-shell)", "a b", "*", ""};
  spec.env = {"PATH=/nowhere", "ONLY=this"};
  // The descriptor is close-on-exec in the parent, so the child can only have it as 3 through this
  // mapping.
  spec.fds = {FdMapping{inFd, 3}};
  RunResult r = childproc::Run(base::Context(), spec);
  ::close(inFd);
  ::close(leakedNumber);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << text(r.stderrData);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(hasLine(r.stdoutData, "arg:$(touch /tmp/zv-no-shell)"));
  EXPECT_TRUE(hasLine(r.stdoutData, "arg:a b"));
  EXPECT_TRUE(hasLine(r.stdoutData, "arg:*"));
  EXPECT_TRUE(hasLine(r.stdoutData, "arg:"));
  EXPECT_FALSE(base::Exists("/tmp/zv-no-shell").value());
  EXPECT_TRUE(hasLine(r.stdoutData, "SigBlk:\t0000000000000000"));
  // Signals 32 and 33 are the C library's own, which it ignores in the
  // child until the new program's C library takes them over again.
  bool sawIgnored = false;
  for (const auto& l : lines(r.stdoutData)) {
    if (l.rfind("SigIgn:\t", 0) != 0) continue;
    sawIgnored = true;
    // The prefix "SigIgn:" and its tab are 8 characters; the rest is a hexadecimal mask.
    std::uint64_t mask = std::stoull(l.substr(8), nullptr, 16);
    // Signal n is bit n-1, so 32 and 33 are bits 31 and 32, together 0x180000000. An inherited
    // SIGPIPE, signal 13, would remain as 0x1000.
    EXPECT_EQ(mask & ~std::uint64_t{0x180000000}, 0u) << l;
  }
  // Without this, output that lacked the line altogether would pass the loop unchecked.
  EXPECT_TRUE(sawIgnored);
  EXPECT_TRUE(hasLine(r.stdoutData, "fd3:first line"));
  EXPECT_FALSE(hasLine(r.stdoutData, "fd:57"));
  EXPECT_TRUE(hasLine(r.stdoutData, "env:export ONLY='this'"));
  EXPECT_TRUE(hasLine(r.stdoutData, "env:export PATH='/nowhere'"));
  // The child leads its own process group.
  for (const auto& l : lines(r.stdoutData)) {
    if (l.rfind("pid:", 0) == 0) {
      // In "pid:123 pgid:123" the first space is at 7, so three characters are taken from position
      // 4. The whole line then matches only if the group number equals the pid.
      std::string pid = l.substr(4, l.find(' ') - 4);
      EXPECT_EQ(l, "pid:" + pid + " pgid:" + pid);
    }
  }
  // Only the environment given: nothing of ours.
  for (const auto& l : lines(r.stdoutData)) {
    if (l.rfind("env:", 0) == 0) {
      // PWD is allowed because the shell that runs the script sets it by itself.
      EXPECT_TRUE(l.find("ONLY=") != std::string::npos || l.find("PATH=") != std::string::npos ||
                  l.find("PWD=") != std::string::npos)
          << l;
    }
  }
}

TEST(Run, StdinIsDevNull) {
  Spec spec;
  spec.executable = "/bin/sh";
  // At end of input read fails with status 1 and leaves x empty. read and echo are built into the
  // shell, so the empty environment without a PATH does no harm.
  spec.args = {"-c", "read -r x; echo \"rc=$? x=$x\""};
  RunResult r = childproc::Run(base::Context(), spec);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(text(r.stdoutData), "rc=1 x=\n");
}

TEST(Run, ExitStatusAndSignal) {
  Spec spec;
  spec.executable = script("printenv.sh");
  spec.env = {"EXIT_WITH=3"};
  RunResult r = childproc::Run(base::Context(), spec);
  ASSERT_TRUE(r.err);
  const auto* exit = base::As<ExitError>(r.err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exitCode(), 3);
  EXPECT_EQ(r.err.Text(), "exit status 3");

  spec.executable = "/bin/sh";
  // $$ is the shell's own pid, so the child itself dies by the signal instead of reporting a
  // status.
  spec.args = {"-c", "kill -TERM $$"};
  spec.env = {};
  r = childproc::Run(base::Context(), spec);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.err.Text(), "signal: terminated");
}

TEST(Run, StartFailures) {
  Spec spec;
  spec.executable = "/nonexistent/tool";
  RunResult r = childproc::Run(base::Context(), spec);
  EXPECT_FALSE(r.started);
  // The failed exec has to reach the parent as the original errno, not as a child that started and
  // then exited.
  EXPECT_EQ(base::ErrnoOf(r.err), ENOENT);
  EXPECT_EQ(r.err.Text(), "fork/exec /nonexistent/tool: no such file or directory");

  // Run does no search of its own: a bare name has to go through LookPath first.
  spec.executable = "sh";
  r = childproc::Run(base::Context(), spec);
  EXPECT_TRUE(base::Is(r.err, ErrRelativePath));

  spec.executable = "/bin/sh";
  // Child descriptors 0 to 2 are taken by the standard streams, so a mapping onto 1 is refused.
  spec.fds = {FdMapping{0, 1}};
  EXPECT_FALSE(childproc::Run(base::Context(), spec).started);
  // Two mappings onto the same child number would leave one of them overwritten.
  spec.fds = {FdMapping{0, 3}, FdMapping{1, 3}};
  EXPECT_FALSE(childproc::Run(base::Context(), spec).started);
  spec.fds = {};
  // The explicit length 3 keeps the zero byte inside the string. Arguments end at the first zero,
  // so the child would have seen only "a".
  spec.args = {std::string("a\0b", 3)};
  EXPECT_FALSE(childproc::Run(base::Context(), spec).started);
}

// The script prints its own pid and that of a helper it starts. Killing only the direct child
// would leave the helper running, so its end is checked separately.
TEST(Run, TimeoutKillsTheWholeGroup) {
  Spec spec;
  spec.executable = script("hang.sh");
  spec.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  RunResult r = childproc::Run(base::Context(), spec);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.Text();
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.contextEnded);
  EXPECT_EQ(r.signal, SIGKILL);
  std::istringstream ids(text(r.stdoutData));
  pid_t shell = 0, helper = 0;
  ids >> shell >> helper;
  // Guards the polling below, which needs a real pid from the captured output.
  ASSERT_GT(helper, 0);
  // A killed process does not vanish at once, so its end is polled for up to two seconds.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!processGone(helper) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(helper));
}

TEST(Run, CancellationKillsTheChild) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([c = cancel] {
    // Gives the child time to start, so that the cancellation meets a run in progress.
    std::this_thread::sleep_for(150ms);
    c();
  });
  Spec spec;
  spec.executable = script("hang.sh");
  auto start = std::chrono::steady_clock::now();
  RunResult r = childproc::Run(ctx, spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << r.err.Text();
  EXPECT_TRUE(r.contextEnded);
  // The caller's context ended the run, not the time-out of the spec, and the two must stay
  // distinguishable.
  EXPECT_FALSE(r.timedOut);

  // A context that has already ended starts nothing.
  r = childproc::Run(ctx, spec);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled));
}

// Floods one stream at a time and expects the error and flag of that stream.
TEST(Run, FloodingOutputIsCutAtItsLimit) {
  for (bool toStderr : {false, true}) {
    Spec spec;
    spec.executable = script("flood.sh");
    if (toStderr) spec.args = {"err"};
    spec.stdoutLimit = 100000;
    spec.stderrLimit = 5000;
    // Only a fallback: finishing within 5 seconds with timedOut false shows that the limit ended
    // the run.
    spec.timeout = 20s;
    auto start = std::chrono::steady_clock::now();
    RunResult r = childproc::Run(base::Context(), spec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(base::Is(r.err, toStderr ? ErrStderrLimit : ErrStdoutLimit)) << r.err.Text();
    EXPECT_EQ(toStderr ? r.stderrOverflow : r.stdoutOverflow, true);
    EXPECT_LE(r.stdoutData.size(), spec.stdoutLimit);
    EXPECT_LE(r.stderrData.size(), spec.stderrLimit);
    EXPECT_FALSE(r.timedOut);
  }
}

// The limit is the largest size accepted: ten bytes pass with a limit of 10 and fail with 9.
// printf adds no newline, which would have made eleven.
TEST(Run, OutputExactlyAtTheLimitIsAccepted) {
  Spec spec;
  spec.executable = "/bin/sh";
  spec.args = {"-c", "printf '%s' 0123456789"};
  spec.stdoutLimit = 10;
  RunResult r = childproc::Run(base::Context(), spec);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(text(r.stdoutData), "0123456789");
  spec.stdoutLimit = 9;
  r = childproc::Run(base::Context(), spec);
  EXPECT_TRUE(base::Is(r.err, ErrStdoutLimit));
  EXPECT_TRUE(r.stdoutOverflow);
}

}  // namespace
}  // namespace zelvane::childproc

namespace zelvane::childproc {
namespace {

// Accepts no bytes and fails on every call, so the first piece of output already ends the run.
class FailingWriter final : public base::Writer {
public:
  base::IOResult Write(base::ByteView) override { return {0, base::NewError("sink: disk full")}; }
};

TEST(Run, StreamsThroughReadersAndWriters) {
  // 3 MiB through standard input and back out to a sink: more than a pipe
  // holds, so both directions must flow at once.
  std::string input(3 * 1024 * 1024, 'z');
  // The first newline is at index 0, so the shell's read further down gets a complete, empty line
  // at once and can stop reading early.
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  base::BytesReader source(base::AsBytes(input));
  base::BytesWriter out;
  base::BytesWriter err;
  int started = 0;
  Spec spec;
  spec.executable = "/bin/cat";
  spec.stdinSource = &source;
  spec.stdoutSink = &out;
  spec.stderrSink = &err;
  spec.stdoutLimit = 10;  // limits bind captures only
  spec.onStarted = [&] { ++started; };
  RunResult r = childproc::Run(base::Context(), spec);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(out.bytes().size(), input.size());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), out.bytes().begin()));
  EXPECT_TRUE(r.stdoutData.empty());

  // A child that stops reading early ends the feed without harm.
  base::BytesReader again(base::AsBytes(input));
  // A new reader over the same input, because the first run has consumed the other one.
  spec.stdinSource = &again;
  spec.executable = "/bin/sh";
  spec.args = {"-c", "read -r x; echo done"};
  // Without a sink the output is captured again, and the limit of 10 applies; "done" and its
  // newline take 5 bytes.
  spec.stdoutSink = nullptr;
  r = childproc::Run(base::Context(), spec);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(text(r.stdoutData), "done\n");

  // A sink that fails ends the run with its error.
  FailingWriter failing;
  spec.stdinSource = nullptr;
  spec.executable = script("flood.sh");
  spec.args = {};
  spec.stdoutSink = &failing;
  spec.timeout = 20s;
  r = childproc::Run(base::Context(), spec);
  EXPECT_EQ(r.err.Text(), "sink: disk full");
  EXPECT_FALSE(r.timedOut);
}

}  // namespace
}  // namespace zelvane::childproc

namespace zelvane::childproc {
namespace {

// Works on the table in /proc/PID/limits. After the row's label the first word is the soft limit
// and the second the hard one. The result is empty when the row is missing.
std::string softOpenFiles(const std::string& limits) {
  std::istringstream in(limits);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("Max open files")) {
      std::istringstream words(l.substr(std::string("Max open files").size()));
      std::string soft;
      words >> soft;
      return soft;
    }
  }
  return {};
}

// The raised open-file limit is ours: a child, waited for or detached,
// starts with the soft limit found before the raise.
TEST(Spawn, ChildrenStartWithTheOpenFileLimitFoundAtStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test needs a hard limit clearly above the 256 it sets as soft limit, or the raise would
  // have no visible effect.
  if (saved.rlim_max <= 300) GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";
  rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  base::RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // Proves that the raise took effect in this process; otherwise a child showing 256 would prove
  // nothing.
  ASSERT_EQ(now.rlim_cur, saved.rlim_max);

  Spec spec;
  spec.executable = "/bin/cat";
  // /proc/self means the process that reads it, so cat prints its own limits.
  spec.args = {"/proc/self/limits"};
  RunResult r = childproc::Run(base::Context(), spec);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(softOpenFiles(text(r.stdoutData)), "256");

  DetachedSpec detached;
  detached.executable = "/bin/sleep";
  // Long enough for the child to be alive while its limits are read from outside.
  detached.args = {"30"};
  auto pid = Start(detached);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  std::ifstream limits("/proc/" + std::to_string(*pid) + "/limits");
  std::string all((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
  EXPECT_EQ(softOpenFiles(all), "256");
  ::kill(*pid, SIGKILL);
  // Start leaves the pid to its caller, so the killed child has to be reaped here or it would
  // remain a zombie.
  int status = 0;
  ::waitpid(*pid, &status, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace zelvane::childproc
