/*
 * Checks the names and fields that the trace code records, with a recorder that stores each record
 * in a list and a fake clock moved by hand. The first three tests take the stages, the
 * characteristic classes and the plan events in turn and compare exact values. The last one drives
 * a preparation through CastStore and CastPreparations, gathers its records together with those of
 * a trace, and searches them all for private text.
 */
#include "cast/trace.h"

#include <mutex>

#include <gtest/gtest.h>

namespace zelvane::cast {
namespace {

using namespace std::chrono_literals;

struct recorded {
  std::string category, name;
  diagnostics::Fields fields;
};

// Preparations record from their own task: the list is locked.
struct recorder {
  std::mutex mu;
  std::vector<recorded> all;
  // The returned function keeps a pointer to this recorder, so the recorder must outlive
  // everything that was given the function.
  DiagnosticRecorder fn() {
    return [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) {
      std::lock_guard<std::mutex> l(mu);
      all.push_back({c, n, f});
    };
  }
};

// A missing key throws from at and fails the test; the field must also hold an integer, since the
// result is dereferenced unchecked.
std::int64_t intOf(const diagnostics::Fields& f, const std::string& k) { return *f.at(k).integer(); }
std::string textOf(const diagnostics::Fields& f, const std::string& k) { return *f.at(k).text(); }

TEST(CastTrace, StagesCarryTheIdsAndTimings) {
  EXPECT_EQ(castRequestID(1), "castreq-0000000000000001");
  EXPECT_EQ(castRequestID(0xabcdefULL), "castreq-0000000000abcdef");
  base::FakeClock clock;
  recorder rec;
  castSessionTrace t(rec.fn(), 1, &clock);
  EXPECT_EQ(t.id(), "castreq-0000000000000001");
  // Moved after the trace was built, so the first stage has 5 ms both since the start and since
  // the previous mark.
  clock.Advance(5ms);
  t.stage("RequestAccepted");
  t.setCastAttemptID("cast-attempt-1");
  t.setClientRequestID("clientreq-00112233445566778899aabbccddeeff");
  // Brings the total to 25 ms, while the stage itself took 20.
  clock.Advance(20ms);
  t.stage("TargetSelected", {{"extra", 1}});
  // Two stages in the same millisecond.
  t.setRepresentationID("rep");
  // The override shares its key with a common field, to show that the caller's value replaces the
  // id set above.
  t.stage("PlanSelected", {{"castAttemptId", "cast-override"}});
  ASSERT_EQ(rec.all.size(), 3u);
  const auto& a = rec.all[0].fields;
  EXPECT_EQ(rec.all[0].category, "CastingLifecycle");
  EXPECT_EQ(rec.all[0].name, "RequestAccepted");
  EXPECT_EQ(textOf(a, "requestId"), "castreq-0000000000000001");
  EXPECT_EQ(textOf(a, "stage"), "RequestAccepted");
  EXPECT_EQ(intOf(a, "elapsedMs"), 5);
  EXPECT_EQ(intOf(a, "stageElapsedMs"), 5);
  // Ids not yet set are left out altogether, not recorded as empty text.
  EXPECT_EQ(a.count("castAttemptId") + a.count("clientRequestId") + a.count("representationId"), 0u);
  const auto& b = rec.all[1].fields;
  EXPECT_EQ(intOf(b, "elapsedMs"), 25);
  EXPECT_EQ(intOf(b, "stageElapsedMs"), 20);
  EXPECT_EQ(textOf(b, "castAttemptId"), "cast-attempt-1");
  EXPECT_EQ(textOf(b, "clientRequestId"), "clientreq-00112233445566778899aabbccddeeff");
  EXPECT_EQ(intOf(b, "extra"), 1);
  const auto& c = rec.all[2].fields;
  EXPECT_EQ(intOf(c, "stageElapsedMs"), 0);
  EXPECT_EQ(textOf(c, "castAttemptId"), "cast-override");
  EXPECT_EQ(textOf(c, "representationId"), "rep");
}

TEST(CastTrace, CharacteristicClasses) {
  // The numbers are the input; d, z, b and r are the expected duration, size, bitrate and
  // resolution classes.
  struct row {
    std::uint64_t duration, size, bitrate;
    std::uint32_t w, h;
    std::string d, z, b, r;
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Rows two to five stand on the limits: the second holds the last values below the first limits,
  // the next three the first values of each following class. Resolution limits are inclusive, so
  // those rows hold the largest size of their class instead. The later rows go one column past
  // 3840x2160 and 1920x1080, then try a product of 4294836225 pixels.
  const std::vector<row> rows = {
      {0, 0, 0, 0, 0, "unknown", "unknown", "unknown", "unknown"},
      {599999, 512 * MiB - 1, 4999999, 854, 480, "under_10m", "under_512mib", "under_5mbps", "sd"},
      {600000, 512 * MiB, 5000000, 1280, 720, "10m_to_1h", "512mib_to_2gib", "5_to_15mbps", "hd"},
      {3600000, 2048 * MiB, 15000000, 1920, 1080, "1h_to_2h", "2_to_8gib", "15_to_30mbps", "full_hd"},
      {7200000, 8192 * MiB, 30000000, 3840, 2160, "over_2h", "over_8gib", "over_30mbps", "uhd_4k"},
      {1, 1, 1, 3841, 2160, "under_10m", "under_512mib", "under_5mbps", "over_4k"},
      {1, 1, 1, 1921, 1080, "under_10m", "under_512mib", "under_5mbps", "uhd_4k"},
      {1, 1, 1, 65535, 65535, "under_10m", "under_512mib", "under_5mbps", "over_4k"},
  };
  for (const auto& r : rows) {
    CastMedia m;
    m.DurationMS = r.duration;
    m.Size = r.size;
    mediacompat::SourceProfile s;
    s.Container = "mp4";
    s.VideoBitrate = r.bitrate;
    s.Width = r.w;
    s.Height = r.h;
    auto f = castMediaCharacteristics(m, s);
    EXPECT_EQ(f.size(), 7u);
    EXPECT_EQ(textOf(f, "durationClass"), r.d) << r.duration;
    EXPECT_EQ(textOf(f, "sizeClass"), r.z) << r.size;
    EXPECT_EQ(textOf(f, "bitrateClass"), r.b) << r.bitrate;
    EXPECT_EQ(textOf(f, "resolutionClass"), r.r) << r.w << "x" << r.h;
    EXPECT_EQ(textOf(f, "container"), "mp4");
  }
}

TEST(CastTrace, InspectionAndPlanRecords) {
  mediacompat::SourceProfile s;
  s.Container = "matroska,webm";
  s.SubtitleCodecs = {"srt", "ass"};
  // The only fact marked as known, so the checks below see one flag true and another still at its
  // false default.
  s.Knowledge.Streams = true;
  s.BitDepth = 10;
  auto f = serverCompatibilityInspectionFields({"videoLevel"}, s);
  EXPECT_EQ(f.size(), 25u);
  EXPECT_EQ(intOf(f, "subtitleStreamCount"), 2);
  EXPECT_EQ(textOf(f, "sourceContainer"), "matroska,webm");
  EXPECT_TRUE(*f.at("streamsKnown").boolean());
  EXPECT_FALSE(*f.at("subtitlesKnown").boolean());
  // Read as unsigned, while the subtitle count above is signed: the builder casts that count to a
  // signed type and passes the depth as it is.
  EXPECT_EQ(*f.at("bitDepth").unsignedInteger(), 10u);
  EXPECT_EQ(*f.at("missingFields").list()->at(0).text(), "videoLevel");

  // Pairs each kind with its second event; empty text means that only PlanSelected is expected.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"DIRECT_PLAY", "DirectPlaySelected"},       {"REMUX", "RemuxSelected"},
      {"TRANSCODE_AUDIO", "AudioTranscodeSelected"}, {"TRANSCODE_VIDEO", "VideoTranscodeSelected"},
      {"TRANSCODE_FULL", "FullTranscodeSelected"},   {"UNSUPPORTED", ""},
      {"FALLBACK_EXTERNAL_PLAYER", ""}};
  for (const auto& [kind, second] : kinds) {
    // A new recorder for each kind, so the count below starts from zero.
    recorder rec;
    mediacompat::Plan p;
    p.Kind = kind;
    p.Target.Container = "mp4";
    p.PreserveAudio = true;
    recordServerCompatibilityPlan(rec.fn(), p);
    // An assertion rather than an expectation, because the lines below index the list and must not
    // run when it is too short.
    ASSERT_EQ(rec.all.size(), second.empty() ? 1u : 2u) << kind;
    EXPECT_EQ(rec.all[0].category, "MediaCompatibility");
    EXPECT_EQ(rec.all[0].name, "PlanSelected");
    EXPECT_EQ(rec.all[0].fields.size(), 11u);
    EXPECT_EQ(textOf(rec.all[0].fields, "outputContainer"), "mp4");
    EXPECT_TRUE(*rec.all[0].fields.at("preserveAudio").boolean());
    if (!second.empty()) {
      EXPECT_EQ(rec.all[1].name, second);
      EXPECT_EQ(rec.all[1].fields, rec.all[0].fields);
    }
  }
}

// The records of a whole cast flow: neither the session's token nor a
// stream path reaches any value.
TEST(CastTrace, NoRecordHoldsATokenOrAPath) {
  // One digit repeated 64 times, a run that the other values in this test do not contain.
  const std::string token(64, '7');
  base::FakeClock clock;
  recorder rec;
  CastStore store(&clock);
  CastPreparations preps(&store, rec.fn(), &clock);
  CastOwner owner;
  owner.ID = std::string(64, 'e');
  owner.Token = servermode::SecretBytes::Of(token);
  owner.DeviceID = "dev";
  owner.Epoch = 1;
  CastMedia m;
  m.ID = "00112233445566778899aabbccddeeff";
  m.MIMEType = "video/mp4";
  m.Available = true;
  m.Size = 10;
  mediacompat::Plan plan;
  plan.Kind = "REMUX";
  m.CompatibilityPlan = plan;
  mediacompat::SourceProfile s;
  s.Container = "mp4";
  // Shares the recorder and the clock with the preparations, so the records of both land in one
  // list.
  castSessionTrace t(rec.fn(), 9, &clock);
  t.stage("RequestAccepted", castMediaCharacteristics(m, s));
  t.stage("Inspected", serverCompatibilityInspectionFields({}, s));
  recordServerCompatibilityPlan(rec.fn(), plan);
  const std::uint8_t ip[4] = {10, 0, 0, 1};
  // Used for both getOrCreate calls; the second one passes a null function, so it brings no work
  // of its own.
  const auto identity = castPreparationIdentity(owner.ID, "cast-a", "10.0.0.1", 1, m.ID, {}, plan);
  auto [p, created] = preps.getOrCreate(identity, "cast-a", "", t.id(), "BasicTV", plan, std::chrono::seconds(900),
                                        base::Context::Background(), [](const base::Context&) {
                                          servermode::CompatibleMediaSource src;
                                          src.Finalised = true;
                                          return base::Result(src);
                                        });
  // The grant is completed only after the preparation has ended; the assertion stops the test if
  // that takes over ten seconds.
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), p, std::chrono::seconds(10)));
  ASSERT_TRUE(preps.completeGrant(base::Context::Background(), p, &owner, ip, m, {}));
  (void)preps.getOrCreate(identity, "cast-a", "", t.id(), "BasicTV", plan, std::chrono::seconds(900),
                          base::Context::Background(), nullptr);
  // Comes before the list is read: the loop below does not take the recorder's lock, so no task
  // may still be adding records.
  preps.JoinTasks();
  // Two stages and two plan events make four records, so more than eight means that at least five
  // came from the preparations. Without this the search could pass on a nearly empty list.
  ASSERT_GT(rec.all.size(), 8u);
  for (const auto& r : rec.all) {
    std::string json;
    // Searching the serialised text covers every key and value at once, including those nested in
    // lists such as missingFields.
    ASSERT_TRUE(diagnostics::AppendJSON(json, r.fields));
    EXPECT_EQ(json.find(token), std::string::npos) << r.name;
    EXPECT_EQ(json.find("/cast/"), std::string::npos) << r.name;
  }
}

}  // namespace
}  // namespace zelvane::cast
