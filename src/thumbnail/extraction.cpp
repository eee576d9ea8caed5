// Duration probes and frame grabs. One process-wide lock lets a single
// FFmpeg run of these at a time; it is waited on in slices that watch the
// caller's context, so a cancelled caller never queues behind a long grab.
#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "metaprobe/input.h"
#include "thumbnail/errors.h"
#include "thumbnail/extractor.h"

namespace zelvane::thumbnail {

namespace {

// Not recursive: a thread that holds it must not call ProbeDuration or Generate, as both take it.
std::timed_mutex extractionMu;

constexpr auto kLockSlice = std::chrono::milliseconds(50);

// Takes the extraction lock unless ctx ends first.
bool lockExtraction(const base::Context& ctx) {
  // A context that has already ended gives false without trying the lock. Otherwise the end is
  // noticed after at most about one slice of waiting.
  while (!ctx.Done()) {
    if (extractionMu.try_lock_for(kLockSlice)) return true;
  }
  return false;
}

// Only unlocks, never locks: create it right after lockExtraction has returned true, on the same
// thread, and do not copy it, or the mutex would be unlocked twice.
struct extractionLockHeld {
  ~extractionLockHeld() { extractionMu.unlock(); }
};

std::chrono::steady_clock::duration runTimeout(std::chrono::steady_clock::duration t) {
  // A time-out of zero or less counts as not set and becomes 30 seconds.
  return t > std::chrono::steady_clock::duration::zero() ? t : std::chrono::seconds(30);
}

// The probe program beside the executable, with the executable's own
// extension as written.
std::string probeBeside(const std::string& executable) {
  const std::size_t slash = executable.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : executable.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  // A dot in first place starts a hidden file's name, not an extension. So "/opt/ff/ffmpeg.exe"
  // gives "/opt/ff/ffprobe.exe", and a bare "ffmpeg" gives "ffprobe" with no directory.
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  return dir + "ffprobe" + ext;
}

bool regularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The milliseconds are padded to three digits: 1005 gives "1.005", not "1.5".
std::string secondsText(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

void wipeCandidates(std::vector<Candidate>& cs) {
  // The image bytes are overwritten before clear() releases them.
  for (Candidate& c : cs) base::Wipe(c.Image);
  cs.clear();
}

}  // namespace

// Asks the probe program for the container's duration and returns it in whole milliseconds, never
// 0. Apart from a missing executable and a time-out, every failure reads as
// ErrDurationUnavailable, including a cancelled caller.
base::Result<std::uint64_t> Extractor::ProbeDuration(const base::Context& ctx, std::string_view url) const {
  if (!loopbackSourceURL(url)) return ErrDurationUnavailable;
  const runSettings run = settings();
  if (run.executable.empty()) return ErrDependencyNotDetected;
  const std::string probe = probeBeside(run.executable);
  if (!regularFile(probe)) return ErrDurationUnavailable;
  auto timed = base::WithTimeout(ctx, runTimeout(run.timeout));
  const base::Context tctx = timed.first;
  const base::CancelFunc cancel = timed.second;
  // The lock is taken only once the time-out runs, so waiting for it uses
  // the time-out up.
  auto probeRun = [&]() -> base::Result<base::Bytes> {
    if (!lockExtraction(tctx)) return tctx.Err();
    // Released when the lambda returns, so the output is parsed without holding up other runs.
    extractionLockHeld held;
    return run.runner(tctx, probe,
                      {"-v", "error", "-print_format", "json", "-show_format", "-protocol_whitelist", "http,tcp",
                       "-format_whitelist", metaprobe::kLocalFormats, "--", std::string(url)},
                      kProbeOutputLimit);
  };
  base::Result<base::Bytes> out = probeRun();
  // Read before cancel(), so that this function's own cancel cannot be mistaken for the cause. It
  // also covers a time-out that passed while waiting for the lock.
  const bool deadline = base::Is(tctx.Err(), base::ErrDeadlineExceeded);
  cancel();
  if (!out.ok()) return deadline ? ErrCandidateTimeout : ErrDurationUnavailable;
  std::string text;
  {
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object test and leaves text empty. The document holds its own copies, so the raw output
    // can be wiped at once.
    nlohmann::json doc = nlohmann::json::parse(out->begin(), out->end(), nullptr, false);
    base::Wipe(*out);
    if (doc.is_object() && doc.contains("format") && doc["format"].is_object() &&
        doc["format"].contains("duration") && doc["format"]["duration"].is_string()) {
      text = doc["format"]["duration"].get<std::string>();
    }
  }
  if (text.empty()) return ErrDurationUnavailable;
  // A plain decimal number: digits with at most one point, nothing else.
  double seconds = 0;
  {
    // std::stod alone would also take "inf", "1e5" or a number followed by other text, so the
    // characters are checked first. It can still throw for a run of digits too long for a double.
    bool digits = false, point = false;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        return ErrDurationUnavailable;
      }
    }
    if (!digits) return ErrDurationUnavailable;
    try {
      seconds = std::stod(text);
    } catch (...) {
      return ErrDurationUnavailable;
    }
  }
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 18446744073709550.0) return ErrDurationUnavailable;
  // Adding 0.5 rounds to the nearest millisecond: 12.3456 gives 12346, while 0.0004 gives 0 and is
  // refused below.
  const auto ms = static_cast<std::uint64_t>(seconds * 1000 + 0.5);
  if (ms == 0) return ErrDurationUnavailable;
  return ms;
}

// Grabs a frame at each candidate position, scores it and selects the best. A failed or rejected
// position is counted and the loop goes on; only the end of ctx stops it early. When no frame is
// usable, the counters in generation are still returned beside the error.
Extractor::Generated Extractor::Generate(const base::Context& ctx, std::string_view url,
                                         std::uint64_t durationMS) const {
  Generated out;
  const runSettings run = settings();
  if (run.executable.empty()) {
    out.err = ErrDependencyNotDetected;
    return out;
  }
  if (!loopbackSourceURL(url)) {
    out.err = ErrCandidateDecode;
    return out;
  }
  if (durationMS == 0) {
    out.err = ErrDurationUnavailable;
    return out;
  }
  if (!lockExtraction(ctx)) {
    out.err = ctx.Err();
    return out;
  }
  // Held until return, so all positions run as one block and no other probe or grab comes between
  // them. Each run gets its own time-out, and the wait for the lock counts against none of them.
  extractionLockHeld held;
  Generation& g = out.generation;
  // Cancellation returns no partial result: the images are wiped, then the counters are reset. g
  // refers to out.generation and so sees the empty value too.
  auto cancelled = [&]() {
    wipeCandidates(g.Candidates);
    out.generation = Generation{};
    out.err = ctx.Err();
    return out;
  };
  int best = -1;
  for (int p : kCandidatePositions) {
    if (ctx.Done()) return cancelled();
    ++g.Attempts;
    // A position is a percentage of the duration: 50 in 90000 ms gives 45000, passed on as
    // "45.000". The clamp below keeps the seek before the end and cannot wrap, since a duration of
    // 0 was refused above.
    std::uint64_t ts = durationMS * static_cast<std::uint64_t>(p) / 100;
    if (ts >= durationMS) ts = durationMS - 1;
    auto [rctx, cancel] = base::WithTimeout(ctx, runTimeout(run.timeout));
    // -ss before -i seeks in the input instead of decoding up to the position. The scale filter
    // fits the frame into 640 by 360 and keeps its shape: 1440 by 1080 becomes 480 by 360.
    base::Result<base::Bytes> res = run.runner(
        rctx, run.executable,
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", secondsText(ts), "-protocol_whitelist", "http,tcp",
         "-format_whitelist", metaprobe::kLocalFormats, "-i", std::string(url), "-map", "0:v:0", "-frames:v", "1",
         "-an", "-sn", "-dn", "-vf", "scale=640:360:force_original_aspect_ratio=decrease:flags=lanczos", "-f",
         "image2pipe", "-vcodec", "png", "pipe:1"},
        kFrameOutputLimit);
    // Only this run's own time-out counts; if the caller's context has ended, the run is treated
    // as cancelled.
    const bool deadline = base::Is(rctx.Err(), base::ErrDeadlineExceeded) && !ctx.Done();
    cancel();
    if (!res.ok()) {
      // Checked before any counting, so a run broken off by the caller is not recorded as a
      // failure of the candidate.
      if (ctx.Done()) return cancelled();
      ++g.Failures;
      const base::Error& e = res.error();
      if (deadline || base::Is(e, base::ErrDeadlineExceeded)) {
        ++g.Timeouts;
        g.LastFailure = "Timeout";
        g.LastExitCode = 0;
        g.LastDiagnostic = "candidate extraction exceeded its deadline";
      } else if (base::Is(e, ErrOutputLimit)) {
        ++g.OutputLimits;
        g.LastFailure = "OutputLimit";
        g.LastExitCode = 0;
        g.LastDiagnostic = "candidate output exceeded the bounded pipe limit";
      } else if (const auto* pe = base::As<providerProcessError>(e)) {
        ++g.DecodeFailures;
        g.LastFailure = pe->category();
        g.LastExitCode = pe->exitCode();
        g.LastDiagnostic = pe->detail();
      } else {
        ++g.DecodeFailures;
        g.LastFailure = "DecodeFailure";
        g.LastExitCode = 0;
        g.LastDiagnostic = "candidate image could not be decoded";
      }
      continue;
    }
    Prepared prep = DecodeAndPrepare(*res);
    base::Wipe(*res);
    if (prep.err) {
      ++g.Failures;
      ++g.DecodeFailures;
      base::Wipe(prep.png);
      continue;
    }
    if (!prep.score.Usable) {
      base::Wipe(prep.png);
      ++g.Rejected;
      continue;
    }
    g.Candidates.push_back(Candidate{p, ts, prep.score, std::move(prep.png)});
    // Taken after push_back, which may move the elements. best is kept as an index for the same
    // reason.
    const Candidate& c = g.Candidates.back();
    if (best < 0) {
      best = static_cast<int>(g.Candidates.size()) - 1;
    } else {
      const Candidate& b = g.Candidates[static_cast<std::size_t>(best)];
      // Being acceptable outranks the total: an acceptable frame with 3 beats one with 9 that is
      // not. Between equals only a higher total wins, so a tie keeps the earlier frame.
      if ((c.Score.Acceptable && !b.Score.Acceptable) ||
          (c.Score.Acceptable == b.Score.Acceptable && c.Score.Total > b.Score.Total)) {
        best = static_cast<int>(g.Candidates.size()) - 1;
      }
    }
  }
  if (best < 0) {
    // The order decides mixed cases: one rejected frame outweighs any number of time-outs, the
    // time-out error needs every attempt to have timed out, and a single output overrun is
    // reported ahead of the general error.
    if (g.Rejected > 0) {
      out.err = ErrAllCandidatesUnusable;
    } else if (g.Timeouts == g.Attempts) {
      out.err = ErrCandidateTimeout;
    } else if (g.OutputLimits > 0) {
      out.err = ErrOutputLimit;
    } else {
      out.err = ErrNoValidCandidate;
    }
    return out;
  }
  // A copy: the chosen frame also stays in Candidates, so its image bytes exist twice.
  g.Selected = g.Candidates[static_cast<std::size_t>(best)];
  return out;
}

}  // namespace zelvane::thumbnail
