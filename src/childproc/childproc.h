// Child processes started the one safe way: posix_spawn of an absolute
// executable with an argument vector (never a shell), in a process group of
// its own, stdin on /dev/null, default signal dispositions and an empty
// signal mask, a caller-built environment, descriptors handed over only by
// spawn file actions, bounded capture of standard output and error, and a
// time-out and cancellation that kill the whole group.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::childproc {

// No executable of that name on the search path (or the given absolute path
// is not an executable regular file).
inline const base::Error ErrNotFound = base::NewError("childproc: executable file not found");
// A relative executable path: children are only started from absolute ones.
inline const base::Error ErrRelativePath = base::NewError("childproc: executable path is not absolute");
// Standard output or error went past its limit; the group was killed.
inline const base::Error ErrStdoutLimit = base::NewError("childproc: standard output over its limit");
inline const base::Error ErrStderrLimit = base::NewError("childproc: standard error over its limit");

// The child ended with a non-zero status or by a signal. The text is the one
// the system prints: "exit status N" or "signal: NAME".
class ExitError final : public base::ErrorImpl {
public:
  ExitError(int exitCode, int signal);
  int exitCode() const { return exitCode_; }  // -1 when ended by a signal
  int signal() const { return signal_; }      // 0 when it exited

private:
  int exitCode_;
  int signal_;
};

// Finds an executable: a name with a "/" must be absolute and is checked as
// it stands; a bare name is searched for in the PATH value given (the
// process's own PATH when null), skipping empty and relative entries, so the
// working folder is never searched. Returns an absolute, clean path.
base::Result<std::string> LookPath(std::string_view name, const char* pathValue = nullptr);

// The environment a tool runs with: "PATH=" the folder that holds the
// executable, then TMPDIR and HOME with the process's own values when they
// are set and non-empty. Nothing else of ours reaches the child.
std::vector<std::string> MinimalEnvironment(std::string_view executable);

// A descriptor of ours that the child receives as childFd (3 or above).
struct FdMapping {
  int parentFd = -1;
  int childFd = -1;
};

struct Spec {
  std::string executable;         // absolute path
  std::vector<std::string> args;  // argv[1...]; argv[0] is the executable
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  // Captured output is held up to these limits; a piece that would carry a
  // capture past its limit is refused whole and ends the run.
  std::size_t stdoutLimit = 1 << 20;
  std::size_t stderrLimit = 64 << 10;
  // When set, the stream is forwarded to the writer as it arrives instead
  // of being captured (no limit then); a failed write ends the run. The
  // writer is called on the thread that runs the child.
  base::Writer* stdoutSink = nullptr;
  base::Writer* stderrSink = nullptr;
  // When set, the child's standard input is fed from this reader on a task
  // of the run (else it is /dev/null). The reader must not block without
  // bound: the run waits for it before it returns.
  base::Reader* stdinSource = nullptr;
  // Called once, right after the child has started.
  std::function<void()> onStarted;
  // Limit for the whole run; zero leaves only the context's own deadline.
  std::chrono::steady_clock::duration timeout{0};
  std::vector<FdMapping> fds;
};

// What a run produced. err is null only for an exit status of 0 with all
// input and output handled; otherwise, in this order: the start failure,
// ErrStdoutLimit or ErrStderrLimit, a sink's write error, the error of the
// context that ended the run (base::ErrCanceled or base::ErrDeadlineExceeded),
// an ExitError, or the standard-input reader's error. The captured output is
// kept in every case, up to its limit.
struct RunResult {
  base::Bytes stdoutData;
  base::Bytes stderrData;
  bool stdoutOverflow = false;
  bool stderrOverflow = false;
  bool started = false;
  // The run was ended by its context (or its own time-out).
  bool contextEnded = false;
  // The time-out given with the run ran out (rather than the caller's context).
  bool timedOut = false;
  int exitCode = -1;
  int signal = 0;
  base::Error err;
};

// A child started without waiting: standard input, output and error on
// /dev/null, its own process group, default signals and an empty mask, the
// environment given and nothing else of ours. It is not tied to any
// context; the caller owns its pid and must reap it.
struct DetachedSpec {
  std::string executable;         // absolute path
  std::vector<std::string> args;  // argv[1...]; argv[0] is the executable
  std::vector<std::string> env;   // the child's whole environment
  // A session of its own (setsid) in place of only a process group, so a
  // player outlives the terminal or session leader that started us.
  bool newSession = false;
};
base::Result<pid_t> Start(const DetachedSpec& spec);

// Starts the child and waits for it, capturing its output. The whole process
// group is killed when the context ends, the time-out passes, an output limit
// is passed or the child itself exits (so nothing it left behind lingers).
RunResult Run(const base::Context& ctx, const Spec& spec);

}  // namespace zelvane::childproc
