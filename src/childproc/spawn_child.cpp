#include "childproc/spawn_child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.h"

namespace zelvane::childproc {
namespace {

// What the child reads: prepared whole in the parent, so the child only
// makes system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const ChildSetup* setup;
  bool setLimit;
  rlimit limit;
  // The child's failure, seen by the parent once the clone returns (the
  // memory is shared until the exec).
  volatile int err;
  // Where a forked child (no shared memory) writes its failure instead.
  int errFd;
};

// The kernel's own sigaction layout, so that no library wrapper (nor a
// sanitizer's interceptor) runs in the child.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

#define ZELVANE_CHILD_NOSAN __attribute__((no_sanitize("address", "thread", "undefined")))

ZELVANE_CHILD_NOSAN long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(n, a, b, c, d);
}

[[noreturn]] ZELVANE_CHILD_NOSAN void childFail(ChildPlan* plan) {
  const int e = errno != 0 ? errno : EINVAL;
  plan->err = e;
  if (plan->errFd >= 0) (void)::syscall(SYS_write, plan->errFd, &e, sizeof e);
  for (;;) ::syscall(SYS_exit_group, 127);
}

ZELVANE_CHILD_NOSAN int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const ChildSetup& s = *plan->setup;
  // Every handler back to its default while all signals are still blocked
  // (a handler of ours must never run here), then nothing blocked.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(unsigned long));
  }
  if (s.newSession) {
    if (sys(SYS_setsid) < 0) childFail(plan);
  } else if (sys(SYS_setpgid, 0, 0) < 0) {
    childFail(plan);
  }
  bool given[3] = {false, false, false};
  for (const ChildSetup::Copy& c : s.copies) {
    if (c.from == c.to) {
      // dup3 refuses equal numbers; the descriptor only loses close-on-exec.
      if (sys(SYS_fcntl, c.to, F_SETFD, 0) < 0) childFail(plan);
    } else if (sys(SYS_dup3, c.from, c.to, 0) < 0) {
      childFail(plan);
    }
    if (c.to >= 0 && c.to < 3) given[c.to] = true;
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (given[fd]) continue;
    const long null = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) childFail(plan);
    if (null != fd) {
      if (sys(SYS_dup3, null, fd, 0) < 0) childFail(plan);
      (void)sys(SYS_close, null);
    }
  }
  // Closed at the exec, so that a failure up to it still has its way out.
  if (sys(SYS_close_range, s.closeFrom, ~0U, CLOSE_RANGE_CLOEXEC) < 0 &&
      sys(SYS_close_range, s.closeFrom, ~0U, 0) < 0 && errno != ENOSYS) {
    childFail(plan);
  }
  if (plan->setLimit && sys(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&plan->limit), 0) < 0) {
    childFail(plan);
  }
  sigset_t none;
  std::memset(&none, 0, sizeof none);
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof(unsigned long));
  (void)sys(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
            reinterpret_cast<long>(plan->envp));
  childFail(plan);
}

// ThreadSanitizer takes over clone() as a fork and cannot follow a child
// that shares its memory: under it the child is a plain fork, which reports
// its failure through a pipe closed at the exec.
#if defined(__SANITIZE_THREAD__)
#define ZELVANE_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVANE_SPAWN_BY_FORK 1
#endif
#endif
#ifndef ZELVANE_SPAWN_BY_FORK
#define ZELVANE_SPAWN_BY_FORK 0
#endif

[[maybe_unused]] int spawnByFork(pid_t& pid, ChildPlan& plan) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    plan.errFd = pipeFds[1];
    childMain(&plan);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipeFds[1]);
  if (child < 0) {
    ::close(pipeFds[0]);
    return forkErr;
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(pipeFds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipeFds[0]);
  if (got == static_cast<ssize_t>(sizeof err) && err != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  pid = child;
  return 0;
}

}  // namespace

int spawnChild(pid_t& pid, const char* path, const ChildSetup& setup, char* const argv[], char* const envp[]) {
  pid = 0;
  ChildPlan plan{path, argv, envp, &setup, false, {}, 0, -1};
  if (auto found = base::OriginalOpenFileLimit()) {
    plan.setLimit = true;
    plan.limit = *found;
  }
#if ZELVANE_SPAWN_BY_FORK
  return spawnByFork(pid, plan);
#endif
  // The child's stack: its own pages, given back once the exec is done.
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // Every signal blocked here until the child has its own handlers: with
  // the memory shared, a handler of ours must not run in the child.
  sigset_t all, old;
  std::memset(&all, 0xff, sizeof all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof(unsigned long));
  const pid_t child = ::clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof(unsigned long));
  ::munmap(stack, kStack);
  if (child < 0) return cloneErr;
  if (plan.err != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return plan.err;
  }
  pid = child;
  return 0;
}

}  // namespace zelvane::childproc
