// The launched player's child process: one reaping wait whose result all
// callers share, and a stop that kills the child's group only while the
// child is unreaped, so its pid can never belong to another process then.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/format.h"
#include "childproc/childproc.h"
#include "provider/provider.h"

namespace zelvane::provider {

ownedProcess::~ownedProcess() {
  // A waiter left by a Stop whose context ended first: the child has been
  // killed, so it ends soon.
  if (waiter_.joinable()) waiter_.join();
}

base::Status ownedProcess::Wait() {
  if (pid_ <= 0) return ErrSecureProviderExecutableInvalid;
  std::call_once(once_, [this] {
    // Waits without reaping, then reaps under mu_: Stop checks reaped_
    // under the same lock before it signals.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    base::MutexLock held(mu_);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    if (got != pid_) {
      waitErr_ = base::SyscallErr("waitpid", errno);
    } else if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0) waitErr_ = base::Error(std::make_shared<childproc::ExitError>(WEXITSTATUS(status), 0));
    } else if (WIFSIGNALED(status)) {
      waitErr_ = base::Error(std::make_shared<childproc::ExitError>(-1, WTERMSIG(status)));
    }
  });
  base::MutexLock held(mu_);
  return waitErr_ ? base::Status(waitErr_) : base::Ok();
}

base::Status ownedProcess::Stop(const base::Context& ctx) {
  if (pid_ <= 0) return base::Ok();
  base::Error killErr;
  {
    base::MutexLock held(mu_);
    if (!reaped_ && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) killErr = base::SyscallErr("kill", errno);
  }
  {
    base::MutexLock held(mu_);
    if (!waiter_.joinable()) {
      waiter_ = std::jthread([this] {
        (void)Wait();
        waited_.store(true);
      });
    }
  }
  // An ended context answers at once; the kill has been attempted and the
  // waiter reaps the child when it goes.
  if (base::Error e = ctx.Err(); e && !waited_.load()) return e;
  while (!waited_.load()) {
    if (ctx.WaitFor(std::chrono::milliseconds(10))) {
      if (!waited_.load()) return ctx.Err();
    }
  }
  if (killErr) return base::Errorf("secure playback provider stop failed: %w", killErr);
  return base::Ok();
}

}  // namespace zelvane::provider
