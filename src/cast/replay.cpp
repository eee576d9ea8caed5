#include "cast/replay.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/random.h"
#include "playback/source.h"
#include "serverhost/errors.h"

namespace zelvane::cast {

namespace {
std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::string replayDirectory(std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// The replay file's descriptor, as the gate's closer: the gate closes it
// once no read is in progress, and it closes the file then unless an append
// is writing, which closes it as it returns.
class ProgressiveReplay::Descriptor final : public base::Closer {
public:
  explicit Descriptor(std::shared_ptr<base::File> file) : file_(std::move(file)) {}

  // An append begins; false once the descriptor is to close.
  bool beginWrite() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closing_) return false;
    writing_ = true;
    return true;
  }
  void endWrite() EXCLUDES(mu_) {
    std::shared_ptr<base::File> late;
    {
      base::MutexLock lock(mu_);
      writing_ = false;
      if (closing_) late = std::move(file_);
    }
    if (late) (void)late->Close();
  }
  base::Status Close() override EXCLUDES(mu_) {
    std::shared_ptr<base::File> now;
    {
      base::MutexLock lock(mu_);
      closing_ = true;
      if (!writing_) now = std::move(file_);
    }
    return now ? now->Close() : base::Status();
  }

private:
  base::Mutex mu_;
  bool writing_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::File> file_ GUARDED_BY(mu_);
};

ProgressiveReplay::ProgressiveReplay(std::shared_ptr<playback::OwnedReader> gate,
                                     std::shared_ptr<Descriptor> descriptor, std::shared_ptr<base::File> file,
                                     std::string path)
    : gate_(std::move(gate)), descriptor_(std::move(descriptor)), path_(std::move(path)), file_(std::move(file)) {}

ProgressiveReplay::~ProgressiveReplay() { (void)Close(); }

base::Result<std::shared_ptr<ProgressiveReplay>> ProgressiveReplay::Create(std::string_view directory,
                                                                           base::Reader* random) {
  std::uint8_t part[16];
  if (auto st = base::ReadRandom(random, part); !st) return st.error();
  std::string path = replayDirectory(directory);
  if (path.back() != '/') path += '/';
  path += kReplayPrefix;
  path += base::HexEncode(part);
  auto opened = base::File::Open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!opened) return opened.error();
  auto file = std::make_shared<base::File>(std::move(*opened));
  auto descriptor = std::make_shared<Descriptor>(file);
  auto gate = std::make_shared<playback::OwnedReader>(file, std::vector<std::shared_ptr<base::Closer>>{descriptor});
  return std::shared_ptr<ProgressiveReplay>(
      new ProgressiveReplay(std::move(gate), std::move(descriptor), std::move(file), std::move(path)));
}

void ProgressiveReplay::fireLocked() {
  ++update_;
  cv.NotifyAll();
}

base::Status ProgressiveReplay::append(base::ByteView bytes) {
  base::MutexLock writing(writeMu);
  std::shared_ptr<base::File> file;
  std::int64_t at = 0;
  {
    base::MutexLock lock(mu);
    if (closed_) return base::ErrCanceled;
    if (static_cast<std::int64_t>(bytes.size()) > kMaxBytes - size_) return ErrReplayDiskLimit;
    if (bytes.empty()) return {};
    // Under mu, so a Close either comes first (closed_) or finds the write
    // counted and leaves the descriptor open until it returns.
    if (!descriptor_->beginWrite()) return base::ErrCanceled;
    file = file_;
    at = size_;
  }
  // The write needs no lock: writeMu keeps other appends out, and no reader
  // reads at or past size until the bytes are in and size has moved.
  if (beforeWrite_) beforeWrite_();
  const auto r = file->WriteAt(bytes, at);
  descriptor_->endWrite();
  file.reset();
  base::MutexLock lock(mu);
  if (closed_) return base::ErrCanceled;
  size_ = at + static_cast<std::int64_t>(r.n);
  grown_.store(size_, std::memory_order_release);
  if (r.n > 0) {
    lastGrowth_.store(steadyNanos(), std::memory_order_relaxed);
    ++update_;
    // Woken after mu is free, so the waiters do not wake only to queue
    // behind the writer; no system call when nobody waits.
    const bool wake = waiters_ > 0;
    lock.Unlock();
    if (wake) cv.NotifyAll();
  }
  if (r.err) return r.err;
  if (r.n < bytes.size()) return base::ErrShortWrite;
  return {};
}

void ProgressiveReplay::finish(const base::Error& err) {
  // After any append in progress, so nothing grows a finished replay.
  base::MutexLock writing(writeMu);
  base::MutexLock lock(mu);
  if (closed_ || done_) return;
  err_ = err;
  done_ = true;
  settled_.store(true, std::memory_order_release);
  fireLocked();
}

void ProgressiveReplay::run(const base::Context& ctx, const Opener& opener) {
  auto opened = opener(ctx);
  if (!opened) {
    finish(opened.error());
    return;
  }
  auto src = std::move(*opened);
  if (!src.Reader || !src.Closer) {
    if (src.Closer) (void)src.Closer->Close();
    finish(servermode::ErrRefused);
    return;
  }
  {
    base::MutexLock lock(mu);
    source_ = src.Closer;
    jobID_ = src.JobID;
    if (closed_) {
      source_.reset();
      lock.Unlock();
      (void)src.Closer->Close();
      return;
    }
  }
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    if (auto e = ctx.Err()) {
      finish(e);
      break;
    }
    auto r = src.Reader->Read(buf);
    if (r.n > 0) {
      if (auto st = append(base::ByteView(buf.data(), r.n)); !st) {
        finish(st.error());
        break;
      }
    }
    if (r.err) {
      finish(base::Is(r.err, base::ErrEOF) ? base::Error() : r.err);
      break;
    }
  }
  explicit_bzero(buf.data(), buf.size());
  {
    base::MutexLock lock(mu);
    source_.reset();
  }
  (void)src.Closer->Close();
}

void ProgressiveReplay::start(const base::Context& ctx, Opener opener, TaskGroup& tasks) {
  // The task keeps the replay alive while it runs; the store's Close ends it.
  tasks.Go([self = shared_from_this(), ctx, opener = std::move(opener)] { self->run(ctx, opener); });
}

ProgressiveReplay::State ProgressiveReplay::wait(const base::Context& ctx, std::int64_t offset) {
  if (!settled_.load(std::memory_order_acquire)) {
    std::int64_t grown = grown_.load(std::memory_order_acquire);
    if (offset < grown) return {grown, false, {}, {}};
    // A writer that has just grown the file is pouring it out (a copy from
    // memory, a fast remux): its next piece comes within microseconds, and
    // sleeping for it would cost this reader and the writer a wake-up each,
    // per piece. So a reader that caught up with such a writer first waits a
    // moment on its core, yielding it to anyone else who wants it; a quiet
    // writer (a conversion between its pieces) is waited for asleep at once.
    const std::int64_t now = steadyNanos();
    if (now - lastGrowth_.load(std::memory_order_relaxed) <= kSpinAfterGrowth.count()) {
      const std::int64_t until = now + kSpinLimit.count();
      do {
        std::this_thread::yield();
        if (settled_.load(std::memory_order_acquire)) break;
        grown = grown_.load(std::memory_order_acquire);
        if (offset < grown) return {grown, false, {}, {}};
      } while (steadyNanos() < until);
    }
  }
  base::MutexLock lock(mu);
  for (;;) {
    if (closed_) return {size_, true, base::ErrCanceled, jobID_};
    if (offset < size_ || done_) return {size_, done_, err_, jobID_};
    if (auto e = ctx.Err()) return {size_, false, e, jobID_};
    const auto seen = update_;
    ++waiters_;
    while (update_ == seen && !ctx.Done()) cv.WaitFor(mu, std::chrono::milliseconds(20));
    --waiters_;
  }
}

ProgressiveReplay::State ProgressiveReplay::snapshot() {
  base::MutexLock lock(mu);
  return {size_, done_, err_, jobID_};
}

base::IOResult ProgressiveReplay::ReadAt(base::MutableByteView buf, std::int64_t off) const {
  return gate_->ReadAt(buf, off);
}

base::Status ProgressiveReplay::Close() {
  std::shared_ptr<base::Closer> source;
  {
    base::MutexLock lock(mu);
    if (closed_) return {};
    done_ = true;
    closed_ = true;
    err_ = base::ErrCanceled;
    settled_.store(true, std::memory_order_release);
    fireLocked();
    source = std::move(source_);
    file_.reset();
  }
  if (source) (void)source->Close();
  auto closeErr = gate_->Close();
  base::Status unlinkErr;
  if (::unlink(path_.c_str()) != 0) unlinkErr = base::PathErr("unlink", path_, errno);
  if (!closeErr) return closeErr;
  return unlinkErr;
}

}  // namespace zelvane::cast
