// One "status" exchange over the control socket (connect, peer checks,
// request, half-close, the service's answer) beside a bare Unix-socket
// exchange of the same bytes: connect, write, half-close, read the same
// answer to its end. Both servers answer on a thread per connection. The
// ratio is printed at the end; the goal is at most 2.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostservice/control.h"
#include "hostservice/places.h"

namespace {

using namespace zelvane;
using namespace zelvane::hostservice;

std::string folder;

hostservice::Status runningStatus() {
  hostservice::Status s = defaultStatus();
  s.Installation = "INSTALLED_RUNNING";
  s.ServiceRunning = true;
  s.Library = "UNLOCKED";
  return s;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  return a;
}

void BM_ControlStatus(benchmark::State& state) {
  auto peers = pipeSecurityDescriptor(std::to_string(::geteuid()));
  const std::string path = pipeName(std::to_string(::geteuid()));
  auto server = ControlServer::Listen(
      path, *peers, [](ControlRequest&) { return CallResult{runningStatus(), {}}; }, [] { return runningStatus(); });
  if (!server.ok()) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  ControlRequest r;
  r.Operation = "status";
  for (auto _ : state) {
    CallResult got = callControl({}, path, r);
    if (got.err) state.SkipWithError(got.err.Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}

// The same bytes over a plain socket: a server that reads to the end and
// writes the encoded answer, a client that writes the encoded request.
void BM_BareUnixSocketEcho(benchmark::State& state) {
  ControlRequest r;
  r.Operation = "status";
  base::SecretBuffer req = encodeControlRequest(r);
  ControlResponse resp;
  resp.Status = runningStatus();
  const std::string answer = *encodeControlResponse(resp);
  const std::string path = folder + "/echo.sock";
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = addressOf(path);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 64);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    std::vector<std::thread> handlers;
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The client waits for each answer, so the handlers before this one
      // have ended: joined here, as the control server reaps its own.
      for (auto& h : handlers) h.join();
      handlers.clear();
      handlers.emplace_back([c, &answer] {
        char buf[16384];
        std::string in;
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      });
    }
    for (auto& h : handlers) h.join();
  });
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect");
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
  stop = true;
  acceptor.join();
  ::close(lfd);
}

// The round trip's own work beside the socket's: the answer encoded (the
// service) and decoded (the client), no socket.
void BM_StatusAnswerCodec(benchmark::State& state) {
  ControlResponse resp;
  resp.Status = runningStatus();
  for (auto _ : state) {
    auto text = encodeControlResponse(resp);
    auto back = decodeControlResponse(*text);
    benchmark::DoNotOptimize(back);
  }
  state.counters["bytes"] = static_cast<double>(encodeControlResponse(resp)->size());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = times_.find("BM_ControlStatus/real_time");
    auto b = times_.find("BM_BareUnixSocketEcho/real_time");
    if (a != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("\nstatus round trip / bare echo of the same bytes: %.3f (goal: at most 2)\n", a->second / b->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_ControlStatus)->UseRealTime();
BENCHMARK(BM_BareUnixSocketEcho)->UseRealTime();
BENCHMARK(BM_StatusAnswerCodec);

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zelvane-host-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  folder = tmpl;
  HostPlaces p;
  p.runtimeDir = folder;
  p.serviceUID = ::geteuid();
  SetPlacesForTesting(p);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
