// Finished-file conversions: the converter's progress capture, and the
// pure pieces of the job table and its run that tests reach. The Service's
// side (PrepareRemoteCompatibleMedia, the jobs, the run) is in
// cast_finalised.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"
#include "diagnostics/value.h"
#include "library/compatible_stream.h"
#include "mediacompat/planner.h"
#include "mediaconvert/ffmpeg.h"

namespace zelvane::library {

inline constexpr std::uint64_t kCastSafetyReserve = 2147483648ULL;
inline constexpr std::uint64_t kCastManagedCeiling = 8589934592ULL;
inline constexpr char kCastRepresentationPrefix[] = ".cast-representation-";

// FFmpeg's error stream for a conversion: a bounded capture of what it
// printed, the latest key=value progress values with a throttled summary
// handed to a callback, and a last-activity clock for the stall watchdog.
// Write is called by the converter's pump, the clock read by the watchdog
// and String by the run, each on its own thread.
class castConversionDiagnostic final : public base::Writer, public mediaconvert::ProcessObserver {
public:
  using LaunchFunc = std::function<void()>;
  using ProgressFunc = std::function<void(const diagnostics::Fields& summary)>;
  // A line still open after this many bytes is not waited for: what came
  // is captured as text (it counts as no activity) and dropped.
  static constexpr std::size_t kPartialLimit = 64 * 1024;
  static constexpr std::chrono::seconds kSummaryInterval{15};

  // clock null: the system clock. Either callback may be empty.
  castConversionDiagnostic(LaunchFunc onLaunch, ProgressFunc onProgress, const base::Clock* clock = nullptr);

  // Always the whole length, no error.
  base::IOResult Write(base::ByteView data) override;
  void ProcessLaunched() override;
  // The captured text (at most 8192 bytes).
  std::string String() const { return capture_.String(); }
  // The last sign of life on the clock's steady reading.
  base::SteadyTime lastActivity() const {
    return base::SteadyTime(base::SteadyTime::duration(lastActivity_.load()));
  }

private:
  void touch();
  // One complete line; a summary when it is a "progress" line that is due.
  bool lineLocked(std::string_view line, diagnostics::Fields& summary);

  const base::Clock* clock_;
  LaunchFunc onLaunch_;
  ProgressFunc onProgress_;
  limitedDiagnostic capture_;
  std::mutex mu_;
  std::string partial_;
  std::map<std::string, std::string> progress_;
  std::optional<base::SteadyTime> lastLogged_;
  std::atomic<std::int64_t> lastActivity_{0};
};

// SHA-256 of "media|epoch|plan identity" (and "|preparation id" when one is
// given), its first 16 bytes as 32 lower-case hex digits.
std::string finalisedCastWorkID(std::string_view mediaID, std::uint64_t epoch, const mediacompat::Plan& plan,
                                std::string_view preparationID = {});
// The reservation and output limit of a job, from the item's duration and
// size and the plan's target rates.
std::uint64_t castOutputEstimate(std::uint64_t durationMS, std::uint64_t size, const mediacompat::Plan& plan);
// The file's status is readable, and its size is above 0 and above limit.
bool castOutputExceedsLimit(const std::string& path, std::uint64_t limit);
// The converter's text with the output path (either slash form) replaced
// by "<managed-output>", trimmed, at most 8192 bytes.
std::string safeCastConversionDiagnostic(std::string_view text, std::string_view temporaryPath);

}  // namespace zelvane::library
