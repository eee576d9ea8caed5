// Crash tests kill at a point the child reports, never on a clock: the
// child says when it has passed that point, and the parent kills it then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelvane::library {

// The descriptor a child of runTestChildKilledAt reports on.
inline constexpr int kTestReportFD = 3;
inline constexpr const char* kTestReportEnv = "ZELVANE_TEST_REPORT_FD";

// In a crash test's child: tells the parent that the child has passed the
// point it reports (a record written whole, say). Nothing when the child
// was not started by runTestChildKilledAt.
inline void reportTestPoint() {
  static const bool reporting = std::getenv(kTestReportEnv) != nullptr;
  if (!reporting) return;
  const char one = '.';
  while (::write(kTestReportFD, &one, 1) < 0 && errno == EINTR) {
  }
}

// Crash tests kill at a point the child reports, never on a clock: runs
// one test of this binary as runTestChild does, waits until the child has
// reported `points` times (reportTestPoint) and kills it with SIGKILL right
// then, while it goes on past that point. The wait status; -1 when the
// child could not start, or did not report that often within the time-out
// (a bound on a fault, not the kill's clock; it is killed then as well).
inline int runTestChildKilledAt(const std::string& testName, const std::vector<std::string>& env, int points,
                                std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string path = self ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  std::vector<std::string> envs = env;
  envs.push_back(std::string(kTestReportEnv) + "=" + std::to_string(kTestReportFD));
  if (const char* tmp = std::getenv("TMPDIR")) envs.push_back(std::string("TMPDIR=") + tmp);
  std::vector<char*> argv{path.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto the report descriptor clears its close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kTestReportFD);
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int seen = 0;
  bool reached = false;
  while (!reached) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child ended (or closed the descriptor) first
    seen += static_cast<int>(n);
    reached = seen >= points;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  return reached ? status : -1;
}

}  // namespace zelvane::library
