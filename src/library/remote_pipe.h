// The synchronous in-memory pipe of a live conversion: a write hands its
// bytes straight to the reader and returns only once they have all been
// taken, so a reader that stops taking output stops the writer at once (an
// operating system pipe would hide that behind its buffer) and the
// conversion's stall clock sees it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/error.h"
#include "base/io.h"

namespace zelvane::library {

inline const base::Error ErrClosedPipe = base::NewError("io: read/write on closed pipe");

class syncPipe {
public:
  // Blocks until every byte was taken (n = all), the read end was closed
  // (ErrClosedPipe with what was taken) or the write end was (ErrClosed).
  base::IOResult write(base::ByteView data);
  // Blocks until bytes are offered or the write end is closed: then ErrEOF
  // after the last byte, or the error it was closed with.
  base::IOResult read(base::MutableByteView buf);
  // The first close of each end wins; later ones do nothing. A null error
  // is a clean end.
  void closeWrite(base::Error err);
  void closeRead();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::uint8_t* offered_ = nullptr;
  std::size_t offeredLen_ = 0;
  std::size_t taken_ = 0;
  bool writing_ = false;
  bool readClosed_ = false;
  bool writeClosed_ = false;
  base::Error writeErr_;
};

class pipeReadEnd final : public base::Reader {
public:
  explicit pipeReadEnd(std::shared_ptr<syncPipe> p) : p_(std::move(p)) {}
  base::IOResult Read(base::MutableByteView buf) override { return p_->read(buf); }

private:
  std::shared_ptr<syncPipe> p_;
};

}  // namespace zelvane::library

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace zelvane::library {

// What the server closes: cancels the conversion, closes the pipe's read
// end (a blocked writer is let go) and gives back the input. Each body
// runs once; the server's Close and the task's release may race.
class remoteCompatibleSource final : public base::Closer {
public:
  remoteCompatibleSource(base::CancelFunc cancel, std::shared_ptr<syncPipe> pipe,
                         std::shared_ptr<base::Closer> source, std::function<void()> onClose)
      : cancel_(std::move(cancel)), pipe_(std::move(pipe)), source_(std::move(source)), onClose_(std::move(onClose)) {}
  base::Status Close() override;
  base::Status releaseInput();

private:
  std::once_flag once_;
  std::once_flag sourceOnce_;
  base::CancelFunc cancel_;
  std::shared_ptr<syncPipe> pipe_;
  std::shared_ptr<base::Closer> source_;
  std::function<void()> onClose_;
  base::Error sourceErr_;
};

// The converter's standard output: counts what the pipe's reader took and
// when it last took something.
class remoteConversionWriter final : public base::Writer {
public:
  remoteConversionWriter(std::shared_ptr<syncPipe> target, std::function<void(std::uint64_t)> onReady,
                         std::int64_t nowSteadyNS)
      : target_(std::move(target)), onReady_(std::move(onReady)), last_(nowSteadyNS) {}
  base::IOResult Write(base::ByteView data) override;
  std::int64_t lastSteadyNS() const { return last_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }

private:
  std::shared_ptr<syncPipe> target_;
  std::function<void(std::uint64_t)> onReady_;
  std::atomic<std::int64_t> last_;
  std::atomic<std::uint64_t> bytes_{0};
  std::once_flag ready_;
};

// The tasks of the live conversions: each can be cancelled, and every one
// is joined before the Service goes.
class remoteConversionTasks {
public:
  ~remoteConversionTasks() { stopAll(); }
  void start(base::CancelFunc cancel, std::function<void()> body);
  void stopAll();
  std::size_t running();

private:
  struct task {
    base::CancelFunc cancel;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void reapLocked();
  std::mutex mu_;
  std::vector<std::unique_ptr<task>> tasks_;
};

}  // namespace zelvane::library
