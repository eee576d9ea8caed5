// nginx as the reference server a bench compares itself against: a private
// configuration under the bench's scratch folder, started in the foreground
// with no inherited environment, and stopped on every way out (a bench that
// gives up calls StopNginx before it exits).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::benchsupport {

struct NginxSite {
  std::filesystem::path home;  // the configuration, logs and temp folders go here
  std::filesystem::path root;  // the folder served
  std::uint16_t port = 0;      // on 127.0.0.1
  // Lines inside the server block after its root, e.g. the TLS settings.
  std::string serverLines;
  // Added to the listen directive, e.g. " ssl".
  std::string listenSuffix;
  long long keepaliveRequests = 100000;
  bool tcpNopush = false;
};

inline std::atomic<pid_t>& nginxRunning() {
  static std::atomic<pid_t> pid{-1};
  return pid;
}

inline void StopNginx() {
  if (const pid_t pid = nginxRunning().exchange(-1); pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

// The nginx program to run (ZELVANE_BENCH_NGINX, else /usr/sbin/nginx), or
// empty when it is not there.
inline std::string NginxProgram() {
  const char* env = std::getenv("ZELVANE_BENCH_NGINX");
  std::string exe = env ? env : "/usr/sbin/nginx";
  return ::access(exe.c_str(), X_OK) == 0 ? exe : std::string{};
}

// Writes the site's configuration, starts nginx and waits up to five seconds
// until `answers` says it serves. Returns why it could not, or empty.
inline std::string StartNginx(const std::string& exe, const NginxSite& site, const std::function<bool()>& answers) {
  namespace fs = std::filesystem;
  const fs::path logs = site.home / "logs", temp = site.home / "temp", conf = site.home / "nginx.conf";
  fs::create_directories(logs);
  fs::create_directories(temp);
  {
    std::ofstream c(conf);
    c << "daemon off;\nworker_processes " << std::max(1u, std::thread::hardware_concurrency()) << ";\n"
      << "pid " << (site.home / "nginx.pid").string() << ";\nerror_log " << (logs / "error.log").string()
      << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
      << (site.tcpNopush ? "  tcp_nopush on;\n" : "") << "  keepalive_requests " << site.keepaliveRequests << ";\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c << "  " << t << "_temp_path " << (temp / t).string() << ";\n";
    }
    c << "  server {\n    listen 127.0.0.1:" << site.port << site.listenSuffix << ";\n    root " << site.root.string()
      << ";\n"
      << site.serverLines << "  }\n}\n";
    if (!c) return "cannot write " + conf.string();
  }
  std::vector<std::string> args{exe, "-p", site.home.string() + "/", "-c", conf.string(), "-e",
                                (logs / "error.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "nginx does not start";
  nginxRunning() = pid;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (answers()) return {};
  }
  StopNginx();
  return "nginx does not answer";
}

}  // namespace zelvane::benchsupport
