// The client side of the LAN API against a scripted server over real TLS:
// what each request sends, what it reads back and how every answer maps
// to the client's errors.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remoteclient/client.h"
#include "remoteclient/errors.h"
#include "remoteclient/testing/scripted_server.h"

namespace zelvane::remoteclient {
namespace {

using testing::ReplyJSON;
using testing::ScriptedServer;

// Thirty-two hex digits, and the letters among them matter: the login test upper-cases this value
// to get an id that differs by case alone.
const std::string kDevice = "00112233445566778899aabbccddeeff";
const std::string kToken(64, 'a');
const std::string kCSRF(64, 'c');
const std::string kPlayback(64, 'b');

// The defaults give an answer the client accepts. The extra text is spliced in just before the
// closing brace, so it must bring its own leading comma, as `,"x":1` does.
std::string loginBody(const std::string& token = kToken, const std::string& device = kDevice,
                      const std::string& extra = "") {
  return R"({"accessToken":")" + token + R"(","csrfToken":")" + kCSRF + R"(","trustCredential":")" +
         std::string(64, 't') + R"(","deviceId":")" + device + R"(","expiresInSeconds":3600,"libraryScope":"FULL")" +
         extra + "}";
}

// Signs in with a login answered by loginAnswer, then answers everything
// else with rest.
ScriptedServer::Script signingIn(std::function<void(httpserver::ResponseWriter&, const httpserver::Request&)> rest) {
  // The handler is captured by value because the returned script outlives this call.
  return [rest](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    // Password login and refresh get the same answer, so tests of both ways in can share this
    // helper. Logout is not matched here and reaches the test's own handler.
    if (r.Path == "/api/v1/auth/login" || r.Path == "/api/v1/auth/refresh") {
      ReplyJSON(w, 200, loginBody());
      return;
    }
    rest(w, r);
  };
}

// The password holds a quote and angle brackets so that a successful login also exercises the JSON
// escaping of the request body. The result may be an error, so each caller has to check it before
// using the client.
base::Result<Client::Connected> connect(ScriptedServer& s) {
  return Client::ConnectPassword(base::Context(), s.Probed(), kDevice, "Desk", base::AsBytes("pa\"ss<word>"), true);
}

// Two requests are expected, the login and one catalogue page, and the recorded copies show which
// headers belong to each: a JSON content type but no authorisation on the first, the bearer token
// and nothing else on the second.
TEST(ClientSession, SignsInAndSendsOnlyItsOwnHeaders) {
  ScriptedServer server(signingIn([](auto& w, auto&) { ReplyJSON(w, 200, R"({"items":[],"total":0,"offset":0,"limit":10,"generation":3})"); }));
  auto c = connect(server);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(c->client->IsConnected());
  EXPECT_TRUE(c->info.Trusted);
  EXPECT_EQ(c->info.DeviceID, kDevice);
  EXPECT_EQ(std::string(base::AsString(c->info.TrustCredential.view())), std::string(64, 't'));

  // The space and the ampersand need escaping: they must arrive as `a+b%26c`, or the text after
  // the ampersand would be read as another query parameter.
  auto page = c->client->Catalogue(base::Context(), "a b&c", 0, 10);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->Generation, 3u);
  // An empty array has to arrive as a present list with no elements, not as an absent one.
  ASSERT_TRUE(page->Items.has_value());

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].ContentType, "application/json");
  EXPECT_EQ(seen[0].Authorization, "");
  EXPECT_EQ(seen[0].Body, R"({"password":"pa\"ss\u003cword\u003e","deviceId":")" + kDevice +
                              R"(","deviceName":"Desk","clientType":"desktop","remember":true})");
  EXPECT_EQ(seen[1].Path, "/api/v1/media");
  EXPECT_EQ(seen[1].RawQuery, "q=a+b%26c&offset=0&limit=10");
  EXPECT_EQ(seen[1].Authorization, "Bearer " + kToken);
  EXPECT_EQ(seen[1].ContentType, "");
  EXPECT_EQ(seen[1].Cookie, "");
  // The login handed the client a CSRF token, yet a read such as this one must not carry it.
  EXPECT_EQ(seen[1].CSRF, "");
}

// Each case gives a fresh server a single answer for whatever it is asked, so the login itself
// meets it. A 200 body is read strictly, while for 401, 423, 429 and 500 the outcome must hold
// whatever little the body says.
TEST(ClientSession, LoginAnswersThatLeaveNoClient) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    base::Error want;
  };
  std::string upper = kDevice;
  // The cast keeps the argument in the range std::toupper accepts; a negative char would be
  // undefined behaviour.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The two 503 rows differ only through the code in the body. The timed-out row also carries an
  // unknown key holding an array, which an error body may have although a successful login body
  // may not.
  const std::vector<Case> cases = {
      {"a 63-character token", 200, loginBody(std::string(63, 'a')), ErrRemoteServerUnavailable},
      {"another device id by case", 200, loginBody(kToken, upper), ErrRemoteServerUnavailable},
      {"an extra key", 200, loginBody(kToken, kDevice, R"(,"x":1)"), ErrRemoteServerUnavailable},
      {"401", 401, R"({"code":"invalid_credentials","error":"no"})", ErrRemoteAuthenticationFailed},
      {"429 with no body", 429, "", ErrAuthenticationRateLimited},
      {"503 rate limited", 503, R"({"code":"rate_limited"})", ErrAuthenticationRateLimited},
      {"503 timed out", 503, R"({"code":"authentication_timeout","error":"x","extra":[1]})", ErrAuthenticationTimedOut},
      {"423", 423, "not json", ErrServerLocked},
      {"500", 500, "", ErrRemoteServerUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([&c](auto& w, auto&) { ReplyJSON(w, c.status, c.body); });
    auto got = connect(server);
    // An unexpected success is turned into an empty error, so it fails the comparison instead of
    // asking a successful result for its error.
    EXPECT_EQ(got.ok() ? base::Error() : got.error(), c.want);
  }
}

// The login succeeds here and the scripted answer meets the first catalogue request, so each row
// checks two things: the error returned and whether the client keeps its authority.
TEST(ClientSession, AuthorisedAnswersKeepOrClearTheConnection) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    base::Error want;
    bool stays;
  };
  // Rows with the same error can differ in effect: a 404, a 410 and a malformed 200 keep the
  // connection, while a 500 or a 503 with an unrecognised code ends it, all as
  // ErrRemoteServerUnavailable. A 503 that names rate limiting or a timeout keeps it.
  const std::vector<Case> cases = {
      {"401", 401, "", ErrNotConnected, false},
      {"423", 423, "", ErrServerLocked, true},
      {"429", 429, "", ErrAuthenticationRateLimited, true},
      {"503 rate limited", 503, R"({"code":"rate_limited"})", ErrAuthenticationRateLimited, true},
      {"503 timed out", 503, R"({"code":"authentication_timeout"})", ErrAuthenticationTimedOut, true},
      {"503 other", 503, R"({"code":"busy"})", ErrRemoteServerUnavailable, false},
      {"500", 500, "", ErrRemoteServerUnavailable, false},
      {"404", 404, R"({"code":"not_found"})", ErrRemoteServerUnavailable, true},
      {"410", 410, "", ErrRemoteServerUnavailable, true},
      {"200 with an extra key", 200, R"({"items":null,"total":0,"offset":0,"limit":1,"generation":0,"x":0})",
       ErrRemoteServerUnavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(signingIn([&c](auto& w, auto&) { ReplyJSON(w, c.status, c.body); }));
    auto conn = connect(server);
    ASSERT_TRUE(conn.ok());
    auto page = conn->client->Catalogue(base::Context(), "", 0, 1);
    EXPECT_EQ(page.ok() ? base::Error() : page.error(), c.want);
    EXPECT_EQ(conn->client->IsConnected(), c.stays);
    // Once cleared, the client must answer ErrNotConnected whatever error ended it, so after a 500
    // the second call reports something different from the first.
    if (!c.stays) {
      EXPECT_EQ(conn->client->Catalogue(base::Context(), "", 0, 1).error(), ErrNotConnected);
    }
  }
}

TEST(ClientSession, ArgumentChecksComeBeforeAnyRequest) {
  ScriptedServer server(signingIn([](auto& w, auto&) { ReplyJSON(w, 200, "{}"); }));
  auto conn = connect(server);
  ASSERT_TRUE(conn.ok());
  Client& c = *conn->client;
  // These refusals use the same error as a failing server, so the error alone cannot show that
  // nothing was sent; the count of recorded requests further down does.
  EXPECT_EQ(c.Catalogue(base::Context(), "", 0, 0).error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(c.Catalogue(base::Context(), "", 0, 101).error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(c.Catalogue(base::Context(), "", -1, 10).error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(c.Catalogue(base::Context(), std::string(257, 'q'), 0, 10).error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(c.Media(base::Context(), "../x").error(), ErrRemoteServerUnavailable);
  // The same malformed id gives a different error here than in StopPlayback. ErrNotConnected from
  // a heartbeat therefore does not prove that the connection was cleared, and IsConnected is still
  // true below.
  EXPECT_EQ(c.HeartbeatPlayback(base::Context(), std::string(63, 'b')).error(), ErrNotConnected);
  EXPECT_EQ(c.StopPlayback(base::Context(), std::string(63, 'b')).error(), ErrRemoteServerUnavailable);
  // 64 characters that are not lower-case hex never reach a path.
  EXPECT_EQ(c.StopPlayback(base::Context(), std::string(63, 'b') + "/").error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(server.Seen().size(), 1u);  // the login alone
  EXPECT_TRUE(c.IsConnected());

  const Endpoint e = server.Probed();
  // Bad sign-in arguments are refused as ErrServerIdentity: a credential of 65 characters, a
  // device id that is not hex, and a device name with a leading space. The unchanged request count
  // afterwards shows that no login was attempted.
  EXPECT_EQ(Client::Reconnect(base::Context(), e, kDevice, "Desk", base::AsBytes(std::string(65, 't'))).error(),
            ErrServerIdentity);
  EXPECT_EQ(Client::ConnectPassword(base::Context(), e, "xyz", "Desk", base::AsBytes("p"), false).error(),
            ErrServerIdentity);
  EXPECT_EQ(Client::ConnectPassword(base::Context(), e, kDevice, " Desk", base::AsBytes("p"), false).error(),
            ErrServerIdentity);
  EXPECT_EQ(server.Seen().size(), 1u);

  c.Disconnect();
  EXPECT_EQ(c.Catalogue(base::Context(), "", 0, 10).error(), ErrNotConnected);
  // Disconnecting drops the authority but not the endpoint, which stays readable for the client's
  // whole life.
  EXPECT_EQ(c.Endpoint().BaseURL, e.BaseURL);
  EXPECT_EQ(c.Endpoint().SPKIFingerprint, e.SPKIFingerprint);
}

// The 204 handler answers everything after the refresh, so the heartbeat and the logout must both
// accept a reply with no body.
TEST(ClientSession, ReconnectSendsTheTrustCredential) {
  ScriptedServer server(signingIn([](auto& w, auto&) { w.WriteHeader(204); }));
  auto conn = Client::Reconnect(base::Context(), server.Probed(), kDevice, "Desk",
                                base::AsBytes(std::string(64, 'r')));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE(conn->info.Trusted);
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/api/v1/auth/refresh");
  EXPECT_EQ(seen[0].Body, R"({"deviceId":")" + kDevice + R"(","deviceName":"Desk","clientType":"desktop","trustCredential":")" +
                              std::string(64, 'r') + R"("})");
  EXPECT_TRUE(conn->client->HeartbeatPlayback(base::Context(), kPlayback).ok());
  EXPECT_TRUE(conn->client->Logout(base::Context()).ok());
  EXPECT_FALSE(conn->client->IsConnected());
  // The earlier list was taken before the heartbeat and the logout, so it has to be fetched again
  // to include them.
  seen = server.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Body, R"({"active":true})");
  EXPECT_EQ(seen[2].Path, "/api/v1/auth/logout");
  EXPECT_EQ(seen[2].Body, "{}");
}

// A request the server holds until its client goes away.
TEST(ClientSession, ACancelledOrDroppedRequestEndsPromptlyAndClears) {
  std::atomic<int> waiting{0};
  ScriptedServer server(signingIn([&](auto&, const httpserver::Request& r) {
    waiting.fetch_add(1);
    // The 30 seconds exceed the ten-second limit checked below, so a request that ended only
    // because this wait ran out would fail the test.
    r.Context.WaitFor(std::chrono::seconds(30));
  }));
  for (bool byCaller : {true, false}) {
    SCOPED_TRACE(byCaller ? "the caller cancels" : "the connection is dropped");
    auto conn = connect(server);
    ASSERT_TRUE(conn.ok());
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The counter is shared by both passes. After one held request in the first pass it stands at
    // 1, so the second pass must wait for 2 and not act on the old value.
    const int before = waiting.load();
    std::thread ender([&, cancel = cancel] {
      // Acting only once the server holds the request makes sure it is ended in flight. The loop
      // gives up after 1000 sleeps of 10 ms, so the thread can be joined even if no request
      // arrives.
      for (int i = 0; i < 1000 && waiting.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (byCaller) {
        cancel();
      } else {
        conn->client->clearAuthority();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto page = conn->client->Catalogue(ctx, "", 0, 1);
    // The thread refers to the connection and to locals of this pass, so it must finish before
    // they go out of scope.
    ender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(page.ok() ? base::Error() : page.error(),
              byCaller ? ErrRemoteServerUnavailable : ErrRemoteServerUnavailable);
    // A cancellation by the caller costs the whole connection, not just the one request.
    EXPECT_FALSE(conn->client->IsConnected());
  }
}

// Four concurrent starts race to create the bridge and must end up sharing one. A later answer
// whose stream path names another playback must be refused without adding a session.
TEST(ClientSession, PlaybackStartsOneBridgeAndRefusesAnotherStreamPath) {
  std::atomic<int> n{0};
  ScriptedServer server(signingIn([&](auto& w, const httpserver::Request& r) {
    if (r.Path == "/api/v1/playback-sessions") {
      const int i = n.fetch_add(1);
      std::string id(64, static_cast<char>('0' + i));
      // Ids are one repeated digit taken from the request's number. The sixth request, number 5,
      // returns an id of all 5s but a path naming all fs, which is the mismatch under test.
      std::string path = "/api/v1/playback-sessions/" + (i == 5 ? std::string(64, 'f') : id) + "/stream";
      ReplyJSON(w, 200, R"({"playbackId":")" + id + R"(","streamPath":")" + path +
                            R"(","mimeType":"video/mp4","seekable":true,"deliveryMode":"direct"})");
      return;
    }
    w.WriteHeader(204);
  }));
  auto conn = connect(server);
  ASSERT_TRUE(conn.ok());
  const std::string media = "0123456789abcdef0123456789abcdef";
  std::vector<std::thread> starters;
  std::vector<base::Result<Playback>> results(4, base::Result<Playback>(base::NewError("unset")));
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop variable moves on while the thread runs; each thread
    // writes only its own slot, so the vector needs no lock.
    starters.emplace_back([&, i] { results[i] = conn->client->StartPlayback(base::Context(), media); });
  }
  for (auto& t : starters) t.join();
  auto bridge = conn->client->bridgeForTest();
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->sessionCount(), 4u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_THAT(r->URL, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/remote/[0-9a-f]{64}"));
  }
  (void)conn->client->StartPlayback(base::Context(), media);  // the fifth
  // This is the sixth request, the one with the wrong path. The count checked next stays at 5.
  EXPECT_EQ(conn->client->StartPlayback(base::Context(), media).error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(bridge->sessionCount(), 5u);
  EXPECT_TRUE(conn->client->StopPlayback(base::Context(), results[0]->ID).ok());
  EXPECT_EQ(bridge->sessionCount(), 4u);
  conn->client->Disconnect();
  // The local shared pointer keeps the bridge alive after the client has let go of it, which is
  // why its session count can still be read.
  EXPECT_EQ(bridge->sessionCount(), 0u);
  EXPECT_EQ(conn->client->bridgeForTest(), nullptr);
}

// The bridge's eight places are counted before the server is asked: a
// ninth playback is refused without a request (a server at its own limit
// answers 503, which would end the connection), and a Stop frees a place.
TEST(ClientSession, ANinthPlaybackIsRefusedBeforeAnyRequest) {
  std::atomic<int> created{0};
  ScriptedServer server(signingIn([&](auto& w, const httpserver::Request& r) {
    if (r.Path == "/api/v1/playback-sessions") {
      // The count rises even for a creation that is then refused, so a ninth request would leave
      // it at 9 and show up in the check after the refusal.
      const int i = created.fetch_add(1);
      if (i >= static_cast<int>(kMaxBridgeSessions)) {
        w.WriteHeader(503);
        return;
      }
      const std::string id = std::string(63, 'a') + static_cast<char>('0' + i);
      ReplyJSON(w, 200, R"({"playbackId":")" + id + R"(","streamPath":"/api/v1/playback-sessions/)" + id +
                            R"(/stream","mimeType":"video/mp4","seekable":true,"deliveryMode":"direct"})");
      return;
    }
    if (r.Method == "DELETE") created.fetch_sub(1);
    w.WriteHeader(204);
  }));
  auto conn = connect(server);
  ASSERT_TRUE(conn.ok());
  const std::string media = "0123456789abcdef0123456789abcdef";
  std::vector<Playback> started(kMaxBridgeSessions);
  std::vector<std::thread> starters;
  std::atomic<int> failed{0};
  for (std::size_t i = 0; i < kMaxBridgeSessions; ++i) {
    starters.emplace_back([&, i] {
      auto p = conn->client->StartPlayback(base::Context(), media);
      if (p.ok()) {
        started[i] = *p;
      } else {
        // Failures are counted and asserted after the joins, since a fatal assertion inside the
        // lambda would leave only the lambda and not the test.
        failed.fetch_add(1);
      }
    });
  }
  for (auto& t : starters) t.join();
  ASSERT_EQ(failed.load(), 0);
  EXPECT_EQ(conn->client->StartPlayback(base::Context(), media).error(), ErrRemoteServerUnavailable);
  EXPECT_EQ(created.load(), static_cast<int>(kMaxBridgeSessions)) << "the ninth reached the server";
  // Still being connected confirms the refusal was local, because the scripted 503 would have
  // cleared the authority.
  EXPECT_TRUE(conn->client->IsConnected());
  // The DELETE takes the server's count from 8 to 7, so the next creation is number 7 and falls
  // under its limit again.
  ASSERT_TRUE(conn->client->StopPlayback(base::Context(), started[3].ID).ok());
  auto again = conn->client->StartPlayback(base::Context(), media);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(conn->client->IsConnected());
}

}  // namespace
}  // namespace zelvane::remoteclient
