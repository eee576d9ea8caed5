// The loopback media server beside nginx in one run, on loopback, with the
// same client for both: sequential whole-file GETs (the servers in turn), and parallel 1 MiB
// ranges sent 64 at a time over kept-alive connections. Ours serves a
// protected container through the decrypting reader (and the plaintext, for
// comparison); nginx serves the plaintext with sendfile and as many workers
// as cores. Each server has one unmeasured warm-up run of the parallel
// ranges. Prints the rates, the times and their ratios.
//
// The reference for the parallel ranges, from the same run: the same 640
// ranges read through a decrypting reader of their own (the same chunks
// authenticated whole, the same bytes decrypted), by a plain pool of as
// many threads as the reader lets authenticate at once, with 64 ranges in
// flight as the client keeps. What the server adds beyond it is the wait
// for a handler, the copy into the socket and the send. The goals: the
// ranges at most 1.5 times the reference, and their p99 at most 12 times
// one chunk's authentication (the median of chunk-aligned reads through
// the decrypting reader, one at a time).
//
// Run through run.sh, which installs nginx when it is missing. Environment:
// ZELVANE_BENCH_PLAYBACK_MIB (file size, default 1024), ZELVANE_BENCH_NGINX
// (the nginx program, default /usr/sbin/nginx), ZELVANE_BENCH_PLAYBACK_PROFILE_RANGES
// (for profiling: only the protected ranges, this many times in a row),
// ZELVANE_BENCH_PLAYBACK_PROFILE_SEQUENTIAL (the same for the protected
// whole-file GET).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "common/nginx.h"
#include "common/secure_media.h"
#include "cryptofile/reader.h"
#include "cryptofile/tasks.h"
#include "cryptofile/writer.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "playback/source.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zp = zelvane::playback;
namespace zc = zelvane::cryptofile;
namespace zs = zelvane::benchsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr int kRanges = 640;
constexpr int kInFlight = 64;
constexpr int kSequentialRuns = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds the process has used (server and client threads alike): a
// figure that other work on the machine disturbs far less than the times.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a failed run must not leave behind: the fixture's folder (two files
// of the bench's size) and the nginx it started.
fs::path scratchMade;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "playback bench: %s\n", why.c_str());
  zs::StopNginx();
  std::error_code ec;
  if (!scratchMade.empty()) fs::remove_all(scratchMade, ec);
  std::_Exit(1);
}

struct Target {
  std::uint16_t port = 0;
  std::string path;  // "/play/<token>" or "/media.bin"
};

// One kept-alive connection of the bench's client.
class Client {
public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
    buf_.resize(1 << 20);
  }
  ~Client() { ::close(fd_); }

  // GET of the path (one range when length > 0); returns the body length,
  // or -1 when the answer is not the one asked for.
  std::int64_t get(const Target& t, std::int64_t start, std::int64_t length) {
    std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) + "\r\n";
    if (length > 0) req += "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1) + "\r\n";
    req += "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string head;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf_.data(), 4096, 0);
      if (n <= 0) return -1;
      head.append(buf_.data(), static_cast<std::size_t>(n));
    }
    const bool ok = head.compare(0, 12, length > 0 ? "HTTP/1.1 206" : "HTTP/1.1 200") == 0;
    auto cl = head.find("Content-Length: ");
    if (!ok || cl == std::string::npos) return -1;
    const std::int64_t want = std::atoll(head.c_str() + cl + 16);
    std::int64_t got = static_cast<std::int64_t>(head.size() - end - 4);
    while (got < want) {
      ssize_t n = ::recv(fd_, buf_.data(), std::min<std::int64_t>(static_cast<std::int64_t>(buf_.size()), want - got), 0);
      if (n <= 0) return -1;
      got += n;
    }
    return got;
  }

private:
  int fd_ = -1;
  std::vector<char> buf_;
};

// For the stage profile: when each range was asked for, reached its
// handler, was read (authenticated) and was served, by its start.
struct StageTimes {
  Clock::time_point asked, received, readStart, readEnd, served, done;
};
struct StageLog {
  std::mutex mu;
  std::map<std::int64_t, StageTimes> byStart;
  std::atomic<bool> on{false};
  void at(std::int64_t start, Clock::time_point StageTimes::*field, Clock::time_point t) {
    std::lock_guard lock(mu);
    byStart[start].*field = t;
  }
};
StageLog stages;

// The decrypting reader with the time of each positioned read logged; a
// pass goes straight to it, so a long body reads as it would unwrapped.
class TimedReader final : public zb::ReaderAt, public zb::PassOpener {
public:
  explicit TimedReader(std::shared_ptr<zc::File> inner) : inner_(std::move(inner)) {}
  zb::IOResult ReadAt(zb::MutableByteView p, std::int64_t off) const override {
    const auto t0 = Clock::now();
    zb::IOResult r = inner_->ReadAt(p, off);
    if (stages.on) {
      stages.at(off, &StageTimes::readStart, t0);
      stages.at(off, &StageTimes::readEnd, Clock::now());
    }
    return r;
  }
  std::unique_ptr<zb::Reader> OpenPass(std::int64_t off, std::int64_t length) const override {
    return inner_->OpenPass(off, length);
  }

private:
  std::shared_ptr<zc::File> inner_;
};

struct Fixture {
  fs::path dir;
  fs::path plainFile;
  fs::path container;
  std::int64_t size = 0;
  zc::Key key;
  std::shared_ptr<zp::Manager> manager = std::make_shared<zp::Manager>();
  std::unique_ptr<zp::Server> server;
  std::vector<std::shared_ptr<zb::Closer>> closers;
  std::shared_ptr<zc::File> decrypting;
  // A decrypting reader of the same container for the reference alone, so
  // that it shares no kept chunk with the one the server reads.
  std::shared_ptr<zc::File> referenceReader;
  std::shared_ptr<zb::File> referenceRaw;
  Target ours, oursPlain, nginx;

  Fixture() {
    std::int64_t mib = 1024;
    if (const char* e = std::getenv("ZELVANE_BENCH_PLAYBACK_MIB")) mib = std::max<std::int64_t>(8, std::atoll(e));
    size = mib * kMiB;
    dir = fs::temp_directory_path() / ("zelvane-playback-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    scratchMade = dir;
    // nginx's workers run as another user: the folder and the plaintext
    // (random bytes, nothing private) are readable by all.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    plainFile = dir / "media.bin";
    container = dir / "media.zvc";
    writePlain();
    encrypt();
    server = std::make_unique<zp::Server>(manager);
    if (!server->Start().ok()) die("the loopback server does not start");
    zp::SessionOptions o;
    o.IdleTimeout = std::chrono::hours(1);
    o.AbsoluteTimeout = std::chrono::hours(4);
    ours = serve(protectedSource(), o);
    oursPlain = serve(plainSource(), o);
    openReference();
    startNginx();
  }

  ~Fixture() {
    zs::StopNginx();
    auto [ctx, cancel] = zb::WithTimeout(zb::Context::Background(), std::chrono::seconds(5));
    (void)server->Close(ctx);
    cancel();
    decrypting.reset();
    if (referenceReader) (void)referenceReader->Close();
    referenceReader.reset();
    (void)zp::CloseAll(closers);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void writePlain() {
    if (auto failed = zs::WriteRandomFile(plainFile, size); !failed.empty()) die(failed);
  }

  void encrypt() {
    if (auto failed = zs::EncryptFile(plainFile, container, size, key); !failed.empty()) die(failed);
  }


  zp::MediaSource plainSource() {
    auto f = zb::File::Open(plainFile.string(), O_RDONLY);
    if (!f.ok()) die("cannot open the plaintext");
    auto reader = std::make_shared<zb::File>(std::move(*f));
    return {reader, size, "video/mp4", {reader}};
  }

  // The decrypting reader over the container file, as the library opens it.
  zp::MediaSource protectedSource() {
    auto f = zb::File::Open(container.string(), O_RDONLY);
    if (!f.ok()) die("cannot open the container");
    auto raw = std::make_shared<zb::File>(std::move(*f));
    auto rawSize = raw->Size();
    if (!rawSize.ok()) die("cannot stat the container");
    auto opened = zc::Open(raw.get(), *rawSize, key);
    if (!opened.ok()) die("cannot open the container");
    decrypting = std::move(*opened);
    if (std::getenv("ZELVANE_BENCH_PLAYBACK_STAGES") != nullptr) {
      return {std::make_shared<TimedReader>(decrypting), size, "video/mp4", {decrypting, raw}};
    }
    return {decrypting, size, "video/mp4", {decrypting, raw}};
  }

  void openReference() {
    auto f = zb::File::Open(container.string(), O_RDONLY);
    if (!f.ok()) die("cannot open the container");
    referenceRaw = std::make_shared<zb::File>(std::move(*f));
    auto rawSize = referenceRaw->Size();
    if (!rawSize.ok()) die("cannot stat the container");
    auto opened = zc::Open(referenceRaw.get(), *rawSize, key);
    if (!opened.ok()) die("cannot open the container");
    referenceReader = std::move(*opened);
  }

  Target serve(zp::MediaSource src, const zp::SessionOptions& o) {
    auto prepared = zp::PrepareSource(std::move(src), o);
    if (!prepared.ok()) die("cannot prepare a source");
    auto token = manager->Create("bench", prepared->Reader, prepared->Size, prepared->MimeType, o);
    if (!token.ok()) die("cannot create a session");
    closers.insert(closers.end(), prepared->Closers.begin(), prepared->Closers.end());
    return {server->Port(), "/play/" + *token};
  }

  void startNginx() {
    const std::string exe = zs::NginxProgram();
    if (exe.empty()) die("nginx is missing: run the bench through bench/playback/run.sh");
    // A free port: bind and release.
    auto l = zelvane::httpserver::Listener::Listen("127.0.0.1", 0);
    if (!l.ok()) die("no free port");
    const std::uint16_t port = (*l)->Address().Port;
    l->reset();
    zs::NginxSite site;
    site.home = dir / "nginx";
    site.root = dir;
    site.port = port;
    site.tcpNopush = true;
    nginx = {port, "/media.bin"};
    const std::string failed = zs::StartNginx(exe, site, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return up && Client(port).get(nginx, 0, 1) == 1;
    });
    if (!failed.empty()) die(failed);
  }
};

// One whole-file GET, in bytes per second.
double sequentialOnce(const Fixture& f, const Target& t) {
  Client c(t.port);
  auto t0 = Clock::now();
  if (c.get(t, 0, 0) != f.size) die("a sequential GET came back short");
  return static_cast<double>(f.size) / seconds(Clock::now() - t0);
}

// Whole-file GETs of nginx, ours and our plain, taken in turn, kSequentialRuns
// rounds: each round's ratios compare GETs a moment apart, so a burst of
// other work on the machine falls on one round rather than on one server's
// every run. The ratios are the medians of the rounds'; the rates the best.
struct SequentialResult {
  double nginx = 0, ours = 0, plain = 0;  // best rates
  std::vector<double> oursRatio, plainRatio;  // per round, sorted
};

SequentialResult sequentialRounds(const Fixture& f) {
  SequentialResult r;
  for (int i = 0; i < kSequentialRuns; ++i) {
    const double n = sequentialOnce(f, f.nginx);
    const double o = sequentialOnce(f, f.ours);
    const double p = sequentialOnce(f, f.oursPlain);
    r.nginx = std::max(r.nginx, n);
    r.ours = std::max(r.ours, o);
    r.plain = std::max(r.plain, p);
    r.oursRatio.push_back(o / n);
    r.plainRatio.push_back(p / n);
  }
  std::sort(r.oursRatio.begin(), r.oursRatio.end());
  std::sort(r.plainRatio.begin(), r.plainRatio.end());
  return r;
}

struct RangesResult {
  double total = 0;  // seconds for all ranges
  double p50 = 0, p99 = 0, max = 0;
};

// kRanges random 1 MiB ranges (the same for every server), kInFlight at a
// time over as many kept-alive connections.
std::vector<std::int64_t> rangeStarts(const Fixture& f) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> starts(kRanges);
  for (auto& s : starts) s = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(f.size - kMiB));
  return starts;
}

RangesResult summary(double total, std::vector<double> latency) {
  RangesResult r;
  r.total = total;
  std::sort(latency.begin(), latency.end());
  r.p50 = latency[latency.size() / 2];
  r.p99 = latency[latency.size() * 99 / 100];
  r.max = latency.back();
  return r;
}

RangesResult ranges(const Fixture& f, const Target& t) {
  const std::vector<std::int64_t> starts = rangeStarts(f);
  std::vector<double> latency(kRanges);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kInFlight; ++i) clients.push_back(std::make_unique<Client>(t.port));
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    threads.emplace_back([&, i] {
      for (int k; (k = next++) < kRanges;) {
        auto r0 = Clock::now();
        if (clients[i]->get(t, starts[k], kMiB) != kMiB) failed = true;
        const auto r1 = Clock::now();
        latency[k] = seconds(r1 - r0);
        if (stages.on) {
          stages.at(starts[k], &StageTimes::asked, r0);
          stages.at(starts[k], &StageTimes::done, r1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double total = seconds(Clock::now() - t0);
  if (failed) die("a range came back wrong");
  return summary(total, std::move(latency));
}

// The reference: the same ranges read through the reference's decrypting
// reader by a plain pool of width threads, kInFlight of them asked for at a
// time (each asker waits for its range, then asks for the next), each range
// read into a buffer of its pool thread; the latency runs from the asking
// to the range's last byte read.
RangesResult referenceRanges(const Fixture& f, unsigned width) {
  const std::vector<std::int64_t> starts = rangeStarts(f);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void(std::vector<std::uint8_t>&)>> queue;
  bool done = false;
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < width; ++i) {
    pool.emplace_back([&] {
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(kMiB), 1);
      for (;;) {
        std::function<void(std::vector<std::uint8_t>&)> job;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          job = std::move(queue.front());
          queue.pop_front();
        }
        job(buf);
      }
    });
  }
  std::vector<double> latency(kRanges);
  std::atomic<int> next{0};
  std::vector<std::thread> askers;
  auto t0 = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    askers.emplace_back([&] {
      for (int k; (k = next++) < kRanges;) {
        // Held by the job: the asker may be gone from its wait before the
        // pool thread has left set_value.
        auto read = std::make_shared<std::promise<void>>();
        std::future<void> readDone = read->get_future();
        auto r0 = Clock::now();
        {
          std::lock_guard lock(mu);
          queue.emplace_back([&, read, k](std::vector<std::uint8_t>& buf) {
            auto r = f.referenceReader->ReadAt(zb::MutableByteView(buf.data(), buf.size()), starts[k]);
            if (r.n != buf.size()) failed = true;
            read->set_value();
          });
        }
        cv.notify_one();
        readDone.wait();
        latency[k] = seconds(Clock::now() - r0);
      }
    });
  }
  for (auto& a : askers) a.join();
  const double total = seconds(Clock::now() - t0);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : pool) t.join();
  if (failed) die("cannot read the container");
  return summary(total, std::move(latency));
}

// The median time to authenticate one whole chunk through the decrypting
// reader (chunk-aligned reads, from the page cache).
double chunkAuthentication(const Fixture& f) {
  const std::int64_t chunk = 4 * kMiB;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk));
  std::vector<double> times;
  for (std::int64_t off = 0; off + chunk <= f.size && times.size() < 64; off += chunk) {
    auto t0 = Clock::now();
    auto r = f.decrypting->ReadAt(zb::MutableByteView(buf.data(), buf.size()), off);
    times.push_back(seconds(Clock::now() - t0));
    if (r.err && !zb::Is(r.err, zb::ErrEOF)) die("cannot read the container");
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  auto* f = new Fixture();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (const char* e = std::getenv("ZELVANE_BENCH_PLAYBACK_PROFILE_RANGES")) {
    // Profiling aid: only the protected ranges, this many times.
    for (int i = 0, n = std::atoi(e); i < n; ++i) {
      const double cpu0 = cpuSeconds();
      const RangesResult r = ranges(*f, f->ours);
      std::printf("protected ranges: %.1f ms (p50 %.2f ms, p99 %.2f ms), CPU %.2f ms per range\n", r.total * 1e3,
                  r.p50 * 1e3, r.p99 * 1e3, (cpuSeconds() - cpu0) * 1e3 / kRanges);
    }
    delete f;
    return 0;
  }
  if (const char* e = std::getenv("ZELVANE_BENCH_PLAYBACK_STAGES")) {
    // Profiling aid: the protected ranges this many times, each range's
    // time split at its handler's start, its read's start and end, and the
    // end of its handler, from the server's own events.
    f->server->SetObserver([](std::string_view, std::string_view event, const zp::Fields& fields) {
      if (!stages.on) return;
      const auto now = Clock::now();
      if (event == "RequestReceived") {
        const std::string& h = std::get<std::string>(fields.at("rangeHeader"));
        stages.at(std::atoll(h.c_str() + 6), &StageTimes::received, now);
      } else if (event == "RangeServed" && fields.count("requestedStart") != 0) {
        stages.at(std::get<std::int64_t>(fields.at("requestedStart")), &StageTimes::served, now);
      }
    });
    for (int i = 0, n = std::atoi(e); i < n; ++i) {
      stages.byStart.clear();
      stages.on = true;
      const RangesResult r = ranges(*f, f->ours);
      stages.on = false;
      std::vector<double> handler, gateAndRead, send, tail, total;
      for (const auto& [start, st] : stages.byStart) {
        handler.push_back(seconds(st.received - st.asked));
        gateAndRead.push_back(seconds(st.readEnd - st.readStart));
        send.push_back(seconds(st.served - st.readEnd));
        tail.push_back(seconds(st.done - st.served));
        total.push_back(seconds(st.done - st.asked));
      }
      auto line = [](const char* what, std::vector<double> v) {
        double sum = 0;
        for (double x : v) sum += x;
        std::sort(v.begin(), v.end());
        std::printf("  %-44s mean %6.2f ms  p50 %6.2f ms  p99 %6.2f ms\n", what, sum / static_cast<double>(v.size()) * 1e3,
                    v[v.size() / 2] * 1e3, v[v.size() * 99 / 100] * 1e3);
      };
      std::printf("protected ranges: %.1f ms, p99 %.2f ms; stages of %zu ranges:\n", r.total * 1e3, r.p99 * 1e3,
                  total.size());
      line("asked -> its handler starts", handler);
      line("read: chunk gate + read + authenticate", gateAndRead);
      line("read -> handler done (send 1 MiB, records)", send);
      line("handler done -> client has the last byte", tail);
      line("whole range", total);
    }
    delete f;
    return 0;
  }
  if (const char* e = std::getenv("ZELVANE_BENCH_PLAYBACK_PROFILE_SEQUENTIAL")) {
    for (int i = 0, n = std::atoi(e); i < n; ++i) {
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      Client c(f->ours.port);
      if (c.get(f->ours, 0, 0) != f->size) die("a sequential GET came back short");
      std::printf("protected sequential: %.0f MiB/s, CPU %.2f s per GiB\n",
                  static_cast<double>(f->size) / seconds(Clock::now() - t0) / kMiB,
                  (cpuSeconds() - cpu0) * static_cast<double>(1024 * kMiB) / static_cast<double>(f->size));
    }
    delete f;
    return 0;
  }

  // Warm the page cache and both servers once.
  (void)sequentialOnce(*f, f->nginx);
  (void)sequentialOnce(*f, f->ours);
  const SequentialResult seq = sequentialRounds(*f);

  const double chunk = chunkAuthentication(*f);
  const double bound = chunk * kRanges / cores;
  const unsigned width = static_cast<unsigned>(zc::ChunkWorkGate().Capacity());
  (void)ranges(*f, f->nginx);
  const RangesResult nginxRanges = ranges(*f, f->nginx);
  // Ours and the reference get the same warm-up run as nginx: the first
  // burst after the server starts also pays for its first chunk buffers and
  // threads. That cold run is printed beside the measured one.
  const RangesResult coldRanges = ranges(*f, f->ours);
  (void)referenceRanges(*f, width);
  // The reference right before and right after ours, the better one
  // counting: the machine's other load moves both alike.
  const RangesResult refBefore = referenceRanges(*f, width);
  const std::uint64_t readsBefore = f->decrypting->ChunkReads();
  const double cpuBefore = cpuSeconds();
  const RangesResult oursRanges = ranges(*f, f->ours);
  const double rangeCPU = cpuSeconds() - cpuBefore;
  const std::uint64_t rangeChunkReads = f->decrypting->ChunkReads() - readsBefore;
  const std::uint64_t refReadsBefore = f->referenceReader->ChunkReads();
  const double refCPUBefore = cpuSeconds();
  const RangesResult refAfter = referenceRanges(*f, width);
  const double refCPU = cpuSeconds() - refCPUBefore;
  const std::uint64_t refChunkReads = f->referenceReader->ChunkReads() - refReadsBefore;
  const RangesResult& ref = refBefore.total <= refAfter.total ? refBefore : refAfter;
  const RangesResult plainRanges = ranges(*f, f->oursPlain);

  std::printf("file: %lld MiB of random bytes, page-cached; protected: cryptofile container, 4 MiB chunks; "
              "nginx: plaintext, sendfile, %u workers\n",
              static_cast<long long>(f->size / kMiB), cores);
  const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("sequential GET, %d rounds of nginx, protected, plain in turn: best nginx %.0f MiB/s, protected %.0f "
              "MiB/s, plain through our server %.0f MiB/s; protected/nginx per round min %.2f median %.2f max %.2f "
              "(goal: median >= 0.70); plain/nginx median %.2f\n",
              kSequentialRuns, seq.nginx / kMiB, seq.ours / kMiB, seq.plain / kMiB, seq.oursRatio.front(),
              median(seq.oursRatio), seq.oursRatio.back(), median(seq.plainRatio));
  std::printf("%d parallel 1 MiB ranges, %d in flight: nginx %.1f ms (p50 %.2f ms, p99 %.2f ms); "
              "protected %.1f ms (p50 %.2f ms, p99 %.2f ms), %.2f times nginx; plain through our server %.1f ms\n",
              kRanges, kInFlight, nginxRanges.total * 1e3, nginxRanges.p50 * 1e3, nginxRanges.p99 * 1e3,
              oursRanges.total * 1e3, oursRanges.p50 * 1e3, oursRanges.p99 * 1e3, oursRanges.total / nginxRanges.total,
              plainRanges.total * 1e3);
  std::printf("the protected ranges' cold first run, before the measured one: %.1f ms (p50 %.2f ms, p99 %.2f ms)\n",
              coldRanges.total * 1e3, coldRanges.p50 * 1e3, coldRanges.p99 * 1e3);
  std::printf("reference: the same ranges through a decrypting reader by a plain pool of %u threads, %d in flight: "
              "%.1f ms (p50 %.2f ms, p99 %.2f ms; before ours %.1f ms, after %.1f ms)\n",
              width, kInFlight, ref.total * 1e3, ref.p50 * 1e3, ref.p99 * 1e3, refBefore.total * 1e3,
              refAfter.total * 1e3);
  std::printf("seek tails, protected ranges, %d in flight: p50 %.2f ms (%.2fx one chunk's authentication), "
              "p99 %.2f ms (%.2fx), max %.2f ms (%.2fx); the reference's p99 %.2fx\n",
              kInFlight, oursRanges.p50 * 1e3, oursRanges.p50 / chunk, oursRanges.p99 * 1e3, oursRanges.p99 / chunk,
              oursRanges.max * 1e3, oursRanges.max / chunk, ref.p99 / chunk);
  std::printf("beside it: one 4 MiB chunk's authentication %.3f ms; %d of them over %u idle cores would take %.1f ms; "
              "the reference took %.2f times that, nginx's plain ranges %.2f, our plain ranges %.2f\n",
              chunk * 1e3, kRanges, cores, bound * 1e3, ref.total / bound, nginxRanges.total / bound,
              plainRanges.total / bound);
  std::printf("protected ranges authenticated %llu chunks for %d ranges (%.2f per range), the reference %llu; CPU of "
              "the process %.2f ms per range, the reference's %.2f ms, one chunk's authentication %.2f ms\n",
              static_cast<unsigned long long>(rangeChunkReads), kRanges,
              static_cast<double>(rangeChunkReads) / kRanges, static_cast<unsigned long long>(refChunkReads),
              rangeCPU * 1e3 / kRanges, refCPU * 1e3 / kRanges, chunk * 1e3);
  const bool rangesMet = oursRanges.total <= 1.5 * ref.total;
  const bool tailMet = oursRanges.p99 <= 12 * chunk;
  std::printf("goal: protected ranges at most 1.5 times the reference: %.2f, %s; their p99 at most 12 times one "
              "chunk's authentication: %.2f, %s\n",
              oursRanges.total / ref.total, rangesMet ? "met" : "MISSED", oursRanges.p99 / chunk,
              tailMet ? "met" : "MISSED");
  delete f;
  return 0;
}
