// Streaming a protected file through the loopback media server beside
// nginx serving the same plaintext on loopback in the same run, all fetched
// with curl: one sequential whole-file GET, and 500 random 1 MiB ranges (one
// curl run, connections kept alive). The plaintext is also served through
// the loopback server for comparison. Reports throughput, time to first
// byte and the ratios.
//
// nginx (optional) runs from its own prefix and configuration with
// "sendfile on"; without nginx on PATH its half is skipped with a message.
// ZELVANE_BENCH_PLAYBACK_MIB changes the file size (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "playback/source.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zp = zelvane::playback;
namespace zc = zelvane::cryptofile;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr int kRanges = 500;

std::string findTool(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Runs a tool with an argument vector and a minimal environment; returns
// its standard output.
bool run(const std::string& exe, const std::vector<std::string>& args, std::string* out) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) {
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double toDouble(std::string_view s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

struct Fixture {
  fs::path dir;
  fs::path file;
  fs::path container;
  int containers = 0;
  std::int64_t size = 0;
  std::string curl;
  std::shared_ptr<zp::Manager> manager;
  std::unique_ptr<zp::Server> server;
  std::string playURL;       // the protected container
  std::string plainPlayURL;  // the plaintext, for comparison
  std::string bufferedPlayURL;  // the container behind the adaptive read-ahead buffer
  std::vector<std::shared_ptr<zelvane::base::Closer>> closers;
  pid_t nginx = -1;
  std::string nginxURL;
  std::string nginxSkip;

  Fixture() {
    std::int64_t mib = 1024;
    if (const char* e = std::getenv("ZELVANE_BENCH_PLAYBACK_MIB")) mib = std::max<std::int64_t>(1, std::atoll(e));
    size = mib * kMiB;
    curl = findTool("curl");
    dir = fs::temp_directory_path() / ("zelvane-playback-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // nginx's workers may run as another user: the fixture (pattern bytes,
    // nothing private) is world-readable.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    file = dir / "media.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> block(4 * kMiB);
      std::mt19937_64 rng(7);
      for (auto& c : block) c = static_cast<char>(rng());
      for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size - done, block.size())));
        block[0]++;
      }
    }
    ::chmod(file.c_str(), 0644);

    manager = std::make_shared<zp::Manager>();
    server = std::make_unique<zp::Server>(manager);
    if (!server->Start().ok()) std::abort();
    zp::SessionOptions o;
    o.IdleTimeout = std::chrono::hours(1);
    o.AbsoluteTimeout = std::chrono::hours(4);
    plainPlayURL = serve(plainSource(), o);
    playURL = serve(protectedSource(), o);
    // The external player's route: the same container with read-ahead.
    zp::SessionOptions buffered = o;
    buffered.AdaptiveBuffer = true;
    buffered.MinimumPrebufferBytes = (size + 19) / 20;
    bufferedPlayURL = serve(protectedSource(), buffered);
    startNginx();
  }

  zp::MediaSource plainSource() {
    auto f = zb::File::Open(file.string(), O_RDONLY);
    if (!f.ok()) std::abort();
    auto reader = std::make_shared<zb::File>(std::move(*f));
    return {reader, size, "video/mp4", {reader}};
  }

  // Encrypts the plaintext into a container under a fresh vault key and
  // opens it as the library would: the decrypting reader over the file.
  zp::MediaSource protectedSource() {
    container = dir / ("media-" + std::to_string(containers++) + ".zvc");
    zc::Key key;
    if (!zb::ReadRandom(nullptr, key.span()).ok()) std::abort();
    {
      auto in = zb::File::Open(file.string(), O_RDONLY);
      auto out = zb::File::Open(container.string(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (!in.ok() || !out.ok()) std::abort();
      zc::EncryptOptions eo;
      eo.Key = key.Clone();
      eo.Header.MIMEType = "video/mp4";
      auto done = zc::Encrypt(zb::Context::Background(), &*in, &*out, static_cast<std::uint64_t>(size), eo);
      if (!done.ok() || !out->Sync().ok()) std::abort();
    }
    auto f = zb::File::Open(container.string(), O_RDONLY);
    if (!f.ok()) std::abort();
    auto raw = std::make_shared<zb::File>(std::move(*f));
    auto rawSize = raw->Size();
    if (!rawSize.ok()) std::abort();
    auto opened = zc::Open(raw.get(), *rawSize, key);
    if (!opened.ok()) std::abort();
    std::shared_ptr<zc::File> decrypting = std::move(*opened);
    // The decrypting reader first (its key wiped), then the file under it.
    return {decrypting, size, "video/mp4", {decrypting, raw}};
  }

  std::string serve(zp::MediaSource src, const zp::SessionOptions& o) {
    auto prepared = zp::PrepareSource(std::move(src), o);
    if (!prepared.ok()) std::abort();
    auto token = manager->Create("bench", prepared->Reader, prepared->Size, prepared->MimeType, o);
    if (!token.ok()) std::abort();
    closers.insert(closers.end(), prepared->Closers.begin(), prepared->Closers.end());
    return *server->URL(*token);
  }

  void startNginx() {
    std::string exe = findTool("nginx");
    if (exe.empty()) {
      nginxSkip = "nginx is not installed: the reference half is skipped";
      return;
    }
    // A free port: bind and release.
    auto l = zelvane::httpserver::Listener::Listen("127.0.0.1", 0);
    int port = (*l)->Address().Port;
    l->reset();
    fs::create_directories(dir / "nginx" / "logs");
    fs::path conf = dir / "nginx" / "nginx.conf";
    std::ofstream c(conf);
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx" / "nginx.pid").string()
      << ";\nerror_log " << (dir / "nginx" / "logs" / "error.log").string() << ";\n"
      << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << (dir / "nginx").string() << ";\n"
      << "  proxy_temp_path " << (dir / "nginx").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  scgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir.string() << ";\n  }\n}\n";
    c.close();
    std::vector<std::string> args{exe, "-p", (dir / "nginx").string() + "/", "-c", conf.string(), "-e",
                                  (dir / "nginx" / "logs" / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    if (posix_spawn(&nginx, exe.c_str(), nullptr, nullptr, argv.data(), envp) != 0) {
      nginx = -1;
      nginxSkip = "nginx could not be started: the reference half is skipped";
      return;
    }
    nginxURL = "http://127.0.0.1:" + std::to_string(port) + "/media.bin";
    for (int i = 0; i < 100; ++i) {
      std::string out;
      if (run(curl, {"-s", "-o", "/dev/null", "-r", "0-0", "-w", "%{http_code}", nginxURL}, &out) && out == "206") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    nginxSkip = "nginx did not answer: the reference half is skipped";
    stopNginx();
  }

  void stopNginx() {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
      nginx = -1;
    }
  }

  ~Fixture() {
    stopNginx();
    if (server) {
      auto [ctx, cancel] = zb::WithTimeout(zb::Context::Background(), std::chrono::seconds(5));
      (void)server->Close(ctx);
      cancel();
    }
    (void)zp::CloseAll(closers);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

struct Measured {
  double bytesPerSecond = 0;
  std::vector<double> ttfb;  // seconds
};
std::map<std::string, Measured> results;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

enum class Target { Protected, Buffered, Plain, Nginx };

const std::string& urlOf(const Fixture& f, Target t) {
  switch (t) {
    case Target::Nginx: return f.nginxURL;
    case Target::Plain: return f.plainPlayURL;
    case Target::Buffered: return f.bufferedPlayURL;
    case Target::Protected: break;
  }
  return f.playURL;
}
const char* nameOf(Target t) {
  switch (t) {
    case Target::Nginx: return "nginx";
    case Target::Plain: return "plain";
    case Target::Buffered: return "buffered";
    case Target::Protected: break;
  }
  return "play";
}

void sequential(benchmark::State& state, Target target) {
  Fixture& f = fixture();
  const bool reference = target == Target::Nginx;
  if (f.curl.empty()) return state.SkipWithError("curl is not installed");
  if (reference && f.nginxURL.empty()) return state.SkipWithError(f.nginxSkip.c_str());
  const std::string& url = urlOf(f, target);
  Measured m;
  double seconds = 0;
  for (auto _ : state) {
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run(f.curl, {"-s", "-o", "/dev/null", "-w", "%{time_starttransfer} %{size_download}", url}, &out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto space = out.find(' ');
    if (!ok || space == std::string::npos || toDouble(out.substr(space + 1)) != static_cast<double>(f.size)) {
      return state.SkipWithError("curl failed or fetched a short body");
    }
    m.ttfb.push_back(toDouble(out.substr(0, space)));
  }
  m.bytesPerSecond = static_cast<double>(f.size) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(f.size) * state.iterations());
  state.counters["MiB_per_s"] = m.bytesPerSecond / kMiB;
  state.counters["ttfb_p50_ms"] = percentile(m.ttfb, 0.5) * 1000;
  results[std::string(nameOf(target)) + "-seq"] = m;
}

void randomRanges(benchmark::State& state, Target target) {
  Fixture& f = fixture();
  const bool reference = target == Target::Nginx;
  if (f.curl.empty()) return state.SkipWithError("curl is not installed");
  if (reference && f.nginxURL.empty()) return state.SkipWithError(f.nginxSkip.c_str());
  const std::string& url = urlOf(f, target);
  Measured m;
  double seconds = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(42);  // the same ranges for both servers
    std::vector<std::string> args;
    for (int i = 0; i < kRanges; ++i) {
      std::int64_t start = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(f.size - kMiB));
      if (i > 0) args.push_back("--next");
      for (const std::string& a : {std::string("-s"), std::string("-o"), std::string("/dev/null"), std::string("-r"),
                                   std::to_string(start) + "-" + std::to_string(start + kMiB - 1), std::string("-w"),
                                   std::string("%{time_starttransfer} %{time_pretransfer} %{size_download}\\n"), url}) {
        args.push_back(a);
      }
    }
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run(f.curl, args, &out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) return state.SkipWithError("curl failed");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string start, pre, size;
      fields >> start >> pre >> size;
      // Time to first byte of the response, after the request was sent.
      m.ttfb.push_back(toDouble(start) - toDouble(pre));
      bytes += static_cast<std::int64_t>(toDouble(size));
    }
    if (m.ttfb.size() % kRanges != 0) return state.SkipWithError("curl reported fewer ranges than asked");
  }
  m.bytesPerSecond = static_cast<double>(bytes) / seconds;
  state.SetBytesProcessed(bytes);
  state.counters["ttfb_p50_ms"] = percentile(m.ttfb, 0.5) * 1000;
  state.counters["ttfb_p90_ms"] = percentile(m.ttfb, 0.9) * 1000;
  state.counters["ttfb_p99_ms"] = percentile(m.ttfb, 0.99) * 1000;
  results[std::string(nameOf(target)) + "-rand"] = m;
}

void BM_ProtectedSequential(benchmark::State& s) { sequential(s, Target::Protected); }
void BM_BufferedSequential(benchmark::State& s) { sequential(s, Target::Buffered); }
void BM_PlainSequential(benchmark::State& s) { sequential(s, Target::Plain); }
void BM_NginxSequential(benchmark::State& s) { sequential(s, Target::Nginx); }
void BM_ProtectedRandomRanges(benchmark::State& s) { randomRanges(s, Target::Protected); }
void BM_BufferedRandomRanges(benchmark::State& s) { randomRanges(s, Target::Buffered); }
void BM_PlainRandomRanges(benchmark::State& s) { randomRanges(s, Target::Plain); }
void BM_NginxRandomRanges(benchmark::State& s) { randomRanges(s, Target::Nginx); }

BENCHMARK(BM_ProtectedSequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferedSequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NginxSequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProtectedRandomRanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferedRandomRanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRandomRanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NginxRandomRanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  std::printf("\nfile: %lld MiB of random bytes, page-cached, served protected (cryptofile container, 4 MiB chunks) and plain; nginx (plain): sendfile on\n",
              static_cast<long long>(f.size / kMiB));
  if (!f.nginxSkip.empty()) std::printf("%s\n", f.nginxSkip.c_str());
  auto has = [](const std::string& k) { return results.count(k) != 0; };
  for (const char* who : {"play", "buffered", "plain"}) {
    const std::string w = who;
    const char* label = w == "play"       ? "protected"
                        : w == "buffered" ? "protected with read-ahead"
                                          : "plain (comparison)";
    if (has(w + "-seq")) {
      std::printf("sequential: %s %.0f MiB/s", label, results[w + "-seq"].bytesPerSecond / kMiB);
      if (has("nginx-seq")) {
        std::printf("; nginx %.0f MiB/s; ratio %.2f (goal >= 0.70)", results["nginx-seq"].bytesPerSecond / kMiB,
                    results[w + "-seq"].bytesPerSecond / results["nginx-seq"].bytesPerSecond);
      }
      std::printf("\n");
    }
    if (has(w + "-rand")) {
      const auto& p = results[w + "-rand"].ttfb;
      std::printf("random 1 MiB ranges: %s ttfb p50 %.3f ms p90 %.3f ms p99 %.3f ms", label,
                  percentile(p, 0.5) * 1000, percentile(p, 0.9) * 1000, percentile(p, 0.99) * 1000);
      if (has("nginx-rand")) {
        std::printf("; median ratio to nginx %.2f (goal <= 3)",
                    percentile(p, 0.5) / percentile(results["nginx-rand"].ttfb, 0.5));
      }
      std::printf("\n");
    }
  }
  if (has("nginx-rand")) {
    const auto& n = results["nginx-rand"].ttfb;
    std::printf("random 1 MiB ranges: nginx ttfb p50 %.3f ms p90 %.3f ms p99 %.3f ms\n", percentile(n, 0.5) * 1000,
                percentile(n, 0.9) * 1000, percentile(n, 0.99) * 1000);
  }
  delete &f;
  benchmark::Shutdown();
  return 0;
}
