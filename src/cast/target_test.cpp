/*
 * Checks target selection, the brief-conversion rule and the delivery contract by calling the
 * functions directly. Plans are built by hand rather than by the planner, so a failure in the last
 * two tests points at the cast rules and not at planning. The first two tests run tables whose
 * rows are separate cases, and the tests share no state.
 */
#include "cast/target.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvane::cast {
namespace {

// The rows reach all three outcomes of castCompatibilityTarget: Google Cast, basic TV and Samsung.
// Class and evidence are compared in every row.
TEST(CastTarget, ReceiverTable) {
  struct row {
    const char* name;
    CastReceiverReport report;
    // An empty provider or container means that the row does not check it, not that the result
    // should be empty.
    std::string klass, provider, evidence, container;
  };
  // The inner braces fill CastReceiverReport by position: provider, class, evidence, manufacturer,
  // MPEG-TS support. The first four are all strings, so reordering those fields would still
  // compile and quietly change what the rows test.
  const std::vector<row> rows = {
      {"google cast any case", {"  GOOGLE_CAST ", "x", "probed", "Samsung", false}, "GoogleCast", "", "PROBED", ""},
      {"cast", {"cast", "", "", "", false}, "GoogleCast", "", "ASSUMED", ""},
      {"another provider", {"chromecast", "", "", "LG", false}, "BasicTV", "UPnP", "ASSUMED", "mp4"},
      {"basic keeps its class", {"dlna", " Living Room ", "", "Sony", false}, "Living Room", "UPnP", "ASSUMED", "mp4"},
      {"samsung class on another make", {"", "SAMSUNG Q60", "", "LG", false}, "BasicTV", "UPnP", "ASSUMED", "mp4"},
      {"samsung make anywhere", {"", "", "", "The sAmSuNg company", false}, "SamsungTV", "", "ASSUMED", ""},
      {"samsung class kept in its case", {"", "Samsung Q60", "", "Samsung", false}, "Samsung Q60", "", "ASSUMED", ""},
      {"allshare ts", {"", "Samsung-Model_AllShare.1.0", "proven", "Samsung", true}, "Samsung-Model_AllShare.1.0", "",
       "PROVEN", "ts"},
      {"allshare assumed", {"", "samsung_model_allshare-1.0", "", "Samsung", true}, "samsung_model_allshare-1.0", "",
       "ASSUMED", "mp4"},
      {"allshare without ts", {"", "samsungmodelallshare10", "probed", "Samsung", false}, "samsungmodelallshare10", "",
       "PROBED", "mp4"},
      // Inner blanks stay: this is not the AllShare class.
      {"inner blanks", {"", "Samsung Model AllShare-1.0", "probed", "Samsung", true}, "Samsung Model AllShare-1.0", "",
       "PROBED", "mp4"},
  };
  // The loop uses EXPECT rather than ASSERT, so one bad row does not hide the others; the row's
  // name in the message tells which one failed.
  for (const auto& r : rows) {
    auto t = castCompatibilityTarget("session-id", r.report);
    EXPECT_EQ(t.TargetClass, r.klass) << r.name;
    if (!r.provider.empty()) {
      EXPECT_EQ(t.Provider, r.provider) << r.name;
    }
    EXPECT_EQ(t.Evidence, r.evidence) << r.name;
    if (!r.container.empty()) {
      EXPECT_EQ(t.Capabilities.OutputContainer, r.container) << r.name;
    }
    EXPECT_EQ(t.RequestingSession, "session-id") << r.name;
  }
  // An entirely empty report names neither a cast provider nor Samsung, so it ends at the basic TV
  // target, whose fixed limits are checked here.
  auto basic = castCompatibilityTarget("s", {"", "", "", "", false});
  EXPECT_EQ(basic.Transport, "LANHTTP");
  EXPECT_EQ(basic.Capabilities.Containers, std::vector<std::string>{"mp4"});
  EXPECT_EQ(basic.Capabilities.VideoProfiles, (std::vector<std::string>{"baseline", "main", "high"}));
  EXPECT_EQ(basic.Capabilities.AudioCodecs, (std::vector<std::string>{"aac", "mp3"}));
  EXPECT_EQ(basic.Capabilities.MaximumWidth, 1920u);
  EXPECT_EQ(basic.Capabilities.MaximumHeight, 1080u);
  EXPECT_EQ(basic.Capabilities.MaximumFrameRate, 60);
  EXPECT_EQ(basic.Capabilities.VideoBitDepth, 8);
  EXPECT_EQ(basic.Capabilities.AudioChannels, 2);
  EXPECT_EQ(basic.Capabilities.OutputVideoProfile, "main");
  // basicTVTarget sets none of these flags, so this holds the defaults of TargetCapabilities to
  // false.
  EXPECT_FALSE(basic.AudioRequired || basic.FinalisedOutput || basic.AllowExternalFallback);
}

// Tries both ends of the duration range: 1 and 60000 ms qualify, 0 and 60001 do not.
TEST(CastTarget, BriefConversionFinalised) {
  mediacompat::Plan p;
  p.Kind = "REMUX";
  // Written with mixed case and punctuation on purpose, so the positive rows pass only if the
  // class is normalised before it is compared.
  p.TargetClass = "Samsung_Model-AllShare.1.0";
  p.Target.Container = "ts";
  struct row {
    std::uint64_t ms;
    std::string kind, container;
    bool finalisedAlready, want;
  };
  // Each row expecting false breaks just one condition: duration, kind, container or prior
  // finalisation. A failure therefore points to the condition that stopped working.
  const std::vector<row> rows = {
      {60000, "REMUX", "ts", false, true},     {1, "TRANSCODE_FULL", "mp4", false, true},
      {0, "REMUX", "ts", false, false},        {60001, "REMUX", "ts", false, false},
      {30000, "DIRECT_PLAY", "ts", false, false}, {30000, "REMUX", "mkv", false, false},
      {30000, "REMUX", "ts", true, false},
  };
  for (const auto& r : rows) {
    // A fresh copy for each row keeps one row's changes from leaking into the next.
    auto q = p;
    q.Kind = r.kind;
    q.Target.Container = r.container;
    q.FinalisedOutput = r.finalisedAlready;
    EXPECT_EQ(castDeliversBriefConversionFinalised(r.ms, q), r.want) << r.ms << " " << r.kind << " " << r.container;
  }
  // Blanks survive normalisation, so this is another class. The kind, container and 1000 ms would
  // all qualify, leaving the class as the only reason for false.
  p.TargetClass = "Samsung Model AllShare 1.0";
  EXPECT_FALSE(castDeliversBriefConversionFinalised(1000, p));
}

// Covers a direct plan through its JSON and a remux through its fields, then the treatment of
// other kinds and the MIME table.
TEST(CastTarget, RepresentationContracts) {
  mediacompat::Plan direct;
  direct.Kind = "DIRECT_PLAY";
  direct.TargetClass = "BasicTV";
  direct.Evidence = "PROBED";
  direct.Target.Container = "mp4";
  direct.Target.VideoCodec = "h264";
  direct.Target.MaximumVideoLevel = 41;
  auto c = representationContract("rep", "video/mp4", 12345, direct);
  // This conversion goes through to_json, which the JSON library finds by the argument's
  // namespace.
  nlohmann::ordered_json j = c;
  // Comparing the whole text pins the order of the keys as well as their values, and shows that
  // empty strings such as videoProfile are still written.
  EXPECT_EQ(j.dump(),
            R"({"representationId":"rep","receiverProfile":"BasicTV","evidenceLevel":"PROBED","deliveryMode":"DIRECT_PLAY",)"
            R"("container":"mp4","mimeType":"video/mp4","videoCodec":"h264","videoProfile":"","videoLevel":41,)"
            R"("audioCodec":"","converted":false,"seekable":true,"progressive":false,"finalised":true,)"
            R"("lengthKnown":true,"contentLength":12345,"rangeSupported":true,"acceptRanges":"bytes",)"
            R"("httpSemantics":"GET_HEAD_RANGE","headSemantics":"SAME_HEADERS_AS_GET_NO_BODY","dlnaOperation":"01",)"
            R"("dlnaConversion":"0","transferFraming":"FIXED_CONTENT_LENGTH"})");
  // Only the kind and container differ from the direct plan. The same item type and size are
  // passed in, yet the contract must replace the type and report length 0.
  auto remux = direct;
  remux.Kind = "REMUX";
  remux.Target.Container = "mkv";
  auto r = representationContract("rep", "video/mp4", 12345, remux);
  EXPECT_EQ(r.MIMEType, "video/x-matroska");
  EXPECT_EQ(r.ContentLength, 0);
  EXPECT_EQ(r.AcceptRanges, "none");
  EXPECT_TRUE(r.Converted && r.Progressive && !r.Seekable && !r.Finalised && !r.LengthKnown && !r.RangeSupported);
  EXPECT_EQ(r.TransferFraming, "CONNECTION_CLOSE_OR_UNKNOWN_LENGTH_PROGRESSIVE");
  EXPECT_EQ(r.HeadSemantics, "SAME_HEADERS_AS_GET_NO_BODY");
  EXPECT_EQ(r.DLNAOperation, "00");
  EXPECT_EQ(r.DLNAConversion, "1");
  // Other kinds count as direct here.
  auto odd = direct;
  // A kind outside the four converting ones must not be taken for a conversion.
  odd.Kind = "INSPECTION_REQUIRED";
  EXPECT_FALSE(representationContract("rep", "video/mp4", 1, odd).Converted);
  // The "TS" row shows that matching is case-sensitive: it gets the fallback type, as the empty
  // container does.
  for (auto [container, mime] : std::vector<std::pair<std::string, std::string>>{
           {"ts", "video/mp2t"}, {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"mp4", "video/mp4"},
           {"TS", "video/mp4"}, {"", "video/mp4"}})
    EXPECT_EQ(convertedMIMEType(container), mime) << container;
}

}  // namespace
}  // namespace zelvane::cast
