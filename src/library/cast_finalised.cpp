// Finished-file conversions for casting and the desktop's finalised
// playback: one job per work identifier, shared by every request for the
// same work and reused while its file stays on disk; one FFmpeg conversion
// at a time across the library (the shared slot); temporary disk use held
// within a safety reserve of free space and a managed ceiling; files kept
// 5 minutes after the last reader lets go, and deleted on lock, shutdown
// and start-up.
//
// Locking: castTempMu guards the job table and the byte counts. It is
// never held together with mu, nor while waiting for the slot, for
// another job, for FFmpeg or for a free-space query. Retention is read from
// the Service's clock at every call and by SweepFinalisedCasts.
#include "library/cast_finalised.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/saturating.h"
#include "base/text.h"
#include "cast/preparations.h"
#include "childproc/childproc.h"
#include "crypto/crypto.h"
#include "library/cast_temp.h"
#include "library/errors.h"
#include "library/remote_visibility.h"
#include "library/service.h"
#include "playback/source.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "thumbnail/extractor.h"

namespace zelvane::library {

// The closer's way back into the Service's job table.
struct castFinalisedAccess {
  // Declared outside the unnamed namespace so that other files can name it; the closer below is
  // local to this file and cannot be named there.
  static void release(Service& s, const std::string& workID, const std::shared_ptr<finalisedCastJob>& job);
};

namespace {

// Counted afresh from the end of a conversion, from each opening of the file and from each
// release.
constexpr auto kRetention = std::chrono::seconds(300);
// Both rates are in bits per second and stand in where the plan sets no video limit or gives no
// audio rate.
constexpr std::uint64_t kAssumedVideoRate = 10'000'000;
constexpr std::uint64_t kAssumedAudioRate = 192'000;
// The longest diagnostic text, in bytes, that goes into an event.
constexpr std::size_t kCaptureLimit = 8192;

// FFmpeg's log text may contain an equals sign as well, so only these names count as progress.
bool recognisedProgressKey(std::string_view k) {
  return k == "frame" || k == "fps" || k == "speed" || k == "out_time" || k == "progress" || k == "total_size" ||
         k == "out_time_ms" || k == "out_time_us";
}

using base::saturatingAdd;
using base::saturatingMul;

// One stable word per kind of error; "None" for no error.
std::string castErrorCategory(const base::Error& err) {
  // The first match wins, so the specific library errors are tested before the broad kinds such as
  // an exit status or a path error.
  if (!err) return "None";
  if (base::Is(err, base::ErrCanceled)) return "Cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "DeadlineExceeded";
  if (base::Is(err, ErrCastTemporaryCapacity)) return "TemporaryCapacity";
  if (base::Is(err, ErrCastProgressStalled)) return "ProgressStalled";
  if (base::Is(err, ErrCastOutputEmpty)) return "EmptyOutput";
  if (base::Is(err, ErrProfileLocked)) return "ProfileLocked";
  if (base::Is(err, servermode::ErrRefused)) return "Refused";
  if (dynamic_cast<const childproc::ExitError*>(err.impl()) != nullptr) return "ExitError";
  if (base::As<base::PathError>(err)) return "FileSystemError";
  return "Error";
}

// The distinction matters in finishFinalisedCast, which drops a cancelled job at once but keeps
// other failures for the retention time.
bool isCancellation(const base::Error& err) { return err && base::Is(err, base::ErrCanceled); }

std::int64_t exitCodeOf(const base::Error& err) {
  if (const auto* exit = dynamic_cast<const childproc::ExitError*>(err.impl())) return exit->exitCode();
  // An error that carries no exit status is reported as -1.
  return -1;
}

// The whole source, from byte 0 to its size, as a stream.
class sectionReader final : public base::Reader {
public:
  // Keeps its own position over a source it only refers to, so the source must outlive it.
  sectionReader(const base::ReaderAt& r, std::int64_t size) : r_(r), size_(size) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (off_ >= size_) return {0, base::ErrEOF};
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size_ - off_, buf.size()));
    base::IOResult got = r_.ReadAt(buf.subspan(0, want), off_);
    off_ += static_cast<std::int64_t>(got.n);
    // Data that arrives together with the end mark is passed on as plain data, and the end is
    // reported by the next call. A 10-byte source read with a 64-byte buffer gives 10 bytes
    // without an error, then 0 bytes with ErrEOF.
    if (got.err && base::Is(got.err, base::ErrEOF) && got.n > 0) got.err = {};
    return got;
  }

private:
  const base::ReaderAt& r_;
  std::int64_t size_;
  std::int64_t off_ = 0;
};

// Raised once after FFmpeg exits; the watchdogs wake on it at once.
class stopSignal {
public:
  void raise() {
    {
      // The flag changes under the mutex, so a waiter cannot miss it between testing the flag and
      // going to sleep.
      std::lock_guard l(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to d; true once raised.
  bool waitFor(std::chrono::nanoseconds d) {
    std::unique_lock l(mu_);
    // The predicate filters out spurious wake-ups and returns at once if the signal was raised
    // before the wait began. A false answer therefore means one full interval has passed, which is
    // the watchdogs' tick.
    return cv_.wait_for(l, d, [&] { return raised_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Creates ".cast-representation-" and 32 random hex digits in folder, never
// an existing file nor through a link.
base::Result<std::string> createCastTemporary(const std::string& folder) {
  // Only a name that is already taken leads to another try; any other failure is returned at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 16> raw{};
    if (base::Status drawn = base::ReadRandom(nullptr, raw); !drawn.ok()) return drawn.error();
    const std::string path = base::JoinPath(folder, kCastRepresentationPrefix + base::HexEncode(raw));
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::PathErr("open", path, errno);
    }
    // The umask can remove bits from the mode given to open, so the mode is set again to exactly
    // 0600.
    if (::fchmod(fd, 0600) != 0) {
      // errno is saved first, because close and unlink may overwrite it. The file is removed on
      // failure, since the caller gets no path to clean up.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::PathErr("chmod", path, e);
    }
    // The descriptor is not kept: the conversion is given the path and writes the file by name.
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      return base::PathErr("close", path, e);
    }
    return path;
  }
  return base::PathErr("open", folder, EEXIST);
}

// True when the file is gone now, whichever way.
bool removeTemporary(const std::string& path) {
  // A file that is already missing counts as removed, as only its absence matters to the caller.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  struct stat st;
  // After a failed unlink the name is looked up once more, without following a link, in case the
  // file has vanished in the meantime.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The opened finished file handed to one reader; closing it gives the job
// back once.
class finalisedCastCloser final : public base::Closer {
public:
  // The job and the file are shared, but the Service is a plain pointer and must outlive every
  // closer it hands out.
  finalisedCastCloser(std::shared_ptr<playback::OwnedReader> file, Service* service, std::string workID,
                      std::shared_ptr<finalisedCastJob> job)
      : file_(std::move(file)), service_(service), workID_(std::move(workID)), job_(std::move(job)) {}
  base::Status Close() override {
    // Only the first close acts, even when two threads close together. A second release would
    // lower the reader count for someone else and let a sweep delete a file still in use.
    if (once_.exchange(true)) return base::Ok();
    // The file is closed before the job is given back, so a count of zero means this reader is
    // really finished. A failed close still releases the job and is reported afterwards.
    base::Status closed = file_->Close();
    castFinalisedAccess::release(*service_, workID_, job_);
    return closed;
  }

private:
  std::atomic<bool> once_{false};
  std::shared_ptr<playback::OwnedReader> file_;
  Service* service_;
  std::string workID_;
  std::shared_ptr<finalisedCastJob> job_;
};

}  // namespace

void castFinalisedAccess::release(Service& s, const std::string& workID,
                                  const std::shared_ptr<finalisedCastJob>& job) {
  s.releaseFinalisedCast(workID, job);
}

// ---- the job's done signal ----

void castJobDone::raise() {
  {
    // The signal goes one way and is never lowered, so a request that arrives after the end passes
    // straight through wait.
    std::lock_guard l(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool castJobDone::raised() const {
  std::lock_guard l(mu_);
  return raised_;
}

bool castJobDone::wait(const base::Context& ctx) const {
  std::unique_lock l(mu_);
  for (;;) {
    // The signal is tested before the context, so a finished job wins over a request that is
    // cancelled at the same moment. Nothing here wakes the wait when the context ends, hence the
    // look every 20 milliseconds.
    if (raised_) return true;
    if (ctx.Done()) return false;
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

// ---- the progress capture ----

castConversionDiagnostic::castConversionDiagnostic(LaunchFunc onLaunch, ProgressFunc onProgress,
                                                   const base::Clock* clock)
    : clock_(clock != nullptr ? clock : &base::SystemClock()),
      onLaunch_(std::move(onLaunch)),
      onProgress_(std::move(onProgress)) {
  // Activity counts from construction; otherwise the stall watchdog would measure from zero and
  // could stop a conversion that has barely begun.
  touch();
}

void castConversionDiagnostic::touch() {
  // Stored as a plain tick count, so the watchdog's thread can read it without taking the lock
  // that guards the text.
  lastActivity_.store(clock_->SteadyNow().time_since_epoch().count());
}

void castConversionDiagnostic::ProcessLaunched() {
  touch();
  if (onLaunch_) onLaunch_();
}

// Needs mu_ held. Progress pairs update the latest values and other text goes to the capture; true
// is returned, with summary filled, only when a report is complete and due.
bool castConversionDiagnostic::lineLocked(std::string_view raw, diagnostics::Fields& summary) {
  const std::string_view line = base::TrimSpace(raw);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    if (!line.empty()) {
      const std::string text = std::string(line) + "\n";
      (void)capture_.Write(base::AsBytes(text));
    }
    return false;
  }
  const std::string key(line.substr(0, eq));
  // A line such as "bitrate=900" is not among the known names and is therefore kept as text.
  if (!recognisedProgressKey(key)) {
    const std::string text = std::string(line) + "\n";
    (void)capture_.Write(base::AsBytes(text));
    return false;
  }
  const std::string value(line.substr(eq + 1));
  progress_[key] = value;
  // Only recognised progress renews the activity time, so a process that merely prints messages
  // still counts as stalled.
  touch();
  // FFmpeg closes each block of values with this key, so the others are complete when it arrives.
  if (key != "progress") return false;
  const base::SteadyTime now = clock_->SteadyNow();
  // Reports inside the interval are skipped, but their values stay stored and the next summary
  // shows the newest. The closing "end" always passes.
  if (lastLogged_ && now - *lastLogged_ < kSummaryInterval && value != "end") return false;
  // One write may hold several complete reports; the last one that is due replaces the earlier
  // ones.
  summary.clear();
  summary["progressState"] = value;
  for (const char* k : {"frame", "fps", "out_time", "speed"}) {
    auto it = progress_.find(k);
    if (it != progress_.end() && !it->second.empty()) summary[k] = it->second;
  }
  if (auto it = progress_.find("total_size"); it != progress_.end()) {
    std::int64_t n = 0;
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value: "1048576" is reported, while "N/A" and "12kB" leave
    // the field out.
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= 0) summary["outputBytes"] = n;
  }
  lastLogged_ = now;
  return true;
}

base::IOResult castConversionDiagnostic::Write(base::ByteView data) {
  diagnostics::Fields summary;
  bool due = false;
  {
    std::lock_guard l(mu_);
    // Output arrives in arbitrary pieces, so an unfinished line waits here for its rest. "frame=1"
    // followed by "2" and a line break is read as frame 12.
    partial_.append(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = partial_.find('\n', start);
      if (nl == std::string::npos) break;
      if (lineLocked(std::string_view(partial_).substr(start, nl - start), summary)) due = true;
      start = nl + 1;
    }
    partial_.erase(0, start);
    if (partial_.size() > kPartialLimit) {
      // A line this long is no progress report: keep what fits as text.
      (void)capture_.Write(base::AsBytes(partial_));
      partial_.clear();
    }
  }
  // Called after the lock is dropped, so a slow event does not hold up the capture. One write
  // causes one summary at most.
  if (due && onProgress_) onProgress_(summary);
  return {data.size(), {}};
}

// ---- the pure pieces ----

std::string finalisedCastWorkID(std::string_view mediaID, std::uint64_t epoch, const mediacompat::Plan& plan,
                                std::string_view preparationID) {
  // The epoch is part of the text, so a file made under one security epoch never matches a request
  // under another. A preparation ID, when present, keeps that preparation's work separate;
  // requests without one share by item, epoch and plan.
  std::string text = preparationID.empty()
                         ? base::Sprintf("%s|%d|%s", mediaID, epoch, plan.Identity())
                         : base::Sprintf("%s|%d|%s|%s", mediaID, epoch, plan.Identity(), preparationID);
  const crypto::Digest d = crypto::Sha256(base::AsBytes(text));
  // Half of the digest, 16 bytes, gives an identifier of 32 hex digits.
  return base::HexEncode(base::ByteView(d.data(), 16));
}

// Returns bytes. The result is what gets reserved and also the size at which a running conversion
// is stopped, so lowering it can end conversions that would have succeeded.
std::uint64_t castOutputEstimate(std::uint64_t durationMS, std::uint64_t size, const mediacompat::Plan& plan) {
  const std::uint64_t video = plan.Target.MaximumVideoBitrate != 0 ? plan.Target.MaximumVideoBitrate : kAssumedVideoRate;
  const std::uint64_t audio = plan.Target.AudioCodec.empty() ? 0 : kAssumedAudioRate;
  if (durationMS > 0) {
    const std::uint64_t bytes = saturatingMul(video + audio, durationMS) / 8000;
    // A quarter is added for variation, plus 4 MiB. One minute at the assumed rates is 10,192,000
    // bits per second, so 76,440,000 bytes, then 95,550,000, then 99,744,304. Five seconds give
    // only 12,156,804 and are raised to the minimum of 16,777,216.
    const std::uint64_t estimate = saturatingAdd(saturatingMul(bytes, 5) / 4, 4'194'304);
    return std::max<std::uint64_t>(estimate, 16'777'216);
  }
  // Without a duration the source's size has to serve: 100,000,000 bytes give 233,554,432, while
  // 10,000,000 give 53,554,432 and are raised to 67,108,864.
  return std::max<std::uint64_t>(saturatingAdd(saturatingMul(2, size), 33'554'432), 67'108'864);
}

bool castOutputExceedsLimit(const std::string& path, std::uint64_t limit) {
  struct stat st;
  // A file that cannot be examined does not count as too large, and a file of exactly the limit
  // still passes.
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit;
}

std::string safeCastConversionDiagnostic(std::string_view text, std::string_view temporaryPath) {
  std::string out(base::TrimSpace(text));
  if (out.empty()) return out;
  auto replaceAll = [&](const std::string& needle) {
    if (needle.empty()) return;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) {
      // The search goes on behind the inserted text, so the loop ends even if that text contained
      // the needle. An empty needle is turned away above because it would match everywhere.
      out.replace(at, needle.size(), "<managed-output>");
      at += std::string_view("<managed-output>").size();
    }
  };
  const std::string path(temporaryPath);
  replaceAll(path);
  // The process may print the path with either kind of slash, so both spellings are replaced as
  // well.
  std::string forward = path;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  if (forward != path) replaceAll(forward);
  std::string backward = path;
  std::replace(backward.begin(), backward.end(), '/', '\\');
  if (backward != path) replaceAll(backward);
  // Cut only after the replacements: a path cut in half would no longer be recognised and part of
  // it would remain.
  if (out.size() > kCaptureLimit) out.resize(kCaptureLimit);
  return out;
}

// ---- the Service's jobs ----

diagnostics::Fields Service::castPreparationDiagnosticFields(const base::Context& ctx,
                                                             const diagnostics::Fields& own) {
  diagnostics::Fields f;
  if (auto c = cast::castPreparationCorrelation(ctx)) {
    auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) f[key] = v;
    };
    put("preparationId", c->PreparationID);
    put("castAttemptId", c->CastAttemptID);
    put("representationId", c->RepresentationID);
    put("conversionJobId", c->ConversionJobID);
    put("clientRequestId", c->ClientRequestID);
    put("requestId", c->ServerRequestID);
  }
  // The event's own fields come last and win over a correlation value of the same name.
  for (const auto& [k, v] : own) f[k] = v;
  return f;
}

void Service::castConversionEvent(const base::Context& ctx, const std::string& name,
                                  const diagnostics::Fields& own) {
  // The fields are put together only when developer diagnostics are on, so the many events cost
  // little otherwise.
  if (developerDiagnostics) diagnostic("MediaConversion", name, castPreparationDiagnosticFields(ctx, own));
}

// Needs castTempMu held. It removes table entries and their byte counts only; the caller must
// delete the returned paths once the lock is dropped.
std::vector<std::string> Service::cleanupExpiredFinalisedCastsLocked(base::SteadyTime now) {
  std::vector<std::string> gone;
  castTempState& t = *castTemp;
  for (auto it = t.finalisedCastJobs.begin(); it != t.finalisedCastJobs.end();) {
    finalisedCastJob& j = *it->second;
    // A job goes only when it has ended, has no reader and its time has come. A running job has
    // raised no signal, so it is passed over.
    if (!j.done->raised() || j.refs != 0 || !j.expiresAt || *j.expiresAt > now) {
      ++it;
      continue;
    }
    // A failed job has no path and no size, so only its table entry disappears.
    if (!j.path.empty()) gone.push_back(j.path);
    if (j.size > 0 && t.castTempUsage >= static_cast<std::uint64_t>(j.size)) {
      t.castTempUsage -= static_cast<std::uint64_t>(j.size);
    }
    it = t.finalisedCastJobs.erase(it);
  }
  return gone;
}

void Service::SweepFinalisedCasts() {
  std::vector<std::string> gone;
  {
    base::MutexLock held(castTempMu);
    gone = cleanupExpiredFinalisedCastsLocked(clock->SteadyNow());
  }
  // Deleted outside the lock: a clear never waits for a sweep's files.
  for (const std::string& path : gone) (void)::unlink(path.c_str());
}

void Service::clearFinalisedCasts() {
  std::vector<std::string> gone;
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock held(castTempMu);
    castTempState& t = *castTemp;
    for (auto& [id, job] : t.finalisedCastJobs) {
      // The cancel functions are copied here and called after the lock is dropped, because a
      // conversion that ends takes the same lock in finishFinalisedCast.
      if (job->cancel) cancels.push_back(job->cancel);
      if (!job->path.empty()) gone.push_back(job->path);
    }
    t.finalisedCastJobs.clear();
    // Both counts start again at zero. Jobs and readers that end later no longer find their entry
    // and leave the counts alone.
    t.castTempUsage = 0;
    t.castTempReservations = 0;
  }
  for (const auto& cancel : cancels) cancel();
  // A reader that still has its file open can go on reading, as an unlinked file lasts until its
  // last descriptor is closed.
  for (const std::string& path : gone) (void)::unlink(path.c_str());
}

// Each registered job must come here when it ends, whatever the result; otherwise its reservation
// stays counted and its waiters are never woken.
void Service::finishFinalisedCast(const std::shared_ptr<finalisedCastJob>& job, const std::string& path,
                                  std::int64_t size, const base::Error& err) {
  std::string orphan;
  {
    base::MutexLock held(castTempMu);
    castTempState& t = *castTemp;
    auto it = t.finalisedCastJobs.find(job->workID);
    // The pointer is compared too, because after a clear a new job may stand under the same
    // identifier.
    if (it == t.finalisedCastJobs.end() || it->second != job) {
      // Cleared meanwhile: its output goes too.
      orphan = path;
      job->err = err ? err : servermode::ErrRefused;
    } else {
      // The whole reservation is returned and the real size is counted in its place. With
      // 99,744,304 bytes reserved and a file of 60,000,000, the usage grows by 60,000,000 only.
      t.castTempReservations -= std::min(t.castTempReservations, job->reservation);
      job->reservation = 0;
      job->path = path;
      job->size = size;
      job->err = err;
      // A cancelled job leaves no entry, so the next request starts afresh. Another failure stays
      // for the retention time and answers repeated requests without a new conversion.
      if (isCancellation(err)) {
        t.finalisedCastJobs.erase(it);
      } else {
        if (!err) t.castTempUsage = saturatingAdd(t.castTempUsage, static_cast<std::uint64_t>(size));
        job->expiresAt = clock->SteadyNow() + kRetention;
      }
    }
  }
  if (!orphan.empty()) (void)::unlink(orphan.c_str());
  // Raised last, when result and path are in place, since a woken waiter goes straight on to open
  // the file.
  job->done->raise();
}

bool Service::finalisedCastJobPresent(const std::string& workID, const std::shared_ptr<finalisedCastJob>& job) {
  base::MutexLock held(castTempMu);
  auto it = castTemp->finalisedCastJobs.find(workID);
  return it != castTemp->finalisedCastJobs.end() && it->second == job;
}

base::Result<servermode::CompatibleMediaSource> Service::openFinalisedCast(const base::Context& ctx,
                                                                          const std::string& workID, bool reuse) {
  servermode::CompatibleMediaSource out;
  std::string jobID;
  {
    // Lookup, opening and counting the reader share one lock, so a sweep cannot remove the entry
    // in between.
    base::MutexLock held(castTempMu);
    auto it = castTemp->finalisedCastJobs.find(workID);
    if (it == castTemp->finalisedCastJobs.end()) return servermode::ErrRefused;
    const std::shared_ptr<finalisedCastJob> job = it->second;
    // A failure that was kept is handed to later requests as it is.
    if (job->err) return job->err;
    if (job->path.empty() || job->size <= 0) return servermode::ErrRefused;
    // O_NOFOLLOW refuses a link that stands in place of the finished file.
    auto opened = base::File::Open(job->path, O_RDONLY | O_NOFOLLOW);
    if (!opened.ok()) return opened.error();
    auto file = std::make_shared<base::File>(std::move(*opened));
    auto gate = std::make_shared<playback::OwnedReader>(file, std::vector<std::shared_ptr<base::Closer>>{file});
    // The reader is counted only once the file is open, so the failures above have nothing to
    // undo.
    ++job->refs;
    job->expiresAt = clock->SteadyNow() + kRetention;
    out.ReaderAt = gate;
    out.Closer = std::make_shared<finalisedCastCloser>(gate, this, workID, job);
    out.MIMEType = job->mimeType;
    out.JobID = job->jobID;
    out.Size = job->size;
    out.Finalised = true;
    jobID = job->jobID;
  }
  if (reuse) castConversionEvent(ctx, "ExistingJobReused", {{"conversionJobId", jobID}, {"reuseState", "REUSED_COMPLETED"}});
  return out;
}

void Service::releaseFinalisedCast(const std::string& workID, const std::shared_ptr<finalisedCastJob>& job) {
  base::MutexLock held(castTempMu);
  auto it = castTemp->finalisedCastJobs.find(workID);
  // After a clear the entry is missing or belongs to a newer job, whose count must not change.
  if (it == castTemp->finalisedCastJobs.end() || it->second != job || job->refs <= 0) return;
  --job->refs;
  // Retention starts again here, so the file stays for five minutes after the last reader and not
  // merely after the conversion.
  job->expiresAt = clock->SteadyNow() + kRetention;
}

base::Result<servermode::CompatibleMediaSource> Service::waitForFinalisedCast(
    const base::Context& ctx, const std::string& workID, const std::shared_ptr<finalisedCastJob>& job) {
  castConversionEvent(ctx, "ExistingJobWaitStarted", {{"conversionJobId", job->jobID}});
  // Each waiter uses its own context, so giving up does not touch the job.
  if (!job->done->wait(ctx)) {
    castConversionEvent(ctx, "ExistingJobWaitCancelled",
                        {{"conversionJobId", job->jobID}, {"errorCategory", castErrorCategory(ctx.Err())}});
    return ctx.Err();
  }
  castConversionEvent(ctx, "ExistingJobWaitCompleted", {{"conversionJobId", job->jobID}});
  // The signal says that the job ended, not that it succeeded. A stored failure comes back from
  // here, and a job that was cancelled or cleared has no entry left and gives ErrRefused.
  return openFinalisedCast(ctx, workID, true);
}

base::Result<servermode::CompatibleMediaSource> Service::PrepareRemoteCompatibleMedia(const base::Context& ctx,
                                                                                     std::string_view mediaID,
                                                                                     std::uint64_t epoch,
                                                                                     const mediacompat::Plan& plan,
                                                                                     std::string_view scope) {
  // An epoch of zero is never valid, and any other must be the current one, so a request from
  // before a lock is turned away.
  if (!plan.RequiresConversion() || !plan.FinalisedOutput || epoch == 0 || epoch != securityEpoch.load()) {
    return servermode::ErrRefused;
  }
  // Detection outlives the request: the job it serves may.
  const std::string ffmpeg = remoteConversionExecutable(base::WithoutCancel(ctx));
  if (ffmpeg.empty()) return servermode::ErrRefused;
  auto record = RemoteMedia(ctx, mediaID, epoch, scope);
  if (!record.ok() || !record->Available) return servermode::ErrRefused;

  const auto correlation = cast::castPreparationCorrelation(ctx);
  const std::string workID =
      finalisedCastWorkID(mediaID, epoch, plan, correlation ? correlation->PreparationID : std::string());
  std::vector<std::string> expired;
  std::shared_ptr<finalisedCastJob> existing;
  {
    base::MutexLock held(castTempMu);
    // Expired jobs go before the lookup, so a file at the end of its time is not picked up and its
    // bytes no longer count in the checks below.
    expired = cleanupExpiredFinalisedCastsLocked(clock->SteadyNow());
    if (auto it = castTemp->finalisedCastJobs.find(workID); it != castTemp->finalisedCastJobs.end()) {
      existing = it->second;
    }
  }
  for (const std::string& path : expired) (void)::unlink(path.c_str());
  if (existing) return waitForFinalisedCast(ctx, workID, existing);

  const std::uint64_t estimate = castOutputEstimate(record->DurationMS, record->Size, plan);
  // The free space is asked for without the lock. This first test looks at the estimate alone and
  // spares hopeless requests the rest.
  auto free = workspaceFreeSpace(castTempDir);
  // The reserve is compared first, because the unsigned subtraction would wrap if less than the
  // reserve were free.
  if (!free.ok() || *free < kCastSafetyReserve || estimate > *free - kCastSafetyReserve ||
      estimate > kCastManagedCeiling) {
    return ErrCastTemporaryCapacity;
  }

  auto job = std::make_shared<finalisedCastJob>();
  // The conversion's context hangs on the request that starts the job: when that request ends, the
  // conversion is cancelled, even if others wait for it.
  auto [convCtx, cancel] = base::WithCancel(ctx);
  struct cancelOnReturn {
    base::CancelFunc cancel;
    ~cancelOnReturn() { cancel(); }
  } cancelling{cancel};
  {
    base::MutexLock held(castTempMu);
    castTempState& t = *castTemp;
    // Another request may have registered the same work since the first lookup. Without this
    // second look its entry would be overwritten and the work done twice.
    if (auto it = t.finalisedCastJobs.find(workID); it != t.finalisedCastJobs.end()) {
      existing = it->second;
    } else {
      const std::uint64_t room = *free - kCastSafetyReserve;
      // Space promised to other jobs is not yet missing from the disk, so it is subtracted: with
      // room for 500, 300 reserved and an estimate of 250, only 200 are left and the job is
      // refused. Finished files already reduce the free space and count only towards the ceiling.
      if (t.castTempReservations > room || room - t.castTempReservations < estimate ||
          saturatingAdd(saturatingAdd(t.castTempUsage, t.castTempReservations), estimate) > kCastManagedCeiling) {
        return ErrCastTemporaryCapacity;
      }
      // An identifier already given by the preparation is kept, so that its events and the job's
      // can be matched.
      if (correlation && !correlation->ConversionJobID.empty()) {
        job->jobID = correlation->ConversionJobID;
      } else {
        std::array<std::uint8_t, 12> raw{};
        if (base::Status drawn = base::ReadRandom(nullptr, raw); !drawn.ok()) return drawn.error();
        job->jobID = base::HexEncode(raw);
      }
      job->workID = workID;
      job->mimeType = remoteConversionMIMEType(plan.Target.Container);
      job->reservation = estimate;
      job->cancel = cancel;
      // The entry and its reservation are made in one locked step, so no other request can claim
      // the same space.
      t.finalisedCastJobs[workID] = job;
      t.castTempReservations += estimate;
    }
  }
  if (existing) return waitForFinalisedCast(ctx, workID, existing);

  castConversionEvent(ctx, "SpaceReserved",
                      {{"conversionJobId", job->jobID},
                       {"estimatedBytes", estimate},
                       {"managedCeilingBytes", kCastManagedCeiling},
                       {"safetyReserveBytes", kCastSafetyReserve}});
  castConversionEvent(ctx, "Queued", {{"conversionJobId", job->jobID}, {"maximumConcurrentJobs", 1}});
  const std::shared_ptr<conversionSlots> slots = compatibilitySlots;
  // The job is registered from here on, so each way out has to pass through finishFinalisedCast.
  if (base::Status took = slots->acquire(ctx); !took.ok()) {
    finishFinalisedCast(job, "", 0, took.error());
    castConversionEvent(ctx, "QueuedRequestCancelled",
                        {{"conversionJobId", job->jobID}, {"reservationReleased", true}});
    return took.error();
  }
  struct giveBack {
    Service& s;
    const base::Context& ctx;
    conversionSlots& slots;
    // Refers to a string inside the job, which is declared earlier and so outlives this guard.
    const std::string& jobID;
    ~giveBack() {
      slots.release();
      s.castConversionEvent(ctx, "WorkerSlotReleased", {{"conversionJobId", jobID}});
    }
  } slot{*this, ctx, *slots, job->jobID};

  // The wait for the slot may have been long, so the disk is asked again just before the work
  // starts.
  auto freeNow = workspaceFreeSpace(castTempDir);
  bool room = false;
  {
    base::MutexLock held(castTempMu);
    const castTempState& t = *castTemp;
    // The job's own estimate is by now part of the reservations and is not added a second time.
    room = freeNow.ok() && *freeNow >= kCastSafetyReserve && *freeNow - kCastSafetyReserve >= t.castTempReservations &&
           saturatingAdd(t.castTempUsage, t.castTempReservations) <= kCastManagedCeiling;
  }
  if (!room) {
    finishFinalisedCast(job, "", 0, ErrCastTemporaryCapacity);
    return ErrCastTemporaryCapacity;
  }
  // runFinalisedCast finishes the job itself on each of its paths, so a failure is only passed on
  // here.
  if (base::Status ran = runFinalisedCast(job, ctx, convCtx, cancel, mediaID, epoch, plan, ffmpeg, estimate, scope);
      !ran.ok()) {
    return ran.error();
  }
  return openFinalisedCast(ctx, workID, false);
}

// Opens the source, creates the output file and runs the conversion under two watchdog threads,
// then settles the result. It calls finishFinalisedCast once on every path and returns the same
// error the job received, except where the job was cleared meanwhile.
base::Status Service::runFinalisedCast(const std::shared_ptr<finalisedCastJob>& job, const base::Context& ctx,
                                       const base::Context& convCtx, const base::CancelFunc& cancel,
                                       std::string_view mediaID, std::uint64_t epoch, const mediacompat::Plan& plan,
                                       const std::string& ffmpeg, std::uint64_t estimate, std::string_view scope) {
  const std::string& jobID = job->jobID;
  auto opened = openRemoteMediaLocked(ctx, mediaID, epoch, scope, &remotePlayable);
  if (!opened.ok()) {
    finishFinalisedCast(job, "", 0, opened.error());
    return opened.error();
  }
  // Keeps the source open until the function returns, after the conversion has stopped reading
  // from it.
  struct closeOnReturn {
    std::shared_ptr<base::Closer> closer;
    ~closeOnReturn() {
      if (closer) (void)closer->Close();
    }
  } closing{opened->Closer};

  auto temporary = createCastTemporary(castTempDir);
  if (!temporary.ok()) {
    finishFinalisedCast(job, "", 0, temporary.error());
    return temporary.error();
  }
  const std::string path = *temporary;

  const base::SteadyTime started = clock->SteadyNow();
  auto since = [&] { return clock->MillisSince(started); };
  castConversionDiagnostic sink(
      [&] { castConversionEvent(ctx, "ProcessLaunched", {{"conversionJobId", jobID}, {"kind", "ffmpeg_finalise"}}); },
      [&](const diagnostics::Fields& summary) {
        diagnostics::Fields f = summary;
        f["conversionJobId"] = jobID;
        f["kind"] = "ffmpeg_finalise";
        f["elapsedMs"] = since();
        castConversionEvent(ctx, "Progressing", f);
      });

  stopSignal stop;
  // Both watchdogs stop the work through the same cancel, so these flags record which of them did
  // it.
  std::atomic<bool> outputLimit{false}, stalled{false};
  // The settings are copied before the threads start, so the watchdogs do not read the Service's
  // members while running.
  const auto poll = castOutputPoll;
  const auto stallLimit = castStallLimit;
  const auto stallTick = castStallTick;
  std::thread limitWatch([&] {
    while (!stop.waitFor(poll)) {
      // The estimate acts as a hard limit, because only that much space has been reserved for this
      // job.
      if (castOutputExceedsLimit(path, estimate)) {
        outputLimit.store(true);
        cancel();
        return;
      }
    }
  });
  std::thread stallWatch([&] {
    while (!stop.waitFor(stallTick)) {
      // Activity is the process's own, on the real steady clock.
      if (base::SystemClock().SteadyNow() - sink.lastActivity() >= stallLimit) {
        stalled.store(true);
        cancel();
        return;
      }
    }
  });
  castConversionEvent(ctx, "ProcessLaunchAttempted", {{"conversionJobId", jobID}, {"kind", "ffmpeg_finalise"}});
  castConversionEvent(ctx, "ChildWorkStarted", {{"conversionJobId", jobID}, {"kind", "ffmpeg_finalise"}});

  base::Status converted = base::Ok();
  {
    std::unique_ptr<base::Reader> pass;
    // A source that can open a pass supplies its own reader for the run from start to end;
    // otherwise, or if none is returned, the section reader serves.
    if (const auto* opener = dynamic_cast<const base::PassOpener*>(opened->Reader.get())) {
      pass = opener->OpenPass(0, opened->Size);
    }
    sectionReader section(*opened->Reader, opened->Size);
    base::Reader* input = pass ? pass.get() : static_cast<base::Reader*>(&section);
    converted = mediaconvert::FinaliseReader(convCtx, ffmpeg, input, path, plan, &sink);
  }
  const base::Error convErr = converted.ok() ? base::Error() : converted.error();
  diagnostics::Fields exited{{"conversionJobId", jobID},
                             {"kind", "ffmpeg_finalise"},
                             {"durationMs", since()},
                             {"requestCancelled", ctx.Done()},
                             {"errorCategory", castErrorCategory(convErr)}};
  if (convErr) exited["exitCode"] = exitCodeOf(convErr);
  castConversionEvent(ctx, "ChildWorkExited", exited);

  // Raised before joining, as a watchdog would otherwise keep running until its own limit was
  // reached. Both threads must be joined before any return, since destroying a joinable
  // std::thread ends the program.
  stop.raise();
  limitWatch.join();
  stallWatch.join();

  base::Error err = convErr;
  // The size is checked once more because the file may have grown after the last poll. A stall is
  // set afterwards and so takes precedence.
  if (outputLimit.load() || castOutputExceedsLimit(path, estimate)) err = ErrCastTemporaryCapacity;
  if (stalled.load()) err = ErrCastProgressStalled;
  const base::Error processErr = err;
  // A change of epoch during the conversion voids the result even if FFmpeg succeeded.
  const bool epochChanged = securityEpoch.load() != epoch;
  if (err || convCtx.Done() || epochChanged) {
    base::Error final = err;
    // A context that is done replaces every error except a stall; the error it displaces is still
    // reported as processErrorCategory. If only the epoch changed there is no error yet, and the
    // next line supplies ErrProfileLocked.
    if (convCtx.Done() && !base::Is(err, ErrCastProgressStalled)) final = convCtx.Err();
    if (!final) final = ErrProfileLocked;
    // The file is deleted before the job is finished, so the space is free again when the
    // reservation is returned.
    const bool removed = removeTemporary(path);
    finishFinalisedCast(job, "", 0, final);
    diagnostics::Fields outcome{{"conversionJobId", jobID},
                                {"errorCategory", castErrorCategory(final)},
                                {"conversionMs", since()},
                                {"requestCancelled", convCtx.Done()},
                                {"exitCode", exitCodeOf(convErr)}};
    if (processErr && processErr != final) outcome["processErrorCategory"] = castErrorCategory(processErr);
    if (convCtx.Done()) outcome["contextErrorCategory"] = castErrorCategory(convCtx.Err());
    const std::string detail = safeCastConversionDiagnostic(sink.String(), path);
    if (!detail.empty()) outcome["processDiagnostic"] = detail;
    const char* name = base::Is(final, base::ErrDeadlineExceeded) || base::Is(final, ErrCastProgressStalled)
                           ? "TimedOut"
                       : isCancellation(final) ? "Cancelled"
                                               : "Failed";
    castConversionEvent(ctx, name, outcome);
    // managedJobRemoved is true for a cancelled or cleared job and false for a failure whose entry
    // is kept.
    castConversionEvent(ctx, "CleanupCompleted",
                        {{"conversionJobId", jobID},
                         {"requestCancelled", convCtx.Done()},
                         {"childWorkReturned", true},
                         {"temporaryFileRemoved", removed},
                         {"reservationReleased", true},
                         {"managedJobRemoved", !finalisedCastJobPresent(job->workID, job)}});
    return final;
  }

  struct stat st;
  base::Error bad;
  if (::stat(path.c_str(), &st) != 0) {
    bad = base::PathErr("stat", path, errno);
  } else if (st.st_size < 1) {
    bad = ErrCastOutputEmpty;
  }
  if (bad) {
    (void)removeTemporary(path);
    finishFinalisedCast(job, "", 0, bad);
    return bad;
  }
  castConversionEvent(ctx, "OutputValidated",
                      {{"conversionJobId", jobID}, {"outputBytes", st.st_size}, {"mimeType", job->mimeType}});
  // From this call on the file belongs to the job table, and a sweep or a clear deletes it. If the
  // table was cleared meanwhile, the call deletes the file itself.
  finishFinalisedCast(job, path, st.st_size, {});
  castConversionEvent(ctx, "RepresentationCommitted", {{"conversionJobId", jobID}, {"outputBytes", st.st_size}});
  castConversionEvent(ctx, "Completed",
                      {{"conversionJobId", jobID},
                       {"conversionMs", since()},
                       {"outputBytes", st.st_size},
                       {"exitStatus", 0},
                       {"finalised", true}});
  return base::Ok();
}

void Service::startCastSweeper() {
  // The thread uses this Service, and std::jthread asks it to stop and joins it on destruction.
  castSweeper = std::jthread([this](std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    // The mutex guards no data; the condition variable merely needs a lock to wait with.
    std::unique_lock wait(waitMu);
    while (!stop.stop_requested()) {
      // The predicate is never true, so the wait lasts the full second unless a stop is requested,
      // which wakes it at once. Shutdown therefore does not have to sit out the interval.
      wake.wait_for(wait, stop, std::chrono::seconds(1), [] { return false; });
      // Tested again after the wait, so that no further sweep starts once a stop was requested.
      if (stop.stop_requested()) break;
      SweepFinalisedCasts();
    }
  });
}

}  // namespace zelvane::library
