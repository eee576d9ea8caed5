// Test programs double as the service a fake systemd runs: started with
// "--fake-service <how> [arg]" the program acts before gtest sees its
// arguments. "exit N" ends at once with N; "env FILE args..." writes its
// environment and arguments to FILE, then runs as "wait"; "wait" reports
// READY=1 and waits for a signal; "ready-exit N" reports ready and ends
// with N; "ignore-term" is "wait" with SIGTERM ignored.
#pragma once

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zelvane::platform::testing {

inline bool runFakeServiceChildIfAsked() {
  std::ifstream in("/proc/self/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (args.size() < 3 || args[1] != "--fake-service") return false;
  const std::string how = args[2];
  if (how == "exit") std::_Exit(std::atoi(args.at(3).c_str()));
  if (how == "env") {
    std::ofstream out(args.at(3));
    for (char** e = environ; *e; ++e) out << *e << "\n";
    out << "ARGS";
    for (std::size_t i = 4; i < args.size(); ++i) out << "|" << args[i];
    out << "\n";
  }
  // SIGTERM is ignored before READY: a stop that follows the start at once
  // must meet a service that already ignores it.
  if (how == "ignore-term") signal(SIGTERM, SIG_IGN);
  sd_notify(0, "READY=1");
  if (how == "ready-exit") std::_Exit(std::atoi(args.at(3).c_str()));
  while (true) pause();
}

inline std::string selfExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace zelvane::platform::testing
