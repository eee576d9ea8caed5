/*
 * Checks the window's text and queue logic without opening a window: request paths and types, the
 * outbox and its numbered delivery, call routing, dialog filters, dropped files and the test
 * switch's clock words. Each test builds its own objects, so they share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "window/bridge.h"
#include "window/dialogs.h"
#include "window/host.h"
#include "window/scheme.h"
#include "window/testswitch.h"

namespace zelvane::window {
namespace {

TEST(Scheme, PathsInsideTheAppFolderOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"zelvane://app/", "index.html"},
      {"zelvane://app/?x=1#top", "index.html"},
      {"zelvane://app/index.html", "index.html"},
      {"zelvane://app/assets/index-3f2a.js?v=2", "assets/index-3f2a.js"},
      {"zelvane://app/a%20b.css", "a b.css"},
      {"zelvane://app/%C3%A9t%C3%A9.png", "\xC3\xA9t\xC3\xA9.png"},
      {"zelvane://app/../secret", std::nullopt},
      {"zelvane://app/a/%2E%2E/b", std::nullopt},
      {"zelvane://app/..%2Fb", std::nullopt},
      {"zelvane://app/a//b", std::nullopt},
      {"zelvane://app/a/./b", std::nullopt},
      {"zelvane://app/assets/", std::nullopt},
      {"zelvane://app/a%5Cb", std::nullopt},
      {"zelvane://app/a%00b", std::nullopt},
      {"zelvane://app/%FF.js", std::nullopt},
      {"zelvane://app/%2", std::nullopt},
      {"zelvane://app/%zz", std::nullopt},
      {"zelvane://other/index.html", std::nullopt},
      {"zelvane://app", std::nullopt},
      {"http://127.0.0.1:8080/index.html", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SchemePath(c.uri), c.path) << c.uri;
  EXPECT_TRUE(IsAppURI("zelvane://app/x"));
  // This host merely begins with "app", so a check that left out the slash would let it through.
  EXPECT_FALSE(IsAppURI("zelvane://application/x"));
}

TEST(Scheme, ExactTypes) {
  EXPECT_EQ(MimeType("index.html"), "text/html");
  EXPECT_EQ(MimeType("assets/index-3f2a.js"), "text/javascript");
  // An upper-case extension must find the same type as a lower-case one.
  EXPECT_EQ(MimeType("assets/x.MJS"), "text/javascript");
  EXPECT_EQ(MimeType("assets/index.css"), "text/css");
  EXPECT_EQ(MimeType("icon.svg"), "image/svg+xml");
  EXPECT_EQ(MimeType("f.woff2"), "font/woff2");
  EXPECT_EQ(MimeType("a.wasm"), "application/wasm");
  EXPECT_EQ(MimeType("noext"), "application/octet-stream");
  // The dot belongs to the folder's name, so a search for the last dot in the whole path would
  // wrongly find an extension.
  EXPECT_EQ(MimeType("dir.v2/noext"), "application/octet-stream");
}

TEST(Scheme, PolicyKeepsScriptsToTheScheme) {
  const std::string csp(kContentSecurityPolicy);
  // The semicolon is part of the searched text, so the test fails if a further source is added
  // after zelvane:.
  EXPECT_NE(csp.find("script-src zelvane:;"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("img-src zelvane: data: http://127.0.0.1:*;"), std::string::npos);
  EXPECT_NE(csp.find("media-src zelvane: http://127.0.0.1:*;"), std::string::npos);
  // Connections reach the loopback sessions (the PDF reader), nothing beyond.
  EXPECT_NE(csp.find("connect-src zelvane: http://127.0.0.1:*;"), std::string::npos);
}

TEST(Outbox, EventsComeBeforeRepliesInOneBatch) {
  Outbox box;
  // Only the first push into an idle box returns true; those that follow return false until a
  // batch is taken. The reply is pushed first on purpose, to show that the batch still lists
  // events on their own.
  EXPECT_TRUE(box.pushReply(1, R"({"value":1})"));
  EXPECT_FALSE(box.pushEvent("progress", R"({"n":1})"));
  EXPECT_FALSE(box.pushEvent("done", ""));
  EXPECT_FALSE(box.pushReply(2, R"({"value":null,"error":{"text":"x"}})"));
  const auto batch = box.takeBatch();
  ASSERT_TRUE(batch);
  const auto j = nlohmann::json::parse(*batch);
  ASSERT_EQ(j["events"].size(), 2u);
  EXPECT_EQ(j["events"][0]["name"], "progress");
  EXPECT_EQ(j["events"][0]["payload"]["n"], 1);
  // The event "done" was pushed with an empty payload, which must arrive as null because an empty
  // text would break the batch's JSON.
  EXPECT_TRUE(j["events"][1]["payload"].is_null());
  ASSERT_EQ(j["replies"].size(), 2u);
  EXPECT_EQ(j["replies"][0]["callId"], 1);
  EXPECT_EQ(j["replies"][1]["reply"]["error"]["text"], "x");
  // With nothing queued there is no batch at all, rather than one with empty lists.
  EXPECT_FALSE(box.takeBatch());
  // Taking a batch re-arms the drain; closing drops and refuses.
  EXPECT_TRUE(box.pushEvent("e", "1"));
  // The event "e" is still waiting here, so the empty take below shows that closing drops it.
  box.close();
  EXPECT_FALSE(box.takeBatch());
  EXPECT_FALSE(box.pushReply(3, "{}"));
}

TEST(Outbox, EventNamesAreEscaped) {
  Outbox box;
  (void)box.pushEvent("a\"b</script>", "null");
  // Parsing is itself part of the check: an unescaped quote in the name would end the string early
  // and make the batch invalid.
  const auto j = nlohmann::json::parse(*box.takeBatch());
  EXPECT_EQ(j["events"][0]["name"], "a\"b</script>");
}

// Event names of one batch's text.
std::vector<std::string> eventNames(const std::string& text) {
  std::vector<std::string> names;
  const nlohmann::json batch = nlohmann::json::parse(text);
  for (const auto& e : batch["events"]) names.push_back(e["name"]);
  return names;
}

TEST(Delivery, AnUnacknowledgedBatchIsHandedAgainUntilTheSameNumberIsApplied) {
  Outbox box;
  Delivery delivery(box);
  // With nothing queued, next() gives nothing and uses up no number: the first real batch below is
  // still number 1.
  EXPECT_FALSE(delivery.next());
  (void)box.pushEvent("first", "1");
  auto one = delivery.next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->seq, 1u);
  EXPECT_EQ(eventNames(one->text), std::vector<std::string>{"first"});
  // The answer was lost (the page asks again naming nothing new, as a new
  // document does): the same batch, same number, and what was queued since
  // waits behind it rather than joining it.
  (void)box.pushEvent("second", "2");
  delivery.acknowledge(0);
  auto again = delivery.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 1u);
  // The text must be identical too, so "second" cannot have slipped into a batch that was already
  // handed out.
  EXPECT_EQ(again->text, one->text);
  // Applied: the next batch gets the next number.
  delivery.acknowledge(1);
  auto two = delivery.next();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->seq, 2u);
  EXPECT_EQ(eventNames(two->text), std::vector<std::string>{"second"});
  // Once batch 2 is acknowledged, nothing is out and nothing is queued, so there is nothing to
  // hand again.
  delivery.acknowledge(2);
  EXPECT_FALSE(delivery.next());
  // A number past the last one acknowledges what is out, and numbering
  // goes on from the last one handed out.
  (void)box.pushEvent("third", "3");
  ASSERT_EQ(delivery.next()->seq, 3u);
  delivery.acknowledge(99);
  (void)box.pushEvent("fourth", "4");
  EXPECT_EQ(delivery.next()->seq, 4u);
  // Closing drops the batch that is out.
  delivery.clear();
  box.close();
  EXPECT_FALSE(delivery.next());
}

// The payload holds the bytes FF and FE, which never occur in UTF-8. Its literal is split in two
// because the "b" after \xfe would otherwise be read as another hex digit.
TEST(Delivery, ABatchIsValidUTF8) {
  Outbox box;
  Delivery delivery(box);
  (void)box.pushEvent("bad", "\"a\xff\xfe" "b\"");
  const auto batch = delivery.next();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(base::ValidUTF8(batch->text));
  // accept() only checks the syntax, so the test does not fix what the bad bytes are replaced
  // with.
  EXPECT_TRUE(nlohmann::json::accept(batch->text));
}

// Stands in for the application: it keeps the last request text and guide name and returns fixed
// answers, so a test can see both what RouteCall passes on and how it wraps the result.
class RecordingApp final : public app::WindowCallbacks {
public:
  void startup(base::Context) override {}
  void domReady(base::Context) override {}
  void shutdown(base::Context) override {}
  void suspend() override {}
  std::string invokeLocalisedAction(std::string& requestText) override {
    seen = requestText;
    return R"({"value":"ok"})";
  }
  base::Error openHelpGuide(const std::string& name) override {
    guide = name;
    return name == "setup" ? base::Error() : base::NewError("unknown help guide: " + name);
  }
  base::Error openSupportEmail() override { return base::NewError("no support address"); }
  std::string seen;
  std::string guide;
};

TEST(Bridge, RoutesEachTarget) {
  RecordingApp app;
  std::string body = R"({"method":"Unlock","args":["secret"]})";
  EXPECT_EQ(RouteCall(app, kTargetDispatch, body), R"({"value":"ok"})");
  EXPECT_EQ(app.seen, R"({"method":"Unlock","args":["secret"]})");
  // RecordingApp only copies the text, so the emptying is RouteCall's own work. Callers must not
  // count on the body after the call.
  EXPECT_TRUE(body.empty());

  std::string guide = R"({"method":"","args":["setup"]})";
  // Success carries a null value and no error key; a failure keeps the null value and adds the
  // error's text.
  EXPECT_EQ(RouteCall(app, kTargetOpenHelpGuide, guide), R"({"value":null})");
  EXPECT_EQ(app.guide, "setup");
  // The capital S reaches the app unchanged, and the app's exact comparison refuses it.
  std::string other = R"({"args":["Setup"]})";
  EXPECT_EQ(RouteCall(app, kTargetOpenHelpGuide, other),
            R"({"value":null,"error":{"text":"unknown help guide: Setup"}})");
  std::string none = R"({"args":[]})";
  EXPECT_NE(RouteCall(app, kTargetOpenHelpGuide, none).find("needs a guide name"), std::string::npos);
  std::string mail = "{}";
  EXPECT_EQ(RouteCall(app, kTargetOpenSupportEmail, mail),
            R"({"value":null,"error":{"text":"no support address"}})");
  std::string unknown = "{}";
  // The target's name is refused even though the body is valid JSON.
  EXPECT_NE(RouteCall(app, "TestSwitch", unknown).find("unknown call target"), std::string::npos);
}

TEST(Dialogs, WindowsProgramFiltersBecomeLinuxOnes) {
  // Linux programs have no common extension, so "*.exe" turns into MIME types and leaves no
  // pattern behind.
  const FilterRule exe = LinuxFilterRule({"Windows applications", {"*.exe"}});
  EXPECT_TRUE(exe.patterns.empty());
  EXPECT_EQ(exe.mimeTypes, (std::vector<std::string>{"application/x-executable", "application/x-pie-executable",
                                                     "application/x-sharedlib"}));
  // A pattern that names one program only loses its ".exe".
  const FilterRule ffmpeg = LinuxFilterRule({"FFmpeg executable", {"ffmpeg.exe"}});
  EXPECT_EQ(ffmpeg.patterns, std::vector<std::string>{"ffmpeg"});
  // Patterns without ".exe" pass through unchanged.
  const FilterRule recovery = LinuxFilterRule({"Zelvane recovery file", {"*.zlvrecovery"}});
  EXPECT_EQ(recovery.patterns, std::vector<std::string>{"*.zlvrecovery"});
  EXPECT_TRUE(recovery.mimeTypes.empty());
}

TEST(Drop, OnlyLocalAbsoluteUTF8Paths) {
  // Two of the six survive. The others are a web address, a path that is not UTF-8 once decoded, a
  // file on another host and text that is no URI; "localhost" counts as this machine. The order of
  // the input is kept.
  const auto paths = DroppedPaths({"file:///tmp/a%20b.mkv", "https://example.invalid/x", "file:///bad/%FF.mp4",
                                   "file://otherhost/srv/x.mp4", "file://localhost/srv/y.mp4", "not a uri"});
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.mkv", "/srv/y.mp4"}));
  EXPECT_EQ(FileDropPayload({"/a\"b", "/c"}), R"({"paths":["/a\"b","/c"]})");
}

// The shorter clocks take a whole, positive number of milliseconds; any
// other word keeps the program's own value, and without the switch itself
// no word counts.
TEST(TestSwitchWords, ShorterClocksAreWholeMilliseconds) {
  using std::chrono::milliseconds;
  // The words are string views, while ReadTestSwitch takes a vector of strings, hence the copies.
  const std::string on(kTestSwitchWord), idle(kTestIdleMinuteWord), window(kTestConnectedWindowWord),
      fresh(kTestThumbnailCacheFreshWord);
  TestSwitch s = ReadTestSwitch({on, idle, "8000", window, "5000", fresh, "2000"});
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.idleMinute, milliseconds(8000));
  EXPECT_EQ(s.connectedWindow, milliseconds(5000));
  EXPECT_EQ(s.thumbnailCacheFreshFor, milliseconds(2000));
  // "0" and "-5" are not positive, "12s" and "1e3" have text left after the digits, the empty word
  // has no digits and the long run of nines overflows 64 bits.
  for (const std::string& bad : {"0", "-5", "12s", "", "1e3", "99999999999999999999"}) {
    EXPECT_EQ(ReadTestSwitch({on, idle, bad}).idleMinute, milliseconds(0)) << bad;
  }
  // As the last word it has no value to read and is passed over.
  EXPECT_EQ(ReadTestSwitch({on, idle}).idleMinute, milliseconds(0)) << "no value";
  TestSwitch off = ReadTestSwitch({idle, "8000"});
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.idleMinute, milliseconds(0));
}

}  // namespace
}  // namespace zelvane::window
