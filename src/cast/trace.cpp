/*
 * Turns the progress and the facts of a cast request into diagnostic fields for a recorder
 * callback. castSessionTrace holds two steady times, the start and the previous stage, and each
 * call of stage both reports against them and moves the second one on. An id appears only in
 * stages recorded after its setter was called. The free functions keep no state: two return fields
 * for the caller to pass on, and the plan one calls the recorder itself. An empty recorder is
 * accepted, and the records are then dropped.
 */
#include "cast/trace.h"

#include <cstdio>

namespace zelvane::cast {

std::string castRequestID(std::uint64_t sequence) {
  char buf[32];
  // Prefix, 16 digits and the terminator take 25 of the 32 bytes, so even the largest sequence is
  // not cut.
  std::snprintf(buf, sizeof buf, "castreq-%016llx", static_cast<unsigned long long>(sequence));
  return buf;
}

// Members are initialised in the order the class declares them: clock_ has to come before
// started_, and started_ before lastStage_, as each is read by the next. A null clock selects the
// system clock; any other is kept as a pointer and must outlive the trace.
castSessionTrace::castSessionTrace(DiagnosticRecorder record, std::uint64_t sequence, const base::Clock* clock)
    : record_(std::move(record)),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      id_(castRequestID(sequence)),
      started_(clock_->SteadyNow()),
      lastStage_(started_) {}

void castSessionTrace::stage(const std::string& name, const diagnostics::Fields& fields) {
  const auto now = clock_->SteadyNow();
  diagnostics::Fields all;
  all["requestId"] = id_;
  all["stage"] = name;
  // Both times are cut to whole milliseconds separately, so stage times need not add up to the
  // total: two stages of 1.6 ms each report 1 and 1, while elapsedMs ends at 3.
  all["elapsedMs"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
  all["stageElapsedMs"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastStage_).count());
  if (!castAttemptID_.empty()) all["castAttemptId"] = castAttemptID_;
  if (!clientRequestID_.empty()) all["clientRequestId"] = clientRequestID_;
  if (!representationID_.empty()) all["representationId"] = representationID_;
  // Moved on even when there is no recorder, and only after stageElapsedMs has been worked out
  // from the old value.
  lastStage_ = now;
  // Copied last so that the caller's value wins. This changes the one record only; the stored ids
  // stay as they were.
  for (const auto& [k, v] : fields) all[k] = v;
  if (record_) record_("CastingLifecycle", name, all);
}

// Each Known flag travels beside its value, so a reader of the record can tell a measured 0 or
// empty text from a fact the inspection did not find.
diagnostics::Fields serverCompatibilityInspectionFields(const std::vector<std::string>& missing,
                                                        const mediacompat::SourceProfile& s) {
  const auto& k = s.Knowledge;
  return {
      {"sourceContainer", s.Container},
      {"videoCodec", s.VideoCodec},
      {"videoProfile", s.VideoProfile},
      {"videoLevel", s.VideoLevel},
      {"videoBitrate", s.VideoBitrate},
      {"frameRate", s.FrameRate},
      {"pixelFormat", s.PixelFormat},
      {"bitDepth", s.BitDepth},
      {"audioCodec", s.AudioCodec},
      {"audioChannels", s.AudioChannels},
      {"audioLayout", s.AudioLayout},
      {"subtitleStreamCount", static_cast<std::int64_t>(s.SubtitleCodecs.size())},
      {"width", s.Width},
      {"height", s.Height},
      {"inspectionBasis", s.InspectionBasis},
      {"streamsKnown", k.Streams},
      {"profileKnown", k.VideoProfile},
      {"levelKnown", k.VideoLevel},
      {"bitrateKnown", k.VideoBitrate},
      {"frameRateKnown", k.FrameRate},
      {"bitDepthKnown", k.BitDepth},
      {"audioChannelsKnown", k.AudioChannels},
      {"audioLayoutKnown", k.AudioLayout},
      {"subtitlesKnown", k.Subtitles},
      {"missingFields", missing},
  };
}

diagnostics::Fields castMediaCharacteristics(const CastMedia& item, const mediacompat::SourceProfile& s) {
  // In each scale 0 means unknown and is tested first, or it would fall into the lowest class.
  // Upper limits here are exclusive: 599999 ms is under_10m and 600000 ms is 10m_to_1h.
  const std::uint64_t d = item.DurationMS;
  const char* duration = d == 0              ? "unknown"
                         : d < 600000        ? "under_10m"
                         : d < 3600000       ? "10m_to_1h"
                         : d < 7200000       ? "1h_to_2h"
                                             : "over_2h";
  // Widened before multiplying: in 32 bits, 65536 by 65536 would wrap to 0 and be classed as
  // unknown.
  const std::uint64_t p = static_cast<std::uint64_t>(s.Width) * s.Height;
  // Limits are pixel counts and inclusive, unlike the other scales, so the standard sizes stay in
  // their own class: 1920x1080 is 2073600 and full_hd, 1921x1080 is 2074680 and uhd_4k.
  // Orientation makes no difference.
  const char* resolution = p == 0          ? "unknown"
                           : p <= 409920   ? "sd"
                           : p <= 921600   ? "hd"
                           : p <= 2073600  ? "full_hd"
                           : p <= 8294400  ? "uhd_4k"
                                           : "over_4k";
  const std::uint64_t b = s.VideoBitrate;
  const char* bitrate = b == 0          ? "unknown"
                        : b < 5000000   ? "under_5mbps"
                        : b < 15000000  ? "5_to_15mbps"
                        : b < 30000000  ? "15_to_30mbps"
                                        : "over_30mbps";
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::uint64_t z = item.Size;
  const char* size = z == 0               ? "unknown"
                     : z < 512 * MiB      ? "under_512mib"
                     : z < 2048 * MiB     ? "512mib_to_2gib"
                     : z < 8192 * MiB     ? "2_to_8gib"
                                          : "over_8gib";
  return {{"container", s.Container},       {"videoCodec", s.VideoCodec},   {"audioCodec", s.AudioCodec},
          {"durationClass", duration},      {"resolutionClass", resolution}, {"bitrateClass", bitrate},
          {"sizeClass", size}};
}

void recordServerCompatibilityPlan(const DiagnosticRecorder& record, const mediacompat::Plan& plan) {
  if (!record) return;
  const diagnostics::Fields fields = {
      {"plan", plan.Kind},
      {"targetClass", plan.TargetClass},
      {"provider", plan.Provider},
      {"transport", plan.Transport},
      {"evidence", plan.Evidence},
      {"reason", plan.Reason},
      {"outputContainer", plan.Target.Container},
      {"outputVideoCodec", plan.Target.VideoCodec},
      {"outputAudioCodec", plan.Target.AudioCodec},
      {"preserveVideo", plan.PreserveVideo},
      {"preserveAudio", plan.PreserveAudio},
  };
  record("MediaCompatibility", "PlanSelected", fields);
  // Stays null for a kind outside the five below, which then leaves PlanSelected as its only
  // record. The second event repeats the same fields, so it can be read without the first.
  const char* second = nullptr;
  if (plan.Kind == mediacompat::KindDirectPlay) second = "DirectPlaySelected";
  else if (plan.Kind == mediacompat::KindRemux) second = "RemuxSelected";
  else if (plan.Kind == mediacompat::KindTranscodeAudio) second = "AudioTranscodeSelected";
  else if (plan.Kind == mediacompat::KindTranscodeVideo) second = "VideoTranscodeSelected";
  else if (plan.Kind == mediacompat::KindTranscodeFull) second = "FullTranscodeSelected";
  if (second != nullptr) record("MediaCompatibility", second, fields);
}

}  // namespace zelvane::cast
