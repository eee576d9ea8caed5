// thumbnail_bench [videos, default 1000]
// Makes one 2 s 320x240 H.264 clip with FFmpeg and as many distinct copies
// of it (remuxed with their own metadata), protects each in Secure Mode in a
// fresh library, then times RegenerateThumbnails over all of them (from the
// call to "complete") beside a plain loop of the engine's four frame grabs
// per video ("ffmpeg -ss <20/40/60/80 %> -i <plain file> -frames:v 1 ...
// png" into a pipe) on the plain copies. Prints both rates in thumbnails
// per second and their ratio (goal: at least 0.8). Run it under nice -n 19
// on a shared machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "childproc/childproc.h"
#include "common/ffmpeg_run.h"
#include "common/media_library.h"
#include "library/playback_test_support.h"
#include "library/test_support.h"
#include "library/thumbnails.h"
#include "metaprobe/input.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace zb = zelvane::base;
using steady = std::chrono::steady_clock;

namespace {

// Marked noreturn so that callers can go straight on to use what they have just checked, as main
// does with *found after the LookPath test.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "thumbnail bench: %s\n", why.c_str());
  std::exit(1);
}

using zelvane::benchsupport::ffmpegRun;
using zelvane::benchsupport::grab;
using zelvane::benchsupport::seconds;

// Formats milliseconds as the decimal seconds that ffmpeg's -ss takes, in integer arithmetic. The
// fraction is padded to three digits: 400 gives "0.400" and 1005 gives "1.005", where an unpadded
// 5 would read as half a second.
std::string secondsText(std::uint64_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, so the lower bound turns such an argument, zero
  // or a negative count into one video.
  const int videos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  // Has to agree with duration=2 in the clip's source below, since the grab positions are worked
  // out from it.
  constexpr std::uint64_t kDurationMS = 2000;
  auto found = zelvane::childproc::LookPath("ffmpeg");
  if (!found.ok()) die("ffmpeg not found");
  const std::string ffmpeg = *found;
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path; unset, empty or relative values fall back to
  // /tmp.
  zelvane::benchsupport::ScratchFolder scratch(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp", "thumbnail");
  const std::string work = scratch.path.string();
  const std::string rootPath = work + "/root", plainPath = work + "/plain";
  fs::create_directories(rootPath);
  fs::create_directories(plainPath);
  const std::string master = work + "/master.mp4";
  if (!ffmpegRun(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                          "-pix_fmt", "yuv420p", master})) {
    die("cannot make the clip (ffmpeg with libx264?)");
  }
  // This timer covers the copies, the library setup and the protecting. It is reported for
  // information and enters neither rate.
  const auto made0 = steady::now();
  std::vector<std::string> plains;
  for (int i = 0; i < videos; ++i) {
    const std::string name = "v" + std::to_string(i) + ".mp4";
    // Copying the stream avoids encoding each clip again, while the differing comment tag makes
    // the bytes of each file differ.
    if (!ffmpegRun(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-i", master, "-c", "copy", "-metadata",
                            "comment=" + std::to_string(i), plainPath + "/" + name})) {
      die("cannot copy the clip");
    }
    // Each clip exists twice: the one under root is protected in place, and the one under plain
    // stays readable for the reference loop.
    fs::copy_file(plainPath + "/" + name, rootPath + "/" + name);
    plains.push_back(plainPath + "/" + name);
  }

  std::unique_ptr<zl::Service> s = zelvane::benchsupport::freshLibrary(scratch.path);
  if (!s) die("no library");
  zelvane::catalogue::Catalogue& cat = *zl::ServiceTestAccess::catalogue(*s);
  zelvane::catalogue::StorageRoot root;
  root.ID = zelvane::catalogue::NewID();
  root.Path = rootPath;
  if (!cat.AddStorageRoot(zb::Context(), root).ok()) die("no root");
  for (int i = 0; i < videos; ++i) {
    // The names must match those generated in the copy loop above. An empty result counts as
    // failure, as a clip left out would make the two sides process different sets.
    if (zl::protectInPlace(*s, cat, rootPath, root.ID, "v" + std::to_string(i) + ".mp4").empty()) {
      die("cannot protect a clip");
    }
  }
  std::printf("%d videos (2 s, 320x240 H.264) made and protected in %.1f s\n", videos, seconds(steady::now() - made0));
  // Checked before either side is timed, so an unavailable system ends the run at once instead of
  // after the long reference loop.
  if (!s->InitialiseThumbnailSystem(zb::Context()).ok() || s->ThumbnailStatus().Capability.State != "available") {
    die("the thumbnail system is not available");
  }

  // The reference: the engine's four grabs per video on the plain copies.
  const auto ref0 = steady::now();
  int refFailures = 0;
  for (const std::string& plain : plains) {
    for (int p : {20, 40, 60, 80}) {
      // For the 2000 ms clip the positions are 400, 800, 1200 and 1600 ms.
      const std::uint64_t ts = kDurationMS * static_cast<std::uint64_t>(p) / 100;
      // Placing -ss before -i makes ffmpeg seek in the input rather than decode and discard up to
      // that point. The scale filter fits the frame inside 640x360 and keeps its shape, so 320x240
      // becomes 480x360.
      if (!grab(ffmpeg, {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", secondsText(ts), "-format_whitelist",
                         zelvane::metaprobe::kLocalFormats, "-i", plain, "-map", "0:v:0", "-frames:v", "1", "-an",
                         "-sn", "-dn", "-vf", "scale=640:360:force_original_aspect_ratio=decrease:flags=lanczos", "-f",
                         "image2pipe", "-vcodec", "png", "pipe:1"})) {
        // A failed grab does not stop the loop, but the count is printed, because failures mean
        // the reference did less than its full work.
        ++refFailures;
      }
    }
  }
  const double refSeconds = seconds(steady::now() - ref0);

  const auto ours0 = steady::now();
  auto started = s->RegenerateThumbnails(zb::Context(), {});
  if (!started.ok()) die("no regeneration: " + started.error().Text());
  zl::ThumbnailJobStatus done;
  // The job runs in the background, so its state is polled until it reaches one of three final
  // states. The 20 ms sleep can add about that much to the measured time, which matters only for
  // very small counts.
  for (;;) {
    done = s->ThumbnailStatus().Job;
    if (done.State == "complete" || done.State == "cancelled" || done.State == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double oursSeconds = seconds(steady::now() - ours0);
  // The rate uses completed thumbnails alone, so failed items lower it. A cancelled or failed job
  // is still printed with its state.
  std::printf("RegenerateThumbnails: %s, %lld completed, %lld failed, %.1f s, %.2f thumbnails/s\n", done.State.c_str(),
              static_cast<long long>(done.Completed), static_cast<long long>(done.Failed), oursSeconds,
              static_cast<double>(done.Completed) / oursSeconds);
  std::printf("plain loop of 4 grabs per video: %d failed grabs, %.1f s, %.2f videos/s\n", refFailures, refSeconds,
              videos / refSeconds);
  // One thumbnail is set against one video's four grabs. With 1000 videos, a reference of 100 s is
  // 10 per second; 900 completed in 100 s is 9 per second, a ratio of 0.9.
  std::printf("rate ratio %.3f (goal >= 0.8)\n", (static_cast<double>(done.Completed) / oursSeconds) / (videos / refSeconds));
  (void)s->Shutdown(zb::Context());
  return 0;
}
