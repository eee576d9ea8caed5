// A stand-in for the external player, for tests: the test binary runs as it
// when it is started under the name "vlc" (a link to it named so). What it
// does is read from "fake-vlc.txt" in its HOME, since the player gets no
// environment of ours to carry a switch:
//   record            writes its arguments and environment, one per line,
//                     to fake-vlc.args and fake-vlc.env; exits 0
//   sleep             sleeps two minutes
//   exit N            exits with status N
//   fetch PIECES N    reads its stream URL (the last argument) whole, in
//                     PIECES range requests, then exits with status N
// A test binary opts in with one line at namespace scope:
//   static const bool fakePlayer = zelvane::provider::testing::runFakePlayerIfAsked();
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/test_client.h"

extern char** environ;

namespace zelvane::provider::testing {

// One GET with a Range header; the body's length, or -1.
inline long fakeFetch(std::uint16_t port, const std::string& path, const std::string& range) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nRange: bytes=" + range + "\r\nConnection: close\r\n\r\n";
  httpserver::testing::Response r = httpserver::testing::Fetch(port, request);
  return r.status == 0 ? -1 : static_cast<long>(r.body.size());
}

inline int fakePlayerMain(const std::vector<std::string>& args) {
  const char* home = std::getenv("HOME");
  const std::string dir = home ? home : "/nonexistent";
  std::ifstream in(dir + "/fake-vlc.txt");
  std::string mode;
  in >> mode;
  if (mode == "record") {
    std::ofstream a(dir + "/fake-vlc.args");
    for (std::size_t i = 1; i < args.size(); ++i) a << args[i] << "\n";
    std::ofstream e(dir + "/fake-vlc.env");
    for (char** v = environ; *v != nullptr; ++v) e << *v << "\n";
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  if (mode == "exit") {
    int status = 0;
    in >> status;
    return status;
  }
  if (mode == "fetch" && !args.empty()) {
    int pieces = 1;
    int status = 0;
    in >> pieces >> status;
    const std::string& url = args.back();
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return 90;
    const std::size_t slash = url.find('/', prefix.size());
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    const std::string path = url.substr(slash);
    long first = 0;
    if (pieces >= 2) {
      first = fakeFetch(port, path, "0-999");
      if (first < 0) return 91;
    }
    if (fakeFetch(port, path, std::to_string(first) + "-") < 0) return 92;
    return status;
  }
  return 99;
}

// Runs the stand-in and exits when this process was started as "vlc".
inline bool runFakePlayerIfAsked() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::stringstream parts(all);
  for (std::string part; std::getline(parts, part, '\0');) args.push_back(part);
  if (args.empty()) return false;
  const std::string& self = args.front();
  const std::string base = self.substr(self.find_last_of('/') + 1);
  if (base != "vlc") return false;
  std::_Exit(fakePlayerMain(args));
}

}  // namespace zelvane::provider::testing
