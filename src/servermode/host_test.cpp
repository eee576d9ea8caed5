/*
 * Checks the host's JSON records, the library scope kept in a context, the strict readers for
 * request bodies and the identity of error values, all without a server. Records go through an
 * ordered JSON type, so a test can compare which fields appear and in which order, not just their
 * values. The tests share no state and can run in any order.
 */
#include "servermode/host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvane::servermode {
namespace {

using json = nlohmann::ordered_json;

// Iteration over ordered_json follows insertion order, so comparing this list pins the order of
// the fields as well as their presence.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Host, RecordsFollowTheOmitRules) {
  RemoteMedia bare;
  bare.ID = std::string(32, 'a');
  bare.CompatibilityPlan = mediacompat::Plan{};
  bare.SourceProfile.VideoCodec = "h264";
  // Rating, tags and the unsupported reason leave no key while unset, yet size, available and
  // directPlay are written even at their defaults.
  EXPECT_EQ(keys(json(bare)),
            (std::vector<std::string>{"id", "name", "mimeType", "mediaType", "size", "available", "directPlay"}));

  RemoteMedia full = bare;
  full.Rating = 5;
  full.Tags = {"t"};
  full.Unsupported = "codec";
  const json j = full;
  EXPECT_EQ(j["rating"], 5);
  EXPECT_EQ(j["unsupportedReason"], "codec");
  EXPECT_EQ(j.dump().find("h264"), std::string::npos) << "the source profile never reaches JSON";

  CataloguePage page;
  page.Total = 7;
  // Items without a value is written as null; once emplace() gives it an empty list it becomes [],
  // so the two states stay distinct for a client.
  EXPECT_EQ(json(page).dump(), R"({"items":null,"total":7,"offset":0,"limit":0,"generation":0})");
  page.Items.emplace();
  EXPECT_EQ(json(page)["items"], json::array());

  EXPECT_EQ(json(RemoteSavedMoments{}).dump(), R"({"markers":null,"sessions":null,"skipScenes":null})");
  RemotePlaybackCheckpoint c;
  EXPECT_EQ(keys(json(c)), (std::vector<std::string>{"lastPlayedUnixMs", "resumePositionMs", "durationMs",
                                                      "completed", "revision"}));
  RemoteMediaMarker m;
  m.NameIdentity = localisation::Presentation("errors.networking.server_mode_unavailable");
  EXPECT_EQ(keys(json(m)).front(), "nameIdentity");
}

TEST(Host, ScopeRidesInTheContext) {
  const base::Context bg = base::Context::Background();
  EXPECT_FALSE(LibraryScopeFromContext(bg).has_value()) << "absent is not FULL";
  EXPECT_EQ(LibraryScopeFromContext(WithLibraryScope(bg, "FAMILY")), "FAMILY");
  EXPECT_EQ(LibraryScopeFromContext(WithLibraryScope(bg, "FULL")), "FULL");
  // An empty, unknown or wrongly cased scope reads back as FULL; the context with no scope at all
  // gives no value.
  EXPECT_EQ(LibraryScopeFromContext(WithLibraryScope(bg, "")), "FULL");
  EXPECT_EQ(LibraryScopeFromContext(WithLibraryScope(bg, "family")), "FULL");
}

TEST(Host, RequestRecordsAreReadStrictly) {
  auto ok = ReadRemotePlaybackUpdate(R"({"sessionId":"s","revision":3,"positionMs":10,"completed":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Revision, 3u);
  // One broken rule per text: unknown field, negative revision, fraction for an integer, repeated
  // key, second document after the first, string for a boolean.
  for (const char* bad : {R"({"sessionId":"s","extra":1})", R"({"revision":-1})", R"({"positionMs":1.5})",
                          R"({"reason":"a","reason":"b"})", R"({} {})", R"({"completed":"yes"})"}) {
    SCOPED_TRACE(bad);
    auto r = ReadRemotePlaybackUpdate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRequest));
  }
  auto save = ReadRemoteSavePlaybackSessionRequest(R"({"name":"n","hasA":true,"aPositionMs":5})");
  ASSERT_TRUE(save.ok());
  EXPECT_TRUE(save->HasA);
  EXPECT_FALSE(ReadRemoteSavePlaybackSessionRequest(R"({"name":"n","loop":true})").ok());
}

TEST(Host, ErrorValuesAreTold) {
  // The two share a text but not an identity, so callers have to match with Is and never by text.
  EXPECT_EQ(ErrUnavailable.Text(), ErrRefused.Text());
  EXPECT_FALSE(base::Is(ErrUnavailable, ErrRefused));
  EXPECT_FALSE(base::Is(ErrRefused, ErrUnavailable));
  EXPECT_TRUE(base::Is(ErrRefused, ErrServerRequestUnavailable));
  EXPECT_EQ(localisation::Describe(ErrUnavailable)->Key, "errors.networking.server_mode_unavailable");
  EXPECT_EQ(localisation::Describe(ErrInvalidRequest)->Text, "server mode: invalid request");
  EXPECT_EQ(ErrStalePlayback.Text(), "server mode: stale playback update");
}

}  // namespace
}  // namespace zelvane::servermode
