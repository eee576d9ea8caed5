// The read-ahead state a session's reader may report, and the optional
// reader abilities through which the session manager reaches it. A reader
// without a cache implements neither.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace zelvane::playback {

struct BufferSnapshot {
  std::int64_t CachedBytes = 0;
  std::int64_t ReadyAheadBytes = 0;
  std::int64_t SourceBytes = 0;
  std::uint64_t CacheHits = 0;
  std::uint64_t DemandMisses = 0;
  std::uint64_t PrefetchPages = 0;
  bool RequestReady = false;
  bool Closed = false;

  bool operator==(const BufferSnapshot&) const = default;
};

struct WarmResult {
  BufferSnapshot Snapshot;
  base::Error Err;
};

class BufferReporter {
public:
  virtual ~BufferReporter() = default;
  // The state for the window that begins at start. Must never call back
  // into the session manager, which may hold its lock.
  virtual BufferSnapshot PlaybackBufferSnapshot(std::int64_t start, std::int64_t length) const = 0;
};

class BufferWarmer {
public:
  virtual ~BufferWarmer() = default;
  // Fills the cache to its planned initial size.
  virtual WarmResult Warm(const base::Context& ctx) const = 0;
};

}  // namespace zelvane::playback
