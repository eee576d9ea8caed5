/*
 * Carries a live conversion's output from its writer to its reader without a buffer, and takes the
 * conversion down in order. The pipe lends the writer's own memory to the reader under one mutex
 * and condition variable, and the conversion writer records progress from what was taken. Closing
 * the source cancels, frees a blocked writer, then releases the input. Each conversion body runs
 * on its own thread, which is joined before its task is destroyed.
 */
#include "library/remote_pipe.h"

#include <algorithm>
#include <cstring>

namespace zelvane::library {

base::IOResult syncPipe::write(base::ByteView data) {
  std::unique_lock lock(mu_);
  // One writer at a time: a second waits for the first to finish.
  cv_.wait(lock, [&] { return !writing_ || readClosed_ || writeClosed_; });
  if (readClosed_) return {0, ErrClosedPipe};
  if (writeClosed_) return {0, base::ErrClosed};
  if (data.empty()) return {0, {}};
  writing_ = true;
  offered_ = data.data();
  offeredLen_ = data.size();
  taken_ = 0;
  cv_.notify_all();
  // One write may serve several reads: 10 bytes against a 4-byte buffer go as 4, 4 and 2, and the
  // writer wakes after the last.
  cv_.wait(lock, [&] { return taken_ == offeredLen_ || readClosed_ || writeClosed_; });
  const std::size_t n = taken_;
  // The memory belongs to the caller, so the pointer must be gone before write returns.
  offered_ = nullptr;
  offeredLen_ = 0;
  taken_ = 0;
  writing_ = false;
  cv_.notify_all();
  if (n == data.size()) return {n, {}};
  return {n, readClosed_ ? ErrClosedPipe : base::ErrClosed};
}

base::IOResult syncPipe::read(base::MutableByteView buf) {
  if (buf.empty()) return {0, {}};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return readClosed_ || writeClosed_ || (offered_ != nullptr && taken_ < offeredLen_); });
  // The write end's end (and its error) is what a reader is told, also
  // once the source has been closed.
  if (writeClosed_) return {0, writeErr_ ? writeErr_ : base::ErrEOF};
  if (readClosed_) return {0, base::ErrClosed};
  {
    const std::size_t n = std::min(buf.size(), offeredLen_ - taken_);
    std::memcpy(buf.data(), offered_ + taken_, n);
    taken_ += n;
    if (taken_ == offeredLen_) cv_.notify_all();
    return {n, {}};
  }
}

void syncPipe::closeWrite(base::Error err) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

void syncPipe::closeRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

}  // namespace zelvane::library

namespace zelvane::library {

base::Status remoteCompatibleSource::Close() {
  base::Status first = base::Ok();
  std::call_once(once_, [&] {
    if (cancel_) cancel_();
    pipe_->closeRead();
    first = releaseInput();
  });
  return first;
}

base::Status remoteCompatibleSource::releaseInput() {
  // Has its own flag because the task may release the input without Close. Unlike Close, later
  // calls report the same failure again.
  std::call_once(sourceOnce_, [&] {
    if (source_) {
      base::Status st = source_->Close();
      if (!st.ok()) sourceErr_ = st.error();
    }
    if (onClose_) onClose_();
  });
  if (sourceErr_) return sourceErr_;
  return base::Ok();
}

base::IOResult remoteConversionWriter::Write(base::ByteView data) {
  base::IOResult r = target_->write(data);
  if (r.n > 0) {
    // fetch_add returns the old count, so r.n is added again: 100 before and 50 now gives 150.
    const std::uint64_t total = bytes_.fetch_add(r.n) + r.n;
    last_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::call_once(ready_, [&] {
      if (onReady_) onReady_(total);
    });
  }
  return r;
}

void remoteConversionTasks::start(base::CancelFunc cancel, std::function<void()> body) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto t = std::make_unique<task>();
  t->cancel = std::move(cancel);
  task* raw = t.get();
  // The bare pointer stays valid when the vector grows, since the task is held by unique_ptr and
  // erased only after its thread is joined.
  t->thread = std::thread([raw, body = std::move(body)] {
    body();
    raw->done.store(true);
  });
  tasks_.push_back(std::move(t));
}

void remoteConversionTasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t remoteConversionTasks::running() {
  std::lock_guard lock(mu_);
  reapLocked();
  return tasks_.size();
}

void remoteConversionTasks::stopAll() {
  std::vector<std::unique_ptr<task>> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(tasks_);
    tasks_.clear();
  }
  // Cancels all before joining any, so they wind down together; the mutex is already free, so a
  // body that needs it can finish.
  for (auto& t : all) {
    if (t->cancel) t->cancel();
  }
  for (auto& t : all) t->thread.join();
}

}  // namespace zelvane::library
