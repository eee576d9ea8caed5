// finalised_cast_bench [remux seconds, default 120] [transcode seconds, default 60]
// Makes two 1080p30 H.264/AAC Matroska clips with FFmpeg (a lossless one
// for the remux, so that it carries as many bytes as a long film would, and an ordinary one
// for the transcode), protects them in Secure Mode in a fresh library and
// times PrepareRemoteCompatibleMedia of each (a finished MP4, index at the
// front) beside the same FFmpeg argument vector started by posix_spawn on
// the plain file (standard input), alternating, after one warm-up of each.
// Every prepared run has a new preparation id, so it converts anew. Prints
// the medians of three and their ratios. Goals: remux within 1.15 times,
// transcode within 1.05 times. Run it under nice -n 19 on a shared machine.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/bytes.h"
#include "cast/preparations.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "childproc/childproc.h"
#include "common/media_library.h"
#include "library/cast_finalised_test_access.h"
#include "library/playback_test_support.h"
#include "library/test_support.h"
#include "mediacompat/planner.h"
#include "mediaconvert/internal.h"
#include "servermode/host.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace zb = zelvane::base;
namespace mc = zelvane::mediacompat;
using steady = std::chrono::steady_clock;
using zelvane::benchsupport::seconds;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "finalised cast bench: %s\n", why.c_str());
  std::exit(1);
}

bool makeClip(const std::string& ffmpeg, const std::string& out, int secs, bool lossless) {
  zelvane::childproc::Spec spec;
  spec.executable = ffmpeg;
  const std::string d = std::to_string(secs);
  spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=1920x1080:rate=30:duration=" + d, "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  if (lossless) spec.args.insert(spec.args.end(), {"-qp", "0"});
  spec.args.insert(spec.args.end(), {"-c:a", "aac", "-shortest", out});
  spec.env = zelvane::childproc::MinimalEnvironment(ffmpeg);
  auto r = zelvane::childproc::Run(zb::Context(), spec);
  return !r.err;
}

// A finished MP4 for a Samsung AllShare 1.0 TV: the remux keeps both
// streams, the full transcode re-encodes them within the TV's limits.
mc::Plan samsungPlan(std::string_view kind) {
  mc::Plan p;
  p.Kind = std::string(kind);
  p.Target.Container = "mp4";
  p.Target.VideoCodec = "h264";
  p.Target.AudioCodec = "aac";
  p.TargetClass = "samsungmodelallshare10";
  p.Provider = "dlna";
  p.Transport = "http";
  p.Evidence = "PROBED";
  p.FinalisedOutput = true;
  if (kind == mc::KindTranscodeFull) {
    p.Target.VideoProfile = "high";
    p.Target.MaximumWidth = 1920;
    p.Target.MaximumHeight = 1080;
    p.Target.MaximumFrameRate = 30;
    p.Target.VideoBitDepth = 8;
    p.Target.AudioChannels = 2;
    p.Target.MaximumVideoLevel = 41;
    p.Target.MaximumVideoBitrate = 8'000'000;
  } else {
    p.PreserveVideo = true;
    p.PreserveAudio = true;
  }
  return p;
}

// The library's run: a fresh preparation id, the call to its finished
// source; the time and the output's size.
std::pair<double, std::int64_t> prepared(zl::Service& s, const std::string& id, const mc::Plan& plan) {
  std::vector<std::uint8_t> raw(16);
  if (!zb::ReadRandom(nullptr, raw).ok()) die("no random bytes");
  auto correlation = std::make_shared<zelvane::cast::CastPreparationCorrelation>();
  correlation->PreparationID = zb::HexEncode(raw);
  const zb::Context ctx = zelvane::cast::withCastPreparationCorrelation(zb::Context(), correlation);
  const auto t0 = steady::now();
  auto src = s.PrepareRemoteCompatibleMedia(ctx, id, s.SecurityEpoch(), plan, "FULL");
  const double took = seconds(steady::now() - t0);
  if (!src.ok()) {
    auto m = s.RemoteMedia(zb::Context(), id, s.SecurityEpoch(), "FULL");
    die("PrepareRemoteCompatibleMedia: " + src.error().Text() +
        (m.ok() ? (m->Available ? " (the item is available)" : " (the item is unavailable)")
                : " (no remote record: " + m.error().Text() + ")"));
  }
  if (!src->Finalised) die("the source is not a finished file");
  const std::int64_t size = src->Size;
  if (src->Closer) (void)src->Closer->Close();
  return {took, size};
}

// The same argument vector on the plain file as standard input.
std::pair<double, std::int64_t> reference(const std::string& ffmpeg, const std::string& plain,
                                          const std::vector<std::string>& args, const std::string& out) {
  fs::remove(out);
  std::vector<std::string> argv{ffmpeg};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto t0 = steady::now();
  const int status =
      zelvane::benchsupport::runQuiet(argv, plain, zelvane::childproc::MinimalEnvironment(ffmpeg), true);
  const double took = seconds(steady::now() - t0);
  if (status < 0) die("cannot start ffmpeg");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the reference run failed");
  const auto size = static_cast<std::int64_t>(fs::file_size(out));
  fs::remove(out);
  return {took, size};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(zl::Service& s, const std::string& ffmpeg, const std::string& id, const std::string& plain,
             const std::string& work, std::string_view kind, double goal) {
  const mc::Plan plan = samsungPlan(kind);
  const std::string out = work + "/reference.mp4";
  const bool transcodes = kind == mc::KindTranscodeFull;
  const std::string encoder = transcodes ? zelvane::mediaconvert::internal::h264Encoder(zb::Context(), ffmpeg)
                                         : std::string(zelvane::mediaconvert::internal::kOpenH264);
  auto args = zelvane::mediaconvert::internal::arguments("pipe:0", out, true, plan, encoder);
  if (!args.ok()) die("no command line: " + args.error().Text());
  // Both warmed once, then alternating.
  (void)prepared(s, id, plan);
  (void)reference(ffmpeg, plain, *args, out);
  std::vector<double> ours, theirs;
  std::int64_t oursSize = 0, theirSize = 0;
  for (int run = 0; run < 3; ++run) {
    auto [a, as] = prepared(s, id, plan);
    auto [b, bs] = reference(ffmpeg, plain, *args, out);
    ours.push_back(a);
    theirs.push_back(b);
    oursSize = as;
    theirSize = bs;
    std::printf("  %s run %d: prepared %.3f s, reference %.3f s\n", std::string(kind).c_str(), run + 1, a, b);
  }
  const double mo = median(ours), mt = median(theirs);
  std::printf("%s (%s): PrepareRemoteCompatibleMedia median %.3f s (%lld bytes); ffmpeg by posix_spawn on the plain "
              "file median %.3f s (%lld bytes); ratio %.3f (goal <= %.2f)\n",
              std::string(kind).c_str(), encoder.c_str(), mo, static_cast<long long>(oursSize), mt,
              static_cast<long long>(theirSize), mo / mt, goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int remuxSecs = argc > 1 ? std::atoi(argv[1]) : 120;
  const int transcodeSecs = argc > 2 ? std::atoi(argv[2]) : 60;
  auto found = zelvane::childproc::LookPath("ffmpeg");
  if (!found.ok()) die("ffmpeg not found");
  const std::string ffmpeg = *found;
  const char* tmp = std::getenv("TMPDIR");
  zelvane::benchsupport::ScratchFolder scratch(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp", "finalised-cast");
  const std::string work = scratch.path.string();
  const std::string rootPath = work + "/root";
  fs::create_directories(rootPath);
  const std::string remuxPlain = work + "/remux.mkv", transcodePlain = work + "/transcode.mkv";
  const auto made0 = steady::now();
  if (!makeClip(ffmpeg, remuxPlain, remuxSecs, true) || !makeClip(ffmpeg, transcodePlain, transcodeSecs, false)) {
    die("cannot make the clips (ffmpeg with libx264 and aac?)");
  }
  std::printf("clips: remux %d s lossless 1080p30 H.264/AAC Matroska, %llu bytes; transcode %d s, %llu bytes; made "
              "in %.1f s\n",
              remuxSecs, static_cast<unsigned long long>(fs::file_size(remuxPlain)), transcodeSecs,
              static_cast<unsigned long long>(fs::file_size(transcodePlain)), seconds(steady::now() - made0));
  fs::copy_file(remuxPlain, rootPath + "/remux.mkv");
  fs::copy_file(transcodePlain, rootPath + "/transcode.mkv");

  std::unique_ptr<zl::Service> s = zelvane::benchsupport::freshLibrary(scratch.path);
  if (!s) die("no library");
  // The same FFmpeg as the reference, without the window's tool detection.
  zl::castFinalisedTestAccess::setExecutable(*s, ffmpeg);
  zelvane::catalogue::Catalogue& cat = *zl::ServiceTestAccess::catalogue(*s);
  zelvane::catalogue::StorageRoot root;
  root.ID = zelvane::catalogue::NewID();
  root.Path = rootPath;
  if (!cat.AddStorageRoot(zb::Context(), root).ok()) die("no root");
  const std::string remuxAsset = zl::protectInPlace(*s, cat, rootPath, root.ID, "remux.mkv");
  const std::string transcodeAsset = zl::protectInPlace(*s, cat, rootPath, root.ID, "transcode.mkv");
  if (remuxAsset.empty() || transcodeAsset.empty()) die("cannot protect the clips");
  // Each asset's catalogue item as an index would hold it, with the facts
  // a probe would have stored (the bench's library runs neither).
  auto itemOf = [&](const std::string& asset, const std::string& rel, int secs) -> zelvane::catalogue::IndexedMedia {
    zelvane::catalogue::IndexedMedia m;
    m.ID = asset;
    m.StorageRootID = root.ID;
    m.Private.Version = 1;
    m.Private.Kind = std::string(zelvane::catalogue::kMediaIndexProtected);
    m.Private.AssetID = asset;
    m.Private.RelativePath = rel;
    m.Private.OriginalName = rel;
    m.Private.Size = fs::file_size(work + "/" + rel);
    m.Private.Facts.MIMEType = "video/x-matroska";
    m.Private.Facts.MediaType = "video";
    // No duration: the output bound then follows the source size (a
    // lossless source remuxes to far more than its duration suggests).
    (void)secs;
    return m;
  };
  std::vector<zelvane::catalogue::IndexedMedia> index = {itemOf(remuxAsset, "remux.mkv", remuxSecs),
                                                         itemOf(transcodeAsset, "transcode.mkv", transcodeSecs)};
  for (std::size_t i = 0; i < index.size(); ++i) index[i].CreatedUnixMS = static_cast<std::int64_t>(i + 1);
  if (auto st = cat.ReplaceMediaIndexForRoot(zb::Context(), root.ID, index); !st.ok()) {
    die("cannot index the clips: " + st.error().Text());
  }
  const std::string remuxID = remuxAsset, transcodeID = transcodeAsset;

  compare(*s, ffmpeg, remuxID, remuxPlain, work, mc::KindRemux, 1.15);
  compare(*s, ffmpeg, transcodeID, transcodePlain, work, mc::KindTranscodeFull, 1.05);
  (void)s->Shutdown(zb::Context());
  return 0;
}
