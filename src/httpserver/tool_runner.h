// Runs a command-line tool (curl, openssl) for tests: its standard input
// fed from a string, standard output and error gathered together, every
// wait bounded. Used only on loopback servers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace zelvane::httpserver::testing {

struct ToolResult {
  bool started = false;
  int exitCode = -1;  // -1 when killed or not started
  std::string output;
};

// One piece of input, written once the output holds the previous step's
// text (for a tool that takes one command per read).
struct ToolStep {
  std::string input;
  std::string waitFor;  // then the next step; "" for none
};

// Writes each step's input, waiting after it until the output holds its
// waitFor, and keeps the tool's input open until the last one appeared so a
// tool that ends at the end of its input does not cut its own exchange
// short; then closes it and reads to the end.
inline ToolResult RunToolSteps(const std::vector<std::string>& argv, std::vector<ToolStep> steps,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  ToolResult r;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return r;
  }
  r.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  std::size_t step = 0;
  bool inputOpen = true;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  if (steps.empty()) steps.push_back({});
  for (;;) {
    const std::string& input = steps[step].input;
    const std::string& waitFor = steps[step].waitFor;
    if (inputOpen && written == input.size() && (waitFor.empty() || r.output.find(waitFor) != std::string::npos)) {
      if (step + 1 < steps.size()) {
        ++step;
        written = 0;
        continue;
      }
      ::close(in[1]);
      inputOpen = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{out[0], POLLIN, 0}, {inputOpen && written < input.size() ? in[1] : -1, POLLOUT, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0) continue;
    if (p[1].revents & (POLLOUT | POLLERR)) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (inputOpen) ::close(in[1]);
  ::close(out[0]);
  // Its output ended: the tool is exiting. Past the limit it is killed.
  int status = 0;
  pid_t done = 0;
  const auto exitBy = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < exitBy) {
    ::poll(nullptr, 0, 10);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return r;
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& waitFor = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return RunToolSteps(argv, {{input, waitFor}}, limit);
}

}  // namespace zelvane::httpserver::testing
