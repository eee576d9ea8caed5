// The converted playback of the window's player: the status record the page
// polls, the stream state it is read from, the one conversion slot every
// FFmpeg conversion shares, and the pieces of the live and the finalised
// endpoints that their tests reach.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "mediacompat/planner.h"

namespace zelvane::library {

struct compatibilityJob;

inline constexpr std::string_view kCompatibleWaitingRequest = "waiting_request";
inline constexpr std::string_view kCompatibleRequestReceived = "request_received";
inline constexpr std::string_view kCompatibleQueued = "queued";
inline constexpr std::string_view kCompatibleStartingConverter = "starting_converter";
inline constexpr std::string_view kCompatibleStreaming = "streaming";
inline constexpr std::string_view kCompatibleCompleted = "completed";
inline constexpr std::string_view kCompatibleFailed = "failed";
inline constexpr std::string_view kCompatibleCancelled = "cancelled";
inline constexpr std::string_view kCompatibleClosed = "closed";

inline const base::Error ErrCompatibleToolsUnavailable =
    base::NewError("compatible playback: managed media tools are unavailable");
inline const base::Error ErrCompatibleSourceEnded =
    base::NewError("compatible playback: source session ended before conversion started");
inline const base::Error ErrCompatibleSourceEndedBeforeFinalisation =
    base::NewError("compatible playback: source session ended before finalisation");

// The JSON state of one conversion endpoint. Keys in order: state,
// requestReceived, converterStarted, headersCommitted, headersFlushed,
// firstOutputProduced, outputFlushed, outputBytes, lastProgressUnixMs,
// failureCategory, plan, jobId, targetContainer, targetVideoCodec,
// targetAudioCodec (those six left out when empty), queued,
// initMetadataReady, finalSize (left out when 0), rangeSupported,
// deliveryMode (left out when empty).
struct CompatiblePlaybackStatus {
  std::string State;
  bool RequestReceived = false;
  bool ConverterStarted = false;
  bool HeadersCommitted = false;
  bool HeadersFlushed = false;
  bool FirstOutputProduced = false;
  bool OutputFlushed = false;
  std::uint64_t OutputBytes = 0;
  std::int64_t LastProgressUnixMS = 0;
  std::string FailureCategory;
  std::string Plan;
  std::string JobID;
  std::string TargetContainer;
  std::string TargetVideoCodec;
  std::string TargetAudioCodec;
  bool Queued = false;
  bool InitMetadataReady = false;
  std::int64_t FinalSize = 0;
  bool RangeSupported = false;
  std::string DeliveryMode;
};
void to_json(nlohmann::ordered_json& j, const CompatiblePlaybackStatus& s);

// One endpoint's status under its own lock. Every change goes through
// progress, so LastProgressUnixMS tells when the record last changed; the
// steady time of that change drives the stall watchdog.
class compatibleStreamState {
public:
  using Change = std::function<void(CompatiblePlaybackStatus&)>;
  compatibleStreamState(std::string jobID, const mediacompat::Plan& plan, const base::Clock* clock);
  CompatiblePlaybackStatus update(const Change& change);
  CompatiblePlaybackStatus progress(const Change& change);
  CompatiblePlaybackStatus snapshot() const;
  base::SteadyTime lastProgress() const;
  static bool terminal(std::string_view state);

private:
  mutable std::mutex mu_;
  CompatiblePlaybackStatus status_;
  base::SteadyTime lastProgress_;
  const base::Clock* clock_;
};

struct compatibleStream {
  std::shared_ptr<compatibleStreamState> state;
};

// FFmpeg's standard error: the first 8192 bytes are kept, the rest dropped,
// and every write reports success so the converter never blocks or fails
// on it (a capture limit would end the run).
class limitedDiagnostic final : public base::Writer {
public:
  static constexpr std::size_t kLimit = 8192;
  base::IOResult Write(base::ByteView data) override;
  std::string String() const;

private:
  mutable std::mutex mu_;
  std::string kept_;
};

// The conversion slots every FFmpeg conversion of the library shares
// (capacity 1): desktop streams, finished-file conversions and the LAN
// server's live conversions. A waiter leaves when its context ends.
class conversionSlots {
public:
  explicit conversionSlots(std::size_t capacity) : free_(capacity) {}
  // The context's error when it ended first.
  base::Status acquire(const base::Context& ctx);
  void release();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
};


using compatibilityJobMap = std::map<std::string, std::shared_ptr<compatibilityJob>>;
std::string compatibilityJobKey(std::string_view assetID, std::uint64_t epoch, const mediacompat::Plan& plan);
std::shared_ptr<compatibilityJob> reusableCompatibilityJob(const compatibilityJobMap& jobs, std::string_view assetID,
                                                           std::uint64_t epoch, const mediacompat::Plan& plan);
std::shared_ptr<compatibilityJob> activeCompatibilityJob(const compatibilityJobMap& jobs, std::string_view assetID,
                                                         std::uint64_t epoch, const mediacompat::Plan& plan);

// The failure category of a conversion that ended with err.
std::string compatibleFailureCategory(const base::Error& err, const base::Context& request,
                                      const base::Context& session, bool outputProduced);

// The MIME type of the returned session by the target's container.
std::string compatibleMIMEType(std::string_view container);

}  // namespace zelvane::library
