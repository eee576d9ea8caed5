// compatible_bench [seconds, default 60]
// Makes a 1080p30 H.264/AC-3 Matroska clip with FFmpeg, protects it in
// Secure Mode in a fresh library and times, best of three each, in turn:
//   - StartPreferredPlayback's compatible stream: one GET of its
//     /compatible/ URL from the request to the first body byte and to the
//     last (FFmpeg reading the item through the loopback /play/ session);
//   - the same FFmpeg command line (the plan the library chose) reading the
//     plain file, its standard output a pipe read to the end, from the
//     spawn to the first byte and to the last.
// Prints both and the ratios. Goal: total within 1.15 times, first byte
// within 300 ms of the reference. Run it under nice -n 19 on a shared
// machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "childproc/childproc.h"
#include "common/ffmpeg_run.h"
#include "common/media_library.h"
#include "library/compatible_endpoint.h"
#include "library/playback_test_support.h"
#include "library/test_support.h"
#include "mediaconvert/ffmpeg.h"
#include "mediaconvert/internal.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace zb = zelvane::base;
using steady = std::chrono::steady_clock;

namespace zelvane::library {
// The bench's own access: the converter run is wrapped to learn the plan.
struct compatibleTestAccess {
  static void setRunner(Service& s, compatibilityRunFunc runner) { s.compatibilityRunner = std::move(runner); }
};
}  // namespace zelvane::library

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "compatible bench: %s\n", why.c_str());
  std::exit(1);
}

using zelvane::benchsupport::seconds;

struct Timing {
  double firstByte = 0;
  double total = 0;
  std::uint64_t bytes = 0;
};

bool makeClip(const std::string& ffmpeg, const std::string& out, int secs) {
  zelvane::childproc::Spec spec;
  spec.executable = ffmpeg;
  const std::string d = std::to_string(secs);
  spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=1920x1080:rate=30:duration=" + d, "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-c:a", "ac3", "-shortest", out};
  spec.env = zelvane::childproc::MinimalEnvironment(ffmpeg);
  auto r = zelvane::childproc::Run(zb::Context(), spec);
  return !r.err;
}

// One GET; the body is chunked, and only its arrival is timed.
Timing getCompatible(std::uint16_t port, const std::string& path) {
  Timing t;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  const auto t0 = steady::now();
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) die("cannot send");
  std::vector<char> buf(1 << 20);
  std::string head;
  bool inBody = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!inBody) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0) die("the compatible stream answered " + head.substr(0, 12));
      inBody = true;
      if (head.size() > end + 4) {
        t.firstByte = seconds(steady::now() - t0);
        t.bytes += head.size() - end - 4;
      }
      continue;
    }
    if (t.bytes == 0) t.firstByte = seconds(steady::now() - t0);
    t.bytes += static_cast<std::uint64_t>(n);
  }
  t.total = seconds(steady::now() - t0);
  ::close(fd);
  return t;
}

// The argument vector with standard output on a pipe read to its end.
Timing pipeRun(const std::string& ffmpeg, const std::vector<std::string>& args) {
  Timing t;
  const auto t0 = steady::now();
  const auto ended = zelvane::benchsupport::pipedRun(ffmpeg, args, 1 << 20, [&](std::size_t n) {
    if (t.bytes == 0) t.firstByte = seconds(steady::now() - t0);
    t.bytes += static_cast<std::uint64_t>(n);
  });
  t.total = seconds(steady::now() - t0);
  if (!ended.piped) die("no pipe");
  if (!ended.started) die("cannot start ffmpeg");
  if (!ended.succeeded()) die("the reference run failed");
  return t;
}

void keepBest(Timing& best, const Timing& t) {
  if (best.total == 0 || t.total < best.total) best.total = t.total;
  if (best.firstByte == 0 || t.firstByte < best.firstByte) best.firstByte = t.firstByte;
  best.bytes = t.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  auto found = zelvane::childproc::LookPath("ffmpeg");
  if (!found.ok()) die("ffmpeg not found");
  const std::string ffmpeg = *found;
  const char* tmp = std::getenv("TMPDIR");
  zelvane::benchsupport::ScratchFolder scratch(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp", "compatible");
  const std::string work = scratch.path.string();
  const std::string rootPath = work + "/root";
  fs::create_directories(rootPath);
  const std::string plain = work + "/plain.mkv";
  const auto made0 = steady::now();
  if (!makeClip(ffmpeg, plain, secs)) die("cannot make the clip (ffmpeg with libx264 and ac3?)");
  std::printf("clip: %d s 1080p30 H.264/AC-3 Matroska, %llu bytes, made in %.1f s\n", secs,
              static_cast<unsigned long long>(fs::file_size(plain)), seconds(steady::now() - made0));
  fs::copy_file(plain, rootPath + "/film.mkv");

  std::unique_ptr<zl::Service> s = zelvane::benchsupport::freshLibrary(scratch.path);
  if (!s) die("no library");
  zelvane::catalogue::Catalogue& cat = *zl::ServiceTestAccess::catalogue(*s);
  zelvane::catalogue::StorageRoot root;
  root.ID = zelvane::catalogue::NewID();
  root.Path = rootPath;
  if (!cat.AddStorageRoot(zb::Context(), root).ok()) die("no root");
  // No external player: the compatible route or nothing.
  zl::playbackTestAccess::setProvider(*s, std::make_shared<zelvane::provider::VLC>(zelvane::provider::searchSources{}));
  const std::string id = zl::protectInPlace(*s, cat, rootPath, root.ID, "film.mkv");
  if (id.empty()) die("cannot protect the clip");

  std::mutex planMu;
  zelvane::mediacompat::Plan plan;
  zl::compatibleTestAccess::setRunner(
      *s, [&](const zb::Context& ctx, const std::string& exe, std::string_view input,
              const zelvane::mediacompat::Plan& p, zb::Writer* out, zb::Writer* err) {
        {
          std::lock_guard<std::mutex> held(planMu);
          plan = p;
        }
        return zelvane::mediaconvert::Stream(ctx, exe, input, p, out, err);
      });

  Timing ours, reference;
  std::string kind;
  for (int run = 0; run < 3; ++run) {
    auto started = s->StartPreferredPlayback(zb::Context(), id, false);
    if (!started.ok()) die("no playback: " + started.error().Text());
    if (started->Route != "embedded_transcode") die("route " + started->Route + ", not the compatible stream");
    kind = started->CompatibilityPlan;
    const std::string url = started->URL;  // http://127.0.0.1:PORT/compatible/...
    const std::size_t colon = url.find(':', 7);
    const std::size_t slash = url.find('/', colon);
    const auto port = static_cast<std::uint16_t>(std::atoi(url.substr(colon + 1, slash - colon - 1).c_str()));
    keepBest(ours, getCompatible(port, url.substr(slash)));
    s->StopPlayback(started->Token);

    zelvane::mediacompat::Plan chosen;
    {
      std::lock_guard<std::mutex> held(planMu);
      chosen = plan;
    }
    auto args = zelvane::mediaconvert::internal::arguments(plain, "pipe:1", false, chosen);
    if (!args.ok()) die("no reference command line: " + args.error().Text());
    keepBest(reference, pipeRun(ffmpeg, *args));
  }
  std::printf("plan %s (%s)\n", kind.c_str(), plan.Identity().c_str());
  std::printf("compatible stream: first byte %.0f ms, total %.3f s, %llu bytes\n", ours.firstByte * 1e3, ours.total,
              static_cast<unsigned long long>(ours.bytes));
  std::printf("ffmpeg on the plain file into a pipe: first byte %.0f ms, total %.3f s, %llu bytes\n",
              reference.firstByte * 1e3, reference.total, static_cast<unsigned long long>(reference.bytes));
  std::printf("total ratio %.3f (goal <= 1.15); first byte %+.0f ms from the reference (goal <= 300 ms)\n",
              ours.total / reference.total, (ours.firstByte - reference.firstByte) * 1e3);
  (void)s->Shutdown(zb::Context());
  return 0;
}
