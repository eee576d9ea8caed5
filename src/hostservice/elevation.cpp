/*
 * Starts privileged helpers through the elevation launcher and finds out how they ended.
 * launchElevated returns once the helper has taken over the launcher's process, and its outcome is
 * then polled from the journal by operation id and source; runElevated instead waits for the exit
 * status. A process still running when either call returns goes on a locked list, which the next
 * launch sweeps. The waiting functions share one polling loop, whose limits come from a
 * replaceable set of timings.
 */
#include "hostservice/elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/fs.h"
#include "base/format.h"
#include "base/text.h"
#include "childproc/childproc.h"
#include "hostservice/places.h"
#include "hostservice/scm.h"
#include "hostservice/staging.h"
#include "hostservice/report.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;

// A message wins over the code: when both are present the text shows only the message, and the
// number remains reachable through the Code field and the cause. Code 5 with symbol "X" and no
// message ends in "(Win32 5 X)".
std::string failureText(const std::string& stage, const std::string& message, std::uint32_t code,
                        const std::string& symbol) {
  if (!message.empty()) return "background service: elevated helper failed at " + stage + ": " + message;
  if (code != 0 || !symbol.empty()) {
    return "background service: elevated helper failed at " + stage + " (Win32 " + std::to_string(code) + " " +
           symbol + ")";
  }
  return "background service: elevated helper failed at " + stage;
}

// Code 0 means there is no system error to wrap, so the failure gets no cause, even if a symbol is
// given.
std::vector<base::Error> codeCause(std::uint32_t code, const std::string& symbol) {
  if (code == 0) return {};
  return {NewWindowsError(code, symbol)};
}

// Guards the slot below. Readers take a copy under the lock, so no reference to the shared timings
// leaves the accessors.
std::mutex timingsMu;
ElevationTimings& timingsSlot() {
  static ElevationTimings t;
  return t;
}
// Null selects the system clock. The pointer is not owned, so an injected clock must outlive its
// use.
std::atomic<base::Clock*> clockSlot{nullptr};

// Guards the pids of children that were left running and still have to be waited for.
std::mutex launchedMu;
std::vector<pid_t>& launched() {
  static std::vector<pid_t> v;
  return v;
}

// The process name the kernel shows in /proc/<pid>/stat, "" when gone.
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name stands in parentheses but may itself contain them, hence the first '(' and the last
  // ')': "42 (a) b) S" gives "a) b". A file that cannot be read leaves the text empty and ends in
  // the same empty result as a malformed line.
  const std::size_t open = all.find('('), close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return all.substr(open + 1, close - open - 1);
}

// Built from nothing rather than from the caller's environment, so the caller's PATH and other
// variables do not reach the launcher.
std::vector<std::string> launcherEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& e : Places().launcherEnvironment) env.push_back(e);
  return env;
}

// Carries the cancelled code, so callers can tell a refusal from a helper that ran and failed.
base::Error declined(int status) {
  return NewWindowsError(kErrCancelled, "background service: the administrator authentication was declined or "
                                        "failed (launcher exit status " + std::to_string(status) + ")");
}

base::Result<pid_t> startLauncher(const std::vector<std::string>& words) {
  const std::string launcher = Places().elevationLauncher;
  // An empty or relative path is refused before anything is started.
  if (launcher.empty() || launcher[0] != '/') return childproc::ErrRelativePath;
  childproc::DetachedSpec spec;
  spec.executable = launcher;
  spec.args = words;
  spec.env = launcherEnvironment();
  return childproc::Start(spec);
}

void keepForReaping(pid_t pid) {
  std::lock_guard<std::mutex> held(launchedMu);
  launched().push_back(pid);
}
}  // namespace

// The base class is initialised before the members, so the text and the cause are built from the
// arguments before these are moved into the fields.
elevatedHelperFailure::elevatedHelperFailure(std::string stage, std::string message, std::uint32_t code,
                                             std::string symbol)
    : ErrorImpl(failureText(stage, message, code, symbol), codeCause(code, symbol)),
      Stage(std::move(stage)),
      Message(std::move(message)),
      Code(code),
      Symbol(std::move(symbol)) {}

base::Error helperFailureFrom(const ServiceDiagnosticEvent& e) {
  return base::MakeError<elevatedHelperFailure>(e.Stage, e.Message, e.Error.Code, e.Error.Symbol);
}

ElevationTimings elevationTimings() {
  std::lock_guard<std::mutex> held(timingsMu);
  return timingsSlot();
}
void setElevationTimingsForTesting(ElevationTimings t) {
  std::lock_guard<std::mutex> held(timingsMu);
  timingsSlot() = t;
}
base::Clock& elevationClock() {
  base::Clock* c = clockSlot.load();
  return c ? *c : base::SystemClock();
}
void setElevationClockForTesting(base::Clock* clock) { clockSlot.store(clock); }

void reapElevatedHelpers() {
  std::lock_guard<std::mutex> held(launchedMu);
  auto& v = launched();
  for (auto it = v.begin(); it != v.end();) {
    int status = 0;
    // WNOHANG gives 0 for a child that is still running, which stays on the list. ECHILD means the
    // pid is no longer a child to wait for, so it is dropped too; other errors keep it for the
    // next sweep.
    const pid_t r = ::waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) {
      it = v.erase(it);
    } else {
      ++it;
    }
  }
}

base::Status launchElevated(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  reapElevatedHelpers();
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  auto pid = startLauncher(words);
  if (!pid.ok()) return pid.error();
  // The launcher's own name, as the kernel keeps it (15 bytes).
  const std::string launcherName = processName(*pid);
  // The exit is looked at before the name on each round, because a launcher that has ended must be
  // judged by its status.
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      // These two statuses count as a refusal only while the launcher's name has not been seen to
      // change; once it has, this function has already returned.
      if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
        return declined(WEXITSTATUS(status));
      }
      // The helper ran and has already ended: its journal tells the rest.
      if (WIFEXITED(status)) return {};
      return base::Errorf("background service: the launcher ended by signal %d", WTERMSIG(status));
    }
    const std::string name = processName(*pid);
    // An empty name means the entry could not be read, which proves nothing about the helper, so
    // the loop goes on. A different name means the process now runs another program. It is still
    // our child and must be reaped later.
    if (!name.empty() && name != launcherName) {
      keepForReaping(*pid);
      return {};
    }
    // The end of the context stops only the waiting. The process is not killed and may still go on
    // to run the helper.
    if (ctx.WaitFor(std::chrono::milliseconds(20))) {
      keepForReaping(*pid);
      return ctx.Err();
    }
  }
}

// Unlike launchElevated, this ignores the process name and judges the final exit status, so
// success means that the program itself ended with 0. The first word is the program to run.
base::Status runElevated(const base::Context& ctx, const std::vector<std::string>& words, const char* what) {
  reapElevatedHelpers();
  auto pid = startLauncher(words);
  if (!pid.ok()) return pid.error();
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (!WIFEXITED(status)) return base::Errorf("background service: the launcher ended by signal %d", WTERMSIG(status));
      const int code = WEXITSTATUS(status);
      if (code == 126 || code == 127) return declined(code);
      if (code != 0) return base::Errorf("background service: %s failed with exit status %d", what, code);
      return {};
    }
    if (ctx.WaitFor(std::chrono::milliseconds(20))) {
      keepForReaping(*pid);
      return ctx.Err();
    }
  }
}

// ---- Command lines ----

std::vector<std::string> installHelperArguments(const std::string& dataDir, const std::string& ownerSID,
                                                const std::string& id, const std::vector<std::string>& roots) {
  std::vector<std::string> a = {"--service-install", "--data-dir", dataDir, "--owner-sid", ownerSID,
                                "--service-operation-id", id};
  // Each root gets its own flag: "/a" and "/b" become four words. Words are passed separately, so
  // a path with spaces needs no quoting.
  for (const auto& r : roots) {
    a.push_back("--service-library-root");
    a.push_back(r);
  }
  return a;
}

std::vector<std::string> libraryAccessHelperArguments(const std::string& dataDir, const std::string& id,
                                                      const std::vector<std::string>& roots) {
  std::vector<std::string> a = {"--service-grant-library-access", "--data-dir", dataDir, "--service-operation-id", id};
  for (const auto& r : roots) {
    a.push_back("--service-library-root");
    a.push_back(r);
  }
  return a;
}

std::vector<std::string> updateHelperArguments(const std::string& dataDir, const std::string& id,
                                               const std::string& reportedMode, const std::string& configuredMode) {
  std::vector<std::string> a = {"--service-update", "--data-dir", dataDir, "--service-operation-id", id};
  // An unknown mode is left out rather than passed on to the helper.
  if (validMode(configuredMode)) {
    a.push_back("--service-mode");
    a.push_back(configuredMode);
  }
  // The restart flag is dropped only when both modes are off. Reported off with another mode
  // configured, or the reverse, still asks for a restart.
  if (!(reportedMode == kModeOff && configuredMode == kModeOff)) a.push_back("--restart-automatic");
  return a;
}

std::vector<std::string> stagingHelperArguments(const std::string& dataDir, const std::string& id) {
  // The same command as an update, but with neither a mode nor the restart flag.
  return {"--service-update", "--data-dir", dataDir, "--service-operation-id", id};
}

std::vector<std::string> modeHelperArguments(const std::string& dataDir, const std::string& id, const std::string& mode) {
  return {"--service-apply-mode", "--data-dir", dataDir, "--service-operation-id", id, "--service-mode", mode};
}

std::vector<std::string> removalHelperArguments(const std::string& dataDir) {
  // Carries no operation id, unlike the other command lines, so the journal cannot be searched for
  // this run by an id from here.
  return {"--service-remove", "--data-dir", dataDir};
}

// ---- Reading the journal ----

HelperResult elevatedHelperResultAfter(const std::string& dataDir, const std::string& id, const std::string& source,
                                       std::optional<std::int64_t> afterNS) {
  // Neither succeeded nor err set means "no result yet". An unreadable journal gives the same
  // answer, so a polling caller simply tries again.
  HelperResult out;
  auto events = loadServiceDiagnosticEvents(dataDir, id);
  if (!events.ok()) return out;
  const ServiceDiagnosticEvent* terminal = nullptr;
  const ServiceDiagnosticEvent* failed = nullptr;
  for (const auto& e : *events) {
    if (e.Source != source) continue;
    // Leaves out results of earlier runs under the same id. With a limit of 100 an entry at 99 is
    // skipped and one at 100 counts; an entry whose time cannot be parsed is skipped as well.
    if (afterNS) {
      auto t = parseJournalTime(e.Timestamp);
      if (!t || *t < *afterNS) continue;
    }
    // The last terminal entry is kept but the first failure, since later failures may only follow
    // from it. Both pointers refer into events, which must stay unchanged until the end.
    if (e.Stage == "helper_result") terminal = &e;
    if (e.Result == "FAILED" && !failed) failed = &e;
  }
  // A failure is not reported before the terminal entry exists, so callers do not act while the
  // helper is still at work.
  if (!terminal) return out;
  // A recorded failure outranks a terminal SUCCESS.
  if (failed) {
    out.err = helperFailureFrom(*failed);
    return out;
  }
  if (terminal->Result == "SUCCESS") {
    out.succeeded = true;
    return out;
  }
  out.err = helperFailureFrom(*terminal);
  return out;
}

base::Error elevatedHelperStalled(const std::string& dataDir, const std::string& id, const std::string& source,
                                  std::chrono::nanoseconds allowedSilence) {
  // A zero or negative allowance turns the check off.
  if (allowedSilence <= std::chrono::nanoseconds::zero()) return {};
  auto events = loadServiceDiagnosticEvents(dataDir, id);
  if (!events.ok()) return {};
  // The latest sign of life, in nanoseconds since the epoch. It starts from the report's start
  // time if the report belongs to this operation, so a helper that never wrote an entry can also
  // be found stalled.
  std::int64_t last = 0;
  if (auto report = loadServiceDiagnosticReport(dataDir); report.ok() && report->CorrelationID == id) {
    if (auto t = parseJournalTime(report->StartedAt)) last = *t;
  }
  std::string stage = "helper_start";
  for (const auto& e : *events) {
    if (e.Source != source) continue;
    if (e.Stage == "helper_result") return {};
    auto t = parseJournalTime(e.Timestamp);
    // Only a later entry moves the time and the stage on; one out of order changes neither.
    if (!t || *t <= last) continue;
    last = *t;
    if (e.Stage == "helper_heartbeat") {
      auto d = e.Details.find("currentStage");
      if (d != e.Details.end()) {
        // Parsing without exceptions gives a discarded value for bad JSON, which is not a string,
        // so the stage known so far is kept.
        auto j = nlohmann::json::parse(d->second.JSON, nullptr, false);
        if (j.is_string() && !base::TrimSpace(j.get<std::string>()).empty()) stage = j.get<std::string>();
      }
    } else {
      stage = e.Stage;
    }
  }
  // With no usable time there is nothing to measure the silence from.
  if (last == 0) return {};
  const std::int64_t now = elevationClock().WallNow().time_since_epoch().count();
  // Exactly the allowed silence is still accepted: with 90 seconds allowed, the failure comes from
  // the first nanosecond beyond.
  if (now - last > allowedSilence.count()) {
    return base::MakeError<elevatedHelperFailure>(stage, "the elevated helper stopped reporting before a terminal result",
                                                  0, "");
  }
  return {};
}

// ---- Waiting ----

namespace {
// Checks first, then waits a tick, until done, the limit or ctx.
template <typename Check, typename OnLimit>
base::Status pollUntil(const base::Context& ctx, std::chrono::milliseconds limit, Check check, OnLimit onLimit) {
  // Copied once, so timings changed during a wait do not affect its tick.
  const ElevationTimings t = elevationTimings();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The check comes before the context and the limit, so a result that is already there wins
    // over both.
    if (auto done = check()) return *done;
    if (ctx.Err()) return ctx.Err();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return onLimit();
    // The last wait is cut to the time left, which gives one more check at the limit: a 250 ms
    // tick and a 600 ms limit check at about 0, 250, 500 and 600 ms.
    const auto wait = std::min<std::chrono::steady_clock::duration>(t.tick, deadline - now);
    if (ctx.WaitFor(wait)) return ctx.Err();
  }
}
}  // namespace

base::Status waitForElevatedHelperAfter(const base::Context& ctx, const std::string& dataDir, const std::string& id,
                                        const std::string& source, std::optional<std::int64_t> afterNS) {
  return pollUntil(
      ctx, elevationTimings().helperLimit,
      [&]() -> std::optional<base::Status> {
        HelperResult r = elevatedHelperResultAfter(dataDir, id, source, afterNS);
        if (r.err) return base::Status(r.err);
        if (r.succeeded) return base::Status();
        return std::nullopt;
      },
      [] {
        return base::Status(
            base::NewError("background service: elevated library-access helper was cancelled or did not complete"));
      });
}

base::Status waitForInstallState(const base::Context& ctx, bool wantInstalled) {
  return pollUntil(
      ctx, elevationTimings().installLimit,
      [&]() -> std::optional<base::Status> {
        ServiceQueryResult q = queryWindowsService();
        // A failed query counts as "not yet" and is tried again until the limit.
        if (!q.err && q.exists == wantInstalled) return base::Status();
        return std::nullopt;
      },
      [&] {
        return base::Status(base::NewError(wantInstalled
                                               ? "background service: installation was cancelled or did not complete"
                                               : "background service: removal was cancelled or did not complete"));
      });
}

base::Status waitForInstallStateWithDiagnostic(const base::Context& ctx, const std::string& dataDir,
                                               const std::string& id, bool wantInstalled) {
  // Outlives the single checks so that the limit's message can name the last query error. A later
  // good query clears it.
  base::Error lastQuery;
  return pollUntil(
      ctx, elevationTimings().installLimit,
      [&]() -> std::optional<base::Status> {
        HelperResult r = elevatedHelperResultAfter(dataDir, id, kSourceInstallHelper, std::nullopt);
        if (r.err) return base::Status(r.err);
        // The service is not queried before the helper has reported success, while a reported
        // failure ends the wait at once.
        if (!r.succeeded) return std::nullopt;
        ServiceQueryResult q = queryWindowsService();
        lastQuery = q.err;
        if (!q.err && q.exists == wantInstalled) return base::Status();
        return std::nullopt;
      },
      [&] {
        if (lastQuery) {
          return base::Status(base::Errorf(
              "background service: installation helper completed but the final service query failed: %w", lastQuery));
        }
        return base::Status(base::NewError("background service: installation was cancelled or did not complete"));
      });
}

std::chrono::nanoseconds ctxTimeout(const base::Context& ctx) {
  // Zero stands for no deadline as well as for one already passed; the caller cannot tell them
  // apart by the result.
  if (!ctx.HasDeadline()) return {};
  const auto left = ctx.Deadline() - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

// ---- The running image ----

base::Result<std::string> runningImageDigest() {
  // The lock is held while hashing too, so callers at the same time wait for one computation
  // instead of each doing their own.
  static std::mutex mu;
  static base::Fd image;
  static std::int64_t size = -1, mtime = -1;
  static std::string digest;
  std::lock_guard<std::mutex> held(mu);
  // The descriptor stays open between calls, so the digest remains that of the running image even
  // if another file takes its path. A failed open is not remembered, and the next call tries
  // again.
  if (!image.valid()) {
    image = base::Fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!image.valid()) return base::PathErr("open", "/proc/self/exe", errno);
  }
  struct stat st {};
  if (::fstat(image.get(), &st) != 0) return base::PathErr("stat", "/proc/self/exe", errno);
  const std::int64_t m = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // An empty digest means nothing has been hashed yet. Size and time are stored only after a
  // successful hash, so a failed one is repeated on the next call.
  if (digest.empty() || size != st.st_size || mtime != m) {
    auto d = fdSHA256(image.get(), st.st_size);
    if (!d.ok()) return d.error();
    digest = *d;
    size = st.st_size;
    mtime = m;
  }
  return digest;
}

}  // namespace zelvane::hostservice
