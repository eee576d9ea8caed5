// A progressive replay: one reading task copies a running conversion into
// a private temporary file as fast as it comes, and any number of stream
// requests read that file by position, waiting for bytes not there yet.
// A receiver may ask for the same stream again without a second conversion
// and without losing what the first produced.
//
// Appends are positional writes at size (never O_APPEND), one at a time:
// the place and the limit are taken under mu, the write runs outside it,
// and size moves only once the bytes are in the file, so size never counts
// a byte not yet there and a reader never waits for mu behind a write.
// Readers read outside mu, only below a size they were given; a reader
// behind the writer learns the size without taking mu. Reads go through a
// gate: after Close a new read fails at once, and the descriptor is closed
// when the last read in progress and any append in progress have returned,
// so neither reaches a descriptor number the system has given to another
// file. mu is a leaf: the cast store may hold its lock around Close, which
// takes nothing else and waits for nothing, and the replay never calls
// into the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "cast/tasks.h"
#include "serverhost/sources.h"

namespace zelvane::playback {
class OwnedReader;
}

namespace zelvane::cast {

inline const base::Error ErrReplayDiskLimit = base::NewError("progressive cast output exceeded its disk limit");

inline constexpr char kReplayPrefix[] = ".cast-replay-";

// The folder a replay file goes to: the given one; else $TMPDIR when it is
// absolute; else "/tmp".
std::string replayDirectory(std::string_view configured);

class ProgressiveReplay : public std::enable_shared_from_this<ProgressiveReplay> {
public:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::int64_t kMaxBytes = 512LL * 1024 * 1024;

  using Opener = std::function<base::Result<servermode::CompatibleMediaSource>(const base::Context&)>;

  // A new replay with its new, empty file (mode 0600, never an existing
  // one) in replayDirectory(directory). random null: the system source.
  static base::Result<std::shared_ptr<ProgressiveReplay>> Create(std::string_view directory,
                                                                  base::Reader* random = nullptr);
  ~ProgressiveReplay();
  ProgressiveReplay(const ProgressiveReplay&) = delete;
  ProgressiveReplay& operator=(const ProgressiveReplay&) = delete;

  // Starts the reading task on tasks: opens the conversion with ctx and
  // copies it until it ends, fails, passes the limit or ctx ends.
  void start(const base::Context& ctx, Opener opener, TaskGroup& tasks);
  // The reading task's steps (tests drive them directly).
  base::Status append(base::ByteView bytes) EXCLUDES(writeMu, mu);
  void finish(const base::Error& err) EXCLUDES(writeMu, mu);
  // Runs the reading loop on this thread (start runs it on a task).
  void run(const base::Context& ctx, const Opener& opener);

  struct State {
    std::int64_t Size = 0;
    bool Done = false;
    base::Error Err;
    std::string JobID;
  };
  // Returns once a byte past offset exists, the stream has ended, the
  // replay was closed (ErrCanceled) or ctx ended (its error, not done).
  State wait(const base::Context& ctx, std::int64_t offset) EXCLUDES(mu);
  State snapshot() EXCLUDES(mu);
  // A positional read of the file; fails once the replay is closed.
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const;

  // Ends everything: waiters wake cancelled, the source is closed, the
  // file is unlinked (and its descriptor closed after the last read in
  // progress). A second Close returns no error.
  base::Status Close() EXCLUDES(mu);

  const std::string& path() const { return path_; }

  // Tests: runs in append once the write has its place, before it writes.
  // Set before any append.
  void setBeforeWriteForTesting(std::function<void()> f) { beforeWrite_ = std::move(f); }

private:
  class Descriptor;
  ProgressiveReplay(std::shared_ptr<playback::OwnedReader> gate, std::shared_ptr<Descriptor> descriptor,
                    std::shared_ptr<base::File> file, std::string path);
  void fireLocked() REQUIRES(mu);

  const std::shared_ptr<playback::OwnedReader> gate_;
  // The gate's closer: it closes the file once no append is in progress.
  const std::shared_ptr<Descriptor> descriptor_;
  const std::string path_;
  // One append, or the end, at a time; taken before mu.
  base::Mutex writeMu ACQUIRED_BEFORE(mu);
  mutable base::Mutex mu;
  base::CondVar cv;
  std::shared_ptr<base::File> file_ GUARDED_BY(mu);
  std::int64_t size_ GUARDED_BY(mu) = 0;
  bool done_ GUARDED_BY(mu) = false;
  bool closed_ GUARDED_BY(mu) = false;
  base::Error err_ GUARDED_BY(mu);
  std::string jobID_ GUARDED_BY(mu);
  std::shared_ptr<base::Closer> source_ GUARDED_BY(mu);
  std::uint64_t update_ GUARDED_BY(mu) = 0;
  // Readers blocked in wait: the writer wakes them only when there are any.
  int waiters_ GUARDED_BY(mu) = 0;
  // size_ as readers may take it without mu (stored after the bytes are in
  // the file), while the replay grows; settled_ once it is done or closed,
  // when wait answers under mu alone.
  std::atomic<std::int64_t> grown_{0};
  std::atomic<bool> settled_{false};
  // When the writer last grew the file (steady nanoseconds): a reader that
  // caught up within kSpinAfterGrowth of it waits up to kSpinLimit awake
  // before it sleeps.
  static constexpr std::chrono::nanoseconds kSpinAfterGrowth = std::chrono::microseconds(500);
  static constexpr std::chrono::nanoseconds kSpinLimit = std::chrono::microseconds(200);
  std::atomic<std::int64_t> lastGrowth_{0};
  std::function<void()> beforeWrite_;
};

}  // namespace zelvane::cast
