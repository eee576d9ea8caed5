// The finished-file conversion jobs of casting and the desktop's finalised
// playback, and the byte accounting of their folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zelvane::library {

// Raised once when a job finishes, successfully or not; any number of
// callers wait on it.
class castJobDone {
public:
  void raise();
  bool raised() const;
  // True once raised; false when ctx ended first (checked in 20 ms steps).
  bool wait(const base::Context& ctx) const;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// One job per work identifier. Every field is guarded by the Service's
// castTempMu (done has its own lock, so a waiter holds none of ours).
struct finalisedCastJob {
  std::string workID;
  std::string jobID;
  std::string path;
  std::string mimeType;
  std::int64_t size = 0;
  std::uint64_t reservation = 0;
  const std::shared_ptr<castJobDone> done = std::make_shared<castJobDone>();
  base::Error err;
  int refs = 0;
  // When an unheld finished job may go; none until it finishes.
  std::optional<base::SteadyTime> expiresAt;
  base::CancelFunc cancel;
};

// Guarded by the Service's castTempMu.
struct castTempState {
  std::uint64_t castTempUsage = 0;
  std::uint64_t castTempReservations = 0;
  std::map<std::string, std::shared_ptr<finalisedCastJob>> finalisedCastJobs;
};

}  // namespace zelvane::library
