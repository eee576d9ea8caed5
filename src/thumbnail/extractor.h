// Finding FFmpeg and proving it works: the Extractor remembers the last
// executable examined and its Capability (state, version line, whether the
// path was the user's choice or the program's managed copy). Every FFmpeg
// run of this package goes through the bounded runner here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::thumbnail {

// The state words of a Capability.
using CapabilityState = std::string;
inline constexpr std::string_view StateAvailable = "available";
inline constexpr std::string_view StateHealthCheckFailed = "health_check_failed";
inline constexpr std::string_view StateNotDetected = "not_detected";

inline constexpr std::string_view kVersionUnavailable = "Detected (version unavailable)";

struct Capability {
  CapabilityState State;  // empty before the first detection
  std::string Version;
  bool Configured = false;
  bool Managed = false;
  bool operator==(const Capability&) const = default;
};

// JSON keys state, version (left out when empty), configured and managed
// (left out when false).
void to_json(nlohmann::ordered_json& j, const Capability& c);

// A child process that did not run, or ran and failed. Its text is always
// "thumbnail extraction provider failed" and it wraps ErrCandidateDecode.
class providerProcessError final : public base::ErrorImpl {
public:
  providerProcessError(std::string category, int exitCode, std::string detail);
  const std::string& category() const { return category_; }  // "ProviderExit" or "ProviderStart"
  int exitCode() const { return exitCode_; }
  const std::string& detail() const { return detail_; }

private:
  std::string category_;
  int exitCode_;
  std::string detail_;
};

// Runs a frame grab or a duration probe: the executable, its arguments and
// the standard-output limit in bytes; gives the standard output.
using candidateRunner = std::function<base::Result<base::Bytes>(
    const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
    std::size_t outputLimit)>;

// The default runner: the minimal environment, stdin on /dev/null, standard
// output bounded by outputLimit and error output by 8 KiB, the process group
// killed when the context ends. Fails with ErrOutputLimit when the output
// went past its limit (whatever the exit), the context's error when it ended
// the run, or a providerProcessError whose detail is the sanitised error
// output (the executable and the arguments hidden).
base::Result<base::Bytes> runBounded(const base::Context& ctx, const std::string& executable,
                                     const std::vector<std::string>& args, std::size_t outputLimit);

// Where automatic detection looks. The process's own values by default;
// tests substitute their own.
struct discoverySources {
  bool hasPath = false;
  std::string pathValue;       // PATH
  std::string selfExecutable;  // the running program; empty when unknown
  std::string home;            // HOME; empty when unset
  std::vector<std::string> fixedFolders;
  // The managed copy: its path (installing it when needed) or empty, whether
  // a path is that copy, and a forced repair giving the new path or empty.
  std::function<std::string()> bundledCandidate;
  std::function<bool(const std::string&)> isBundled;
  std::function<std::string()> repair;
};
discoverySources processDiscoverySources();

// The candidate list of automatic detection, in order, without repeats.
std::vector<std::string> automaticFFmpegCandidates(const discoverySources& src);
// A regular file (a link is refused) that we may execute.
bool validExecutable(const std::string& path);
// Both paths after a POSIX lexical clean, compared exactly.
bool samePath(std::string_view a, std::string_view b);

class Extractor {
public:
  // A timeout of zero or less means 30 seconds; no runner means runBounded.
  explicit Extractor(std::chrono::steady_clock::duration timeout = std::chrono::seconds(30),
                     candidateRunner runner = {}, discoverySources sources = processDiscoverySources());

  // Detections run one at a time. An automatic detection asked for while
  // another one runs waits for it and takes its outcome when that found an
  // available FFmpeg, so the start-up's detection and a first play's never
  // both run FFmpeg's checks.
  Capability Detect(const base::Context& ctx) EXCLUDES(mu, detectMu);
  Capability DetectConfigured(const base::Context& ctx, std::string_view path) EXCLUDES(mu, detectMu);
  Capability DetectRestored(const base::Context& ctx, std::string_view path) EXCLUDES(mu, detectMu);
  Capability GetCapability() const EXCLUDES(mu);
  // The stored executable when the stored state is "available", else "".
  std::string Executable() const EXCLUDES(mu);
  // Tests only: automatic detections that are waiting for the one running,
  // so a test can hold the running one until another has joined it.
  std::size_t waitingDetectionsForTest() const EXCLUDES(mu);

  // What a run reads once at its start: the executable (as Executable), the
  // per-run time-out and the runner (never empty).
  struct runSettings {
    std::string executable;
    std::chrono::steady_clock::duration timeout;
    candidateRunner runner;
  };
  runSettings settings() const EXCLUDES(mu);

  // The duration in milliseconds of the medium behind a loopback URL,
  // probed by the ffprobe beside the executable.
  base::Result<std::uint64_t> ProbeDuration(const base::Context& ctx, std::string_view url) const EXCLUDES(mu);
  // Grabs a frame at 20, 40, 60 and 80 percent of the duration and picks the
  // best; the counters are filled whatever the outcome.
  struct Generated {
    Generation generation;
    base::Error err;
  };
  Generated Generate(const base::Context& ctx, std::string_view url, std::uint64_t durationMS) const EXCLUDES(mu);

  // A user's path validated: absolute, cleaned and a valid executable
  // (ErrInvalidExecutable otherwise); blank gives the first automatic
  // candidate or ErrDependencyNotDetected.
  base::Result<std::string> discoverFFmpeg(std::string_view path) const;

private:
  Capability detectConfigured(const base::Context& ctx, std::string_view path) REQUIRES(detectMu) EXCLUDES(mu);
  // Counts a detection that ended with c.
  Capability finished(Capability c) EXCLUDES(mu);
  Capability detectAutomatic(const base::Context& ctx, const std::string& skip) EXCLUDES(mu);
  Capability detectExecutable(const base::Context& ctx, const std::string& path, bool configured) EXCLUDES(mu);
  Capability setCapability(std::string executable, std::string_view state, std::string version, bool configured,
                           bool managed) EXCLUDES(mu);
  bool isBundled(const std::string& path) const;

  // Held for a whole detection; taken before mu.
  base::Mutex detectMu ACQUIRED_BEFORE(mu);
  mutable base::Mutex mu;
  std::string executable GUARDED_BY(mu);
  Capability capability GUARDED_BY(mu);
  // Detections finished so far.
  std::uint64_t detections GUARDED_BY(mu) = 0;
  // Detect calls between noting detections and taking detectMu.
  std::size_t waitingDetections GUARDED_BY(mu) = 0;
  const std::chrono::steady_clock::duration timeout;
  const candidateRunner runner;
  const discoverySources sources;
};

// The version line of an executable: the first line of "-version" within
// 3 s, trimmed, at most 160 bytes (cut at a whole code point), or
// "Detected (version unavailable)".
std::string ffmpegVersion(const base::Context& ctx, const std::string& path);
// A 16 by 16 PNG frame made within 8 s, or ErrHealthCheckFailed.
base::Status healthCheck(const base::Context& ctx, const std::string& path);

}  // namespace zelvane::thumbnail
