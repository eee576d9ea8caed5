// mediaconvert_bench [remux seconds, default 60] [transcode seconds, default 20]
// Makes a 1080p30 lavfi clip, then times Stream's REMUX to fragmented MP4
// into a counting writer beside the same argument vector run by a plain
// posix_spawn with standard output on /dev/null, best of three each, and
// prints the throughput ratio. Then times a TRANSCODE_FULL of a 1080p30
// clip to the Samsung target with the mapped H.264 encoder and prints it as
// a multiple of real time. Run it under nice -n 19 on a shared machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "childproc/childproc.h"
#include "mediacompat/targets.h"
#include "mediaconvert/ffmpeg.h"
#include "mediaconvert/internal.h"

using namespace zelvane;

namespace {

// Removes the bench's temporary folder on every way out of main.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    // An empty path means no folder was made, so there is nothing to delete.
    if (path.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, which matters in a
    // destructor: an exception leaving it would end the program.
    std::filesystem::remove_all(path, ec);
  }
};

struct Counter final : base::Writer {
  std::uint64_t bytes = 0;
  base::IOResult Write(base::ByteView buf) override {
    bytes += buf.size();
    // Claims the whole buffer with an empty error, so the producer never sees a short write and
    // the sink costs little more than an addition.
    return {buf.size(), {}};
  }
};

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool makeClip(const std::string& ffmpeg, const std::string& out, int seconds) {
  childproc::Spec spec;
  spec.executable = ffmpeg;
  std::string d = std::to_string(seconds);
  // Both lavfi inputs get the same duration. The streams are encoded as H.264 and AAC, which MP4
  // can also carry, and the .mkv suffix of out selects Matroska.
  spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=1920x1080:rate=30:duration=" + d, "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
               "-shortest", out};
  spec.env = childproc::MinimalEnvironment(ffmpeg);
  auto r = childproc::Run(base::Context(), spec);
  // stderrData is printed by explicit length, so it needs no terminating NUL.
  if (r.err) std::fprintf(stderr, "clip: %s\n%.*s\n", r.err.Text().c_str(), int(r.stderrData.size()),
                          reinterpret_cast<const char*>(r.stderrData.data()));
  return !r.err;
}

// The same argument vector with a plain posix_spawn, output on /dev/null.
bool plainRun(const std::string& ffmpeg, const std::vector<std::string>& args) {
  // Element 0 is the program's own name, as argv expects; args holds only what follows it. The
  // pointers in argv point into these strings, so store must not change size or go away before the
  // spawn.
  std::vector<std::string> store{ffmpeg};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These opens happen in the child, on descriptors 0, 1 and 2; the bench's own streams stay as
  // they are.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> envStore = childproc::MinimalEnvironment(ffmpeg);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so ffmpeg has to be a usable path, here the one LookPath
  // found. It returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, ffmpeg.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int remuxSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int transcodeSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  auto found = childproc::LookPath("ffmpeg");
  if (!found.ok()) {
    std::fprintf(stderr, "ffmpeg not found\n");
    return 1;
  }
  const std::string ffmpeg = *found;
  const char* tmp = std::getenv("TMPDIR");
  // A relative or unset TMPDIR falls back to /tmp. mkdtemp then overwrites the six X characters in
  // place, so work holds the real folder name afterwards.
  std::string work = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/mediaconvert-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return 1;
  // Declared only once the folder exists; from here each return, early or not, removes it along
  // with the clips.
  WorkDir cleanup{work};
  const std::string clip = work + "/clip.mkv";
  const std::string shortClip = work + "/short.mkv";
  if (!makeClip(ffmpeg, clip, remuxSeconds) || !makeClip(ffmpeg, shortClip, transcodeSeconds)) return 1;

  mediacompat::Plan remux;
  remux.Kind = "REMUX";
  remux.Target.Container = "mp4";
  double bestStream = 0, bestPlain = 0;
  std::uint64_t bytes = 0;
  // Built once from the same clip and plan that Stream gets, with pipe:1 (standard output) as
  // destination, which plainRun points at /dev/null.
  auto args = mediaconvert::internal::arguments(clip, "pipe:1", false, remux);
  if (!args.ok()) return 1;
  // The two ways alternate within each round, so a slow spell on the machine is less likely to hit
  // only one of them. A best of 0 means no round has been timed yet.
  for (int i = 0; i < 3; ++i) {
    Counter out;
    double t = timed([&] {
      auto s = mediaconvert::Stream(base::Context(), ffmpeg, clip, remux, &out, nullptr);
      if (!s.ok()) std::fprintf(stderr, "stream: %s\n", s.error().Text().c_str());
    });
    bytes = out.bytes;
    if (bestStream == 0 || t < bestStream) bestStream = t;
    double p = timed([&] {
      if (!plainRun(ffmpeg, *args)) std::fprintf(stderr, "plain run failed\n");
    });
    if (bestPlain == 0 || p < bestPlain) bestPlain = p;
  }
  std::printf("REMUX %d s 1080p30 to fragmented MP4: %llu bytes\n", remuxSeconds, (unsigned long long)bytes);
  std::printf("  Stream into a counting writer: %.3f s (%.1f MB/s)\n", bestStream, bytes / bestStream / 1e6);
  std::printf("  plain posix_spawn, stdout on /dev/null: %.3f s\n", bestPlain);
  // For equal work, throughput is inverse to time, hence plain over Stream: 1.9 s plain against
  // 2.0 s through Stream gives 0.950.
  std::printf("  throughput ratio Stream / plain: %.3f (goal >= 0.95)\n", bestPlain / bestStream);

  // Written by hand and not probed from short.mkv, which really holds H.264 and AAC. The planner
  // is given these values, so they decide the plan, while ffmpeg still decodes the actual clip.
  mediacompat::SourceProfile src;
  src.MIMEType = "video/x-matroska";
  src.VideoCodec = "mpeg4";  // forces video conversion
  src.AudioCodec = "flac";   // and audio conversion
  src.Width = 1920;
  src.Height = 1080;
  src.FrameRate = 30;
  src.BitDepth = 8;
  src.AudioChannels = 2;
  src.Knowledge = mediacompat::SourceKnowledge{true, true, true, true, true, true, true, true, true};
  mediacompat::Plan full = mediacompat::Planner().Plan(src, mediacompat::SamsungTarget("", "PROBED"));
  // Looked up outside the timed section and used only as a label in the last line printed; Stream
  // is not handed it.
  std::string encoder = mediaconvert::internal::h264Encoder(base::Context(), ffmpeg);
  Counter out;
  double t = timed([&] {
    auto s = mediaconvert::Stream(base::Context(), ffmpeg, shortClip, full, &out, nullptr);
    if (!s.ok()) std::fprintf(stderr, "transcode: %s\n", s.error().Text().c_str());
  });
  // Clip length over elapsed time: 20 s of video converted in 5 s prints 4.00x, and a value below
  // 1 is slower than playback.
  std::printf("%s %d s 1080p30 (%s, %s): %.2f s, %.2fx real time\n", full.Kind.c_str(), transcodeSeconds,
              encoder.c_str(), full.Identity().c_str(), t, transcodeSeconds / t);
  return 0;
}
