/*
 * Finds an ffmpeg executable, proves it with two bounded child runs and stores the outcome for
 * later frame grabs and probes. The public detections hold detectMu throughout, pass their
 * candidates to detectExecutable and end in finished, whose count lets a waiting Detect see that
 * another one completed. The executable and its capability are written together by setCapability
 * under mu, which is not held while a child runs, so readers are not kept waiting by a slow
 * ffmpeg. These checks call runBounded directly, whatever runner was injected.
 */
#include "thumbnail/extractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "childproc/childproc.h"
#include "thumbnail/bundled.h"
#include "thumbnail/decode.h"
#include "thumbnail/diagnostic.h"
#include "thumbnail/errors.h"

namespace zelvane::thumbnail {

namespace {

// Going past this limit makes the version unavailable but does not make the executable unhealthy.
constexpr std::size_t kVersionOutputLimit = 4096;
constexpr std::size_t kHealthOutputLimit = 2 << 20;
constexpr std::size_t kDiagnosticLimit = 8 << 10;
constexpr std::size_t kMaxVersionBytes = 160;
constexpr auto kVersionTimeout = std::chrono::seconds(3);
constexpr auto kHealthTimeout = std::chrono::seconds(8);

// A null pointer must not reach std::string; unset and empty therefore look alike here, which is
// why PATH is read separately.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ownProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length. On failure
  // the empty path drops the candidates beside the program.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Runs under its own time-out, cancelled with the caller's context.
base::Result<base::Bytes> runWithTimeout(const base::Context& ctx, const std::string& path,
                                         const std::vector<std::string>& args, std::size_t limit,
                                         std::chrono::steady_clock::duration timeout) {
  auto [runCtx, cancel] = base::WithTimeout(ctx, timeout);
  base::Result<base::Bytes> out = runBounded(runCtx, path, args, limit);
  cancel();
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Capability& c) {
  j = nlohmann::ordered_json::object();
  // Written even when empty; the ordered object keeps this key first.
  j["state"] = c.State;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (c.Configured) j["configured"] = true;
  if (c.Managed) j["managed"] = true;
}

// The fixed text keeps the child's own words out of Text(); they are reached through detail()
// alone.
providerProcessError::providerProcessError(std::string category, int exitCode, std::string detail)
    : base::ErrorImpl("thumbnail extraction provider failed", {ErrCandidateDecode}),
      category_(std::move(category)),
      exitCode_(exitCode),
      detail_(std::move(detail)) {}

base::Result<base::Bytes> runBounded(const base::Context& ctx, const std::string& executable,
                                     const std::vector<std::string>& args, std::size_t outputLimit) {
  childproc::Spec spec;
  spec.executable = executable;
  spec.args = args;
  spec.env = childproc::MinimalEnvironment(executable);
  spec.stdoutLimit = outputLimit;
  spec.stderrLimit = kDiagnosticLimit;
  childproc::RunResult run = childproc::Run(ctx, spec);
  // Tested before run.err, so too much output is an error even when the child exited with 0. The
  // order of the tests that follow decides which cause is reported.
  if (run.stdoutOverflow) {
    base::Wipe(run.stdoutData);
    return ErrOutputLimit;
  }
  if (!run.err) return std::move(run.stdoutData);
  base::Wipe(run.stdoutData);
  // Comes before the exit status is looked at: a child killed because the context ended would
  // otherwise be reported as a ProviderExit with -1.
  if (base::Error e = ctx.Err()) return e;
  if (!run.started) return base::MakeError<providerProcessError>("ProviderStart", 0, "");
  // An error output past its bound ends the run; what it said is not kept.
  if (run.stderrOverflow) {
    return base::MakeError<providerProcessError>("ProviderExit", -1, "provider diagnostic exceeded safety limit");
  }
  // The arguments can hold a play URL, so they are hidden from the diagnostic together with the
  // executable's path.
  std::vector<std::string> hide;
  hide.reserve(args.size() + 1);
  hide.push_back(executable);
  hide.insert(hide.end(), args.begin(), args.end());
  const std::string_view diag(reinterpret_cast<const char*>(run.stderrData.data()), run.stderrData.size());
  // A signal leaves no exit status, so it is shown as -1; a plain "exit 3" gives 3.
  const int code = run.signal != 0 ? -1 : run.exitCode;
  return base::MakeError<providerProcessError>("ProviderExit", code, SanitiseDiagnostic(diag, hide));
}

discoverySources processDiscoverySources() {
  discoverySources s;
  const char* path = std::getenv("PATH");
  // Keeps an unset PATH apart from an empty one.
  s.hasPath = path != nullptr;
  if (path) s.pathValue = path;
  s.selfExecutable = ownProgramPath();
  s.home = envValue("HOME");
  s.fixedFolders = {"/usr/local/bin", "/usr/bin"};
  // Wrapped in functions so that nothing is installed or repaired until a detection asks for it.
  s.bundledCandidate = [] { return bundledFFmpegCandidate(); };
  s.isBundled = [](const std::string& p) { return isBundledFFmpeg(p); };
  s.repair = [] { return repairBundledFFmpeg(); };
  return s;
}

bool validExecutable(const std::string& path) {
  struct stat st;
  // lstat does not follow a link in the last component, so a link to a good ffmpeg is not a
  // regular file here and is refused. Links among the parent folders are still followed.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool samePath(std::string_view a, std::string_view b) {
  return base::CleanPOSIX(std::string(a)) == base::CleanPOSIX(std::string(b));
}

// The order is the preference: managed copy, PATH, beside the program, the home folder, then the
// fixed folders. Detection stops at the first healthy entry.
std::vector<std::string> automaticFFmpegCandidates(const discoverySources& src) {
  std::vector<std::string> out;
  auto propose = [&](const std::string& raw) {
    std::string p(base::TrimSpace(raw));
    // Only absolute proposals: nothing is resolved against the working folder.
    if (p.empty() || p[0] != '/') return;
    // Cleaned before the comparison below, so two spellings such as "/a//ffmpeg" and "/a/ffmpeg"
    // count as one candidate.
    p = base::CleanPOSIX(p);
    if (!validExecutable(p)) return;
    for (const std::string& have : out) {
      if (have == p) return;
    }
    out.push_back(std::move(p));
  };
  if (src.bundledCandidate) propose(src.bundledCandidate());
  if (src.hasPath) {
    // PATH contributes one candidate at most, the one LookPath settles on.
    auto found = childproc::LookPath("ffmpeg", src.pathValue.c_str());
    if (found.ok()) propose(*found);
  }
  if (!src.selfExecutable.empty()) {
    const std::string dir = base::DirName(src.selfExecutable);
    propose(base::JoinPath(dir, "ffmpeg"));
    // For a layout where "ffmpeg" beside the program is a folder; the proposal above is then
    // dropped as not a regular file.
    propose(base::JoinPath(dir, "ffmpeg/bin/ffmpeg"));
  }
  if (!src.home.empty()) propose(base::JoinPath(src.home, ".local/bin/ffmpeg"));
  for (const std::string& folder : src.fixedFolders) propose(base::JoinPath(folder, "ffmpeg"));
  return out;
}

std::string ffmpegVersion(const base::Context& ctx, const std::string& path) {
  auto out = runWithTimeout(ctx, path, {"-version"}, kVersionOutputLimit, kVersionTimeout);
  if (!out.ok()) return std::string(kVersionUnavailable);
  std::string_view text(reinterpret_cast<const char*>(out->data()), out->size());
  // Without a newline find gives npos, and the whole text is kept.
  text = text.substr(0, text.find('\n'));
  std::string line = base::ReplaceInvalidUTF8(base::TrimSpace(text));
  if (line.empty()) return std::string(kVersionUnavailable);
  // Cutting at whole code points can give less than the limit: 159 one-byte characters and a
  // two-byte one make 161 bytes, and 159 remain.
  return std::string(base::CutUTF8(line, kMaxVersionBytes));
}

// Has ffmpeg draw one black frame from its own lavfi source, so no input file or network is
// needed. The PNG is decoded and measured because an exit status of 0 alone does not prove that
// encoding works. A cancelled context gives the same error as a broken executable.
base::Status healthCheck(const base::Context& ctx, const std::string& path) {
  auto out = runWithTimeout(ctx, path,
                            {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                             "color=c=black:s=16x16:d=0.04", "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png",
                             "pipe:1"},
                            kHealthOutputLimit, kHealthTimeout);
  if (!out.ok()) return ErrHealthCheckFailed;
  auto img = Decode(*out);
  if (!img.ok() || img->Format != "png" || img->Width != 16 || img->Height != 16) return ErrHealthCheckFailed;
  return base::Ok();
}

Extractor::Extractor(std::chrono::steady_clock::duration t, candidateRunner r, discoverySources s)
    : timeout(t > std::chrono::steady_clock::duration::zero() ? t : std::chrono::seconds(30)),
      runner(r ? std::move(r) : candidateRunner(runBounded)),
      sources(std::move(s)) {}

Capability Extractor::GetCapability() const {
  base::MutexLock held(mu);
  return capability;
}

std::string Extractor::Executable() const {
  base::MutexLock held(mu);
  // The path of an executable that failed its check stays stored but is not handed out.
  return capability.State == StateAvailable ? executable : std::string();
}

std::size_t Extractor::waitingDetectionsForTest() const {
  base::MutexLock held(mu);
  return waitingDetections;
}

Extractor::runSettings Extractor::settings() const {
  // Executable takes mu itself, so this must not be called with mu held. The other two members are
  // const and need no lock.
  runSettings out{Executable(), timeout, runner};
  return out;
}

bool Extractor::isBundled(const std::string& path) const { return sources.isBundled && sources.isBundled(path); }

Capability Extractor::setCapability(std::string exe, std::string_view state, std::string version, bool configured,
                                    bool managed) {
  base::MutexLock held(mu);
  executable = std::move(exe);
  capability = Capability{std::string(state), std::move(version), configured, managed};
  return capability;
}

base::Result<std::string> Extractor::discoverFFmpeg(std::string_view path) const {
  if (base::TrimSpace(path).empty()) {
    std::vector<std::string> all = automaticFFmpegCandidates(sources);
    if (all.empty()) return ErrDependencyNotDetected;
    return all.front();
  }
  // Absolute means a leading "/": a relative path is never resolved against
  // the working folder.
  if (path[0] != '/') return ErrInvalidExecutable;
  std::string full = base::CleanPOSIX(std::string(path));
  if (!validExecutable(full)) return ErrInvalidExecutable;
  return full;
}

// Costs two child runs, up to 3 s and then 8 s. The health check alone decides the state; a
// missing version line does not.
Capability Extractor::detectExecutable(const base::Context& ctx, const std::string& path, bool configured) {
  std::string version = ffmpegVersion(ctx, path);
  const bool healthy = healthCheck(ctx, path).ok();
  return setCapability(path, healthy ? StateAvailable : StateHealthCheckFailed, std::move(version), configured,
                       isBundled(path));
}

// Takes the first healthy candidate, leaving out skip. Each check overwrites the stored
// capability, so when all fail the remembered failure is stored again at the end.
Capability Extractor::detectAutomatic(const base::Context& ctx, const std::string& skip) {
  std::vector<std::string> candidates = automaticFFmpegCandidates(sources);
  if (candidates.empty()) return setCapability("", StateNotDetected, "", false, false);
  std::optional<std::pair<std::string, Capability>> failed;
  for (const std::string& c : candidates) {
    if (!skip.empty() && samePath(c, skip)) continue;
    Capability got = detectExecutable(ctx, c, false);
    if (got.State == StateAvailable) return got;
    if (!failed) failed.emplace(c, got);
    if (isBundled(c)) {
      std::string repaired = sources.repair ? sources.repair() : std::string();
      if (!repaired.empty()) {
        Capability again = detectExecutable(ctx, repaired, false);
        if (again.State == StateAvailable) return again;
        // emplace replaces what was remembered: a failure of the managed copy outranks that of an
        // earlier candidate, and the repaired path outranks the broken one.
        failed.emplace(repaired, again);
      } else {
        failed.emplace(c, got);
      }
    }
  }
  if (failed) {
    const Capability& f = failed->second;
    return setCapability(failed->first, f.State, f.Version, f.Configured, f.Managed);
  }
  // Reached when skip was the sole candidate.
  return setCapability("", StateNotDetected, "", false, false);
}

// Must be called after the outcome is stored, because Detect reads a changed count as leave to use
// the stored capability.
Capability Extractor::finished(Capability c) {
  base::MutexLock held(mu);
  ++detections;
  return c;
}

Capability Extractor::Detect(const base::Context& ctx) {
  // The count is noted before waiting for detectMu. If it is 0 here and 1 once the lock is held,
  // another detection finished in between.
  const std::uint64_t before = [this] {
    base::MutexLock held(mu);
    ++waitingDetections;
    return detections;
  }();
  base::MutexLock one(detectMu);
  {
    base::MutexLock held(mu);
    --waitingDetections;
    // A finished detection of a configured path counts as well. An outcome other than available is
    // not reused, and this call runs its own.
    if (detections != before && capability.State == StateAvailable) return capability;
  }
  return finished(detectAutomatic(ctx, ""));
}

Capability Extractor::DetectConfigured(const base::Context& ctx, std::string_view path) {
  base::MutexLock one(detectMu);
  return finished(detectConfigured(ctx, path));
}

Capability Extractor::detectConfigured(const base::Context& ctx, std::string_view path) {
  if (base::TrimSpace(path).empty()) return detectAutomatic(ctx, "");
  auto valid = discoverFFmpeg(path);
  // Configured stays true although nothing is stored to run, so the state still shows that a path
  // was chosen.
  if (!valid.ok()) return setCapability("", StateNotDetected, "", true, false);
  return detectExecutable(ctx, *valid, true);
}

Capability Extractor::DetectRestored(const base::Context& ctx, std::string_view raw) {
  base::MutexLock one(detectMu);
  const std::string path(base::TrimSpace(raw));
  if (path.empty()) return finished(detectAutomatic(ctx, ""));
  Capability configured = detectConfigured(ctx, path);
  if (configured.State == StateAvailable) return finished(configured);
  auto valid = discoverFFmpeg(path);
  // The cleaned path, so that the automatic pass does not run both checks again on the executable
  // that has just failed.
  const std::string skip = valid.ok() ? *valid : std::string();
  Capability automatic = detectAutomatic(ctx, skip);
  if (automatic.State == StateAvailable) return finished(automatic);
  if (configured.State == StateHealthCheckFailed) {
    // The automatic pass has overwritten the stored state, so the failure of the configured path
    // is put back.
    return finished(setCapability(skip, configured.State, configured.Version, configured.Configured, configured.Managed));
  }
  return finished(setCapability("", StateNotDetected, "", true, false));
}

}  // namespace zelvane::thumbnail
