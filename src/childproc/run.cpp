#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "childproc/childproc.h"
#include "childproc/spawn_child.h"
#include "childproc/spawn_vectors.h"

namespace zelvane::childproc {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait loop looks at the context (and, without a process
// descriptor, at the child's state) when nothing else wakes it.
constexpr int kTickMs = 10;
constexpr int kTickWithPidfdMs = 50;

// A descriptor that becomes readable when the child exits (Linux 5.3 and
// later); invalid where the kernel lacks it, and the loop then polls.
base::Fd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return base::Fd();
#endif
}
// How long the output pipes may stay open after the child has exited and
// its group was killed (a descendant that left the group may hold them).
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

std::string exitText(int exitCode, int sig) {
  if (sig != 0) return "signal: " + signalName(sig);
  return "exit status " + std::to_string(exitCode);
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// One captured stream: bytes up to a limit; a piece that would carry it past
// the limit is refused whole, and the refusal is sticky.
struct Capture {
  base::Fd fd;
  base::Bytes* data;
  std::size_t limit;
  bool* overflow;
  base::Writer* sink;
  bool open = true;
};

// How much of the child's standard input is read and written at once, and
// the pipe's room asked for: a child that reads a large input in small
// pieces then finds the next ones waiting, instead of waking this thread
// for every piece of a 64 KiB pipe.
constexpr std::size_t kStdinPiece = 1 << 20;

// Feeds the child's standard input from a reader. SIGPIPE is blocked on
// this thread, so a child that stops reading gives EPIPE here instead of
// ending our process; the pending signal is consumed. What passed through
// the buffer (a decrypted file, say) is wiped on the way out.
base::Error feedStdin(base::Reader& source, base::Fd pipe) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  base::Bytes buf(kStdinPiece);
  struct wipeOnReturn {
    base::Bytes& b;
    ~wipeOnReturn() { base::Wipe(b); }
  } wiping{buf};
  base::Error result;
  for (;;) {
    base::IOResult r = source.Read(buf);
    std::size_t done = 0;
    bool broken = false;
    while (done < r.n) {
      ssize_t n = ::write(pipe.get(), buf.data() + done, r.n - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno == EPIPE) {
          const timespec zero{0, 0};
          sigtimedwait(&pipeSet, nullptr, &zero);
        } else {
          result = base::SyscallErr("write", errno);
        }
        broken = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (broken) break;
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) result = r.err;
      break;
    }
  }
  return result;
}

// A run refused before anything starts: descriptor targets must
// be distinct and above the standard three, and no text may hold a NUL.
// Gives the highest target number through highestTarget.
base::Error checkRequest(const Spec& spec, int& highestTarget) {
  std::set<int> targets;
  for (const FdMapping& m : spec.fds) {
    if (m.parentFd < 0 || m.childFd < 3 || !targets.insert(m.childFd).second) {
      return base::NewError("childproc: invalid descriptor mapping");
    }
    highestTarget = std::max(highestTarget, m.childFd);
  }
  if (hasNul(spec.executable) || std::any_of(spec.args.begin(), spec.args.end(), hasNul) ||
      std::any_of(spec.env.begin(), spec.env.end(), hasNul)) {
    return base::NewError("childproc: argument contains a NUL byte");
  }
  return {};
}

// The child's own process group with default signals and an empty mask,
// and its descriptors: stdin (a pipe or /dev/null), stdout, stderr and the
// mapped ones, from the copies lifted above floor (stdout, stderr, stdin,
// then the mappings in order). Everything else, even a descriptor some
// library opened without close-on-exec, is closed.
ChildSetup prepareSpawn(const Spec& spec, const std::vector<base::Fd>& lifted, int floor) {
  ChildSetup setup;
  if (lifted[2].valid()) setup.copies.push_back({lifted[2].get(), 0});
  setup.copies.push_back({lifted[0].get(), 1});
  setup.copies.push_back({lifted[1].get(), 2});
  for (std::size_t i = 0; i < spec.fds.size(); ++i) setup.copies.push_back({lifted[i + 3].get(), spec.fds[i].childFd});
  setup.closeFrom = floor;
  return setup;
}

// Reads what a ready stream holds into its sink or its capture. A bounded
// number of reads per wake-up, so a child that keeps its pipe full still
// lets the run's loop check the context and the time-out. True when the
// child's group must be killed: the sink failed or the capture overflowed.
bool readReady(Capture& c, std::array<std::uint8_t, 64 * 1024>& chunk, base::Error& sinkErr) {
  bool kill = false;
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t got = ::read(c.fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.open = false;
      break;
    }
    if (got == 0) {
      c.open = false;
      break;
    }
    auto size = static_cast<std::size_t>(got);
    if (c.sink != nullptr) {
      if (!sinkErr) {
        base::IOResult w = base::WriteAll(*c.sink, base::ByteView(chunk.data(), size));
        if (w.err) {
          sinkErr = w.err;
          kill = true;
        }
      }
    } else if (!*c.overflow) {
      if (c.data->size() + size > c.limit) {
        *c.overflow = true;
        kill = true;
      } else {
        c.data->insert(c.data->end(), chunk.begin(), chunk.begin() + got);
      }
    }
  }
  return kill;
}

// The run's one error, first cause first: a capture limit, the sink, the
// context, the exit, then the feeding of stdin.
base::Error runError(const RunResult& r, const base::Error& sinkErr, const base::Error& ctxErr,
                     const base::Error& stdinErr) {
  if (r.stdoutOverflow) return ErrStdoutLimit;
  if (r.stderrOverflow) return ErrStderrLimit;
  if (sinkErr) return sinkErr;
  if (ctxErr) return ctxErr;
  if (r.exitCode != 0 || r.signal != 0) return base::MakeError<ExitError>(r.exitCode, r.signal);
  return stdinErr;
}

}  // namespace

ExitError::ExitError(int exitCode, int signal)
    : ErrorImpl(exitText(exitCode, signal)), exitCode_(exitCode), signal_(signal) {}

RunResult Run(const base::Context& ctx, const Spec& spec) {
  RunResult r;
  if (spec.executable.empty() || spec.executable[0] != '/') {
    r.err = ErrRelativePath;
    return r;
  }
  int highestTarget = 2;
  if (base::Error e = checkRequest(spec, highestTarget)) {
    r.err = e;
    return r;
  }

  base::Context runCtx = ctx;
  base::CancelFunc cancelRun;
  if (spec.timeout > Clock::duration::zero()) {
    auto derived = base::WithTimeout(ctx, spec.timeout);
    runCtx = derived.first;
    cancelRun = derived.second;
  }
  struct CancelGuard {
    base::CancelFunc& f;
    ~CancelGuard() {
      if (f) f();
    }
  } cancelGuard{cancelRun};

  if (base::Error e = runCtx.Err()) {
    r.contextEnded = true;
    r.timedOut = base::Is(e, base::ErrDeadlineExceeded) && !ctx.Err();
    r.err = e;
    return r;
  }

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.err = base::SyscallErr("pipe2", errno);
    return r;
  }
  base::Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = base::SyscallErr("pipe2", errno);
    return r;
  }
  base::Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  base::Fd inRead, inWrite;
  if (spec.stdinSource != nullptr) {
    int inPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      r.err = base::SyscallErr("pipe2", errno);
      return r;
    }
    inRead.reset(inPipe[0]);
    inWrite.reset(inPipe[1]);
    // A larger pipe is only a speed-up: refused (over the user's pipe
    // allowance, say), the default one serves.
    (void)::fcntl(inWrite.get(), F_SETPIPE_SZ, static_cast<int>(kStdinPiece));
  }

  // Every descriptor the child receives is first copied above the highest
  // target number, so no dup2 of the file actions can overwrite a source
  // that a later action still needs; the copies stay close-on-exec and are
  // closed in the child after the dup2s.
  const int floor = highestTarget + 1;
  auto lift = [&](int fd) { return base::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, floor)); };
  std::vector<base::Fd> lifted;
  lifted.push_back(lift(outWrite.get()));
  lifted.push_back(lift(errWrite.get()));
  lifted.push_back(inRead.valid() ? lift(inRead.get()) : base::Fd());
  for (const FdMapping& m : spec.fds) lifted.push_back(lift(m.parentFd));
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    if (!lifted[i].valid() && !(i == 2 && !inRead.valid())) {
      r.err = base::SyscallErr("fcntl", errno);
      return r;
    }
  }
  outWrite.reset();
  errWrite.reset();
  inRead.reset();

  const ChildSetup setup = prepareSpawn(spec, lifted, floor);
  spawnVectors vectors(spec.executable, spec.args, spec.env);
  pid_t pid = -1;
  const int rc = spawnChild(pid, spec.executable.c_str(), setup, vectors.argv.data(), vectors.envp.data());
  lifted.clear();
  if (rc != 0) {
    r.err = base::PathErr("fork/exec", spec.executable, rc);
    return r;
  }
  r.started = true;
  if (spec.onStarted) spec.onStarted();

  base::Error stdinErr;
  std::jthread feeder;
  if (spec.stdinSource != nullptr) {
    feeder = std::jthread([&stdinErr, source = spec.stdinSource, fd = std::move(inWrite)]() mutable {
      stdinErr = feedStdin(*source, std::move(fd));
    });
  }

  std::array<Capture, 2> caps{
      Capture{std::move(outRead), &r.stdoutData, spec.stdoutLimit, &r.stdoutOverflow, spec.stdoutSink},
      Capture{std::move(errRead), &r.stderrData, spec.stderrLimit, &r.stderrOverflow, spec.stderrSink}};
  base::Error sinkErr;
  for (Capture& c : caps) {
    int fl = ::fcntl(c.fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(c.fd.get(), F_SETFL, fl | O_NONBLOCK);
  }

  base::Fd pidfd = openPidfd(pid);
  const int tick = pidfd.valid() ? kTickWithPidfdMs : kTickMs;
  bool killed = false;
  auto killGroup = [&] {
    if (!killed) {
      // The leader is not reaped yet (a zombie at worst), so its id still
      // names our group and cannot have been reused.
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  };

  base::Error ctxErr;
  bool exited = false;
  Clock::time_point drainUntil{};
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    if (!exited && !ctxErr) {
      if (base::Error e = runCtx.Err()) {
        ctxErr = e;
        r.contextEnded = true;
        r.timedOut = base::Is(e, base::ErrDeadlineExceeded) && !ctx.Err();
        killGroup();
      }
    }
    if (!exited) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        exited = true;
        killGroup();
        drainUntil = Clock::now() + kDrainAfterExit;
      }
    }
    if (exited && !caps[0].open && !caps[1].open) break;
    if (exited && Clock::now() >= drainUntil) break;

    std::array<pollfd, 3> pfds{};
    std::array<Capture*, 3> which{};
    nfds_t n = 0;
    if (pidfd.valid() && !exited) {
      pfds[n] = pollfd{pidfd.get(), POLLIN, 0};
      which[n] = nullptr;
      ++n;
    }
    for (Capture& c : caps) {
      if (!c.open) continue;
      pfds[n] = pollfd{c.fd.get(), POLLIN, 0};
      which[n] = &c;
      ++n;
    }
    int pr = ::poll(pfds.data(), n, tick);
    if (pr < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on: end the run.
      killGroup();
      for (Capture& c : caps) c.open = false;
      continue;
    }
    for (nfds_t i = 0; pr > 0 && i < n; ++i) {
      if (pfds[i].revents == 0 || which[i] == nullptr) continue;
      if (readReady(*which[i], chunk, sinkErr)) killGroup();
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child and its group are gone, so the feeder's writes fail at once
  // unless it is still in its reader.
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }

  r.err = runError(r, sinkErr, ctxErr, stdinErr);
  return r;
}

}  // namespace zelvane::childproc
