/*
 * Turns command-line words into a TestSwitch and supplies what it can point at: a small page held
 * in memory and a hooks object. ReadTestSwitch looks for the enabling word first and reads the
 * other words only when it is there. In the hooks, call() lets the page queue dialog answers and
 * read back what was recorded, while dialogAnswer and openExternal use up those answers and do the
 * recording. One mutex guards the three containers these methods share.
 */
#include "window/testswitch.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/netif.h"
#include "window/bridge.h"

namespace zelvane::window {

namespace {

// Style and script are separate files because the policy sent with each response allows no inline
// script. The two names must match the keys in TestPage.
const char* kIndex = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zelvane test page</title>
<link rel="stylesheet" href="test.css">
<script type="module" crossorigin src="test.js"></script>
</head>
<body>
<main>
<h1>Zelvane test page</h1>
<p id="state">loading</p>
<pre id="log"></pre>
</main>
</body>
</html>
)HTML";

// The state text turns to "ready" on the last line, so a test that waits for it knows the event
// listeners are already registered.
const char* kScript = R"JS(const log = [];
window.__testEvents = log;
for (const name of ["file-drop", "test-event"]) {
  window.zelvane.on(name, (payload) => log.push({ name, payload, at: performance.now() }));
}
// Whether an inline script or eval ran: both must be refused by the policy.
let evalRan = false;
try { evalRan = (0, eval)("true"); } catch (e) { evalRan = false; }
window.__testEvalRan = evalRan;
// With "?tone=ADDRESS": a tone with sound from that loopback address,
// started as the page loads with no input from the user at all, as the
// player starts once the library has answered.
const toneAt = new URLSearchParams(location.search).get("tone");
if (toneAt) {
  const tone = new Audio(toneAt);
  tone.play().then(
    () => { tone.pause(); window.__testTone = "started"; },
    (e) => { window.__testTone = e.name || String(e); });
}
document.getElementById("state").textContent = "ready";
)JS";

const char* kStyle = R"CSS(:root { color-scheme: light dark; }
body { margin: 0; font-family: system-ui, sans-serif; background: rgb(16, 20, 17); color: #e8ece9; }
main { padding: 2rem; }
)CSS";

// A value of 5 becomes {"value":5}. Text inside must be UTF-8, because dump() throws on anything
// else.
std::string valueReply(const nlohmann::json& value) {
  return nlohmann::json{{"value", value}}.dump();
}

const char* kindName(app::FileDialogKind kind) {
  switch (kind) {
    case app::FileDialogKind::OpenFolder:
      return "folder";
    case app::FileDialogKind::OpenFile:
      return "open";
    case app::FileDialogKind::SaveFile:
      return "save";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can still
  // warn about a kind that is added later and not named here.
  return "";
}

class QueueHooks final : public TestHooks {
public:
  // Records the request, then takes the oldest queued answer. The filters are turned into JSON
  // before the lock is taken, so it covers only the containers.
  base::Result<std::string> dialogAnswer(const app::FileDialogRequest& request) override EXCLUDES(mu_) {
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& f : request.filters) filters.push_back({{"displayName", f.displayName}, {"patterns", f.patterns}});
    base::MutexLock lock(mu_);
    requests_.push_back({{"kind", kindName(request.kind)},
                         {"title", request.title},
                         {"defaultFileName", request.defaultFileName},
                         {"filters", filters}});
    // With nothing queued the dialog succeeds with an empty text, so a test has to queue its
    // answer before the dialog is asked for.
    if (answers_.empty()) return std::string();
    auto [ok, text] = answers_.front();
    answers_.pop_front();
    if (!ok) return base::NewError(text);
    return text;
  }

  // Only records the target and reports success; no program is started.
  base::Error openExternal(std::string_view uriOrPath) override EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    opened_.emplace_back(uriOrPath);
    return base::Error();
  }

  std::string call(GtkWindowHost& host, const std::string& body) override EXCLUDES(mu_) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which fails the
    // is_object() check below.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    // contains() has to come first: reading a missing key of a const JSON object is undefined.
    if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) {
      return ErrorReply("test switch: a call needs a method");
    }
    const std::string method = j["method"].get<std::string>();
    const nlohmann::json args = j.contains("args") && j["args"].is_array() ? j["args"] : nlohmann::json::array();
    // A missing argument or one of another type reads as empty text, not as an error.
    auto stringArg = [&](std::size_t i) {
      return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
    };
    if (method == "QueueDialogAnswer" || method == "QueueDialogError") {
      base::MutexLock lock(mu_);
      // The flag tells the two kinds apart: true hands the text back as the answer, false makes it
      // the error's text.
      answers_.emplace_back(method == "QueueDialogAnswer", stringArg(0));
      return EmptyReply();
    }
    if (method == "DialogRequests") {
      base::MutexLock lock(mu_);
      return valueReply(requests_);
    }
    if (method == "Opened") {
      base::MutexLock lock(mu_);
      return valueReply(opened_);
    }
    if (method == "InjectDrop") {
      std::vector<std::string> uris;
      if (!args.empty() && args[0].is_array()) {
        for (const auto& u : args[0]) {
          if (u.is_string()) uris.push_back(u.get<std::string>());
        }
      }
      // Called without mu_, so a host path that comes back into these hooks can still take it.
      host.dropURIs(uris);
      return EmptyReply();
    }
    if (method == "EmitThenReply") {
      // An event queued before the reply of the same call: the page must
      // see the event first.
      host.emit("test-event", nlohmann::json{{"call", stringArg(0)}}.dump());
      return valueReply(stringArg(0));
    }
    if (method == "Sleep") {
      const std::int64_t ms = !args.empty() && args[0].is_number_integer() ? args[0].get<std::int64_t>() : 0;
      // The calling thread sleeps at most ten seconds, but the reply carries the number asked for:
      // 20000 sleeps 10000 ms and answers 20000.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, 10000)));
      return valueReply(ms);
    }
    if (method == "Echo") return valueReply(args);
    if (method == "LongestAskHold") return valueReply(host.longestAskHold().count());
    if (method == "Geometry") {
      auto g = host.geometry();
      if (!g.ok()) return ErrorReply(g.error().Text());
      return valueReply({{"x", g->x},
                         {"y", g->y},
                         {"width", g->width},
                         {"height", g->height},
                         {"maximised", g->maximised}});
    }
    return ErrorReply("test switch: unknown method");
  }

private:
  base::Mutex mu_;
  std::deque<std::pair<bool, std::string>> answers_ GUARDED_BY(mu_);
  std::vector<nlohmann::json> requests_ GUARDED_BY(mu_);
  std::vector<std::string> opened_ GUARDED_BY(mu_);
};

// A whole number of milliseconds; anything else leaves the program's own
// value (zero).
std::chrono::milliseconds millisecondsWord(std::string_view word) {
  std::int64_t ms = 0;
  auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), ms);
  // The whole word must be used up: "12s" parses as 12 but stops at the "s", so it gives zero.
  // Empty and overflowing words set err.
  if (err != std::errc() || end != word.data() + word.size() || ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::shared_ptr<const ContentSource> TestPage() {
  return std::make_shared<MapSource>(std::map<std::string, std::string>{
      {"index.html", kIndex}, {"test.js", kScript}, {"test.css", kStyle}, {"ping.txt", "pong\n"}});
}

std::shared_ptr<TestHooks> NewQueueTestHooks() { return std::make_shared<QueueHooks>(); }

TestSwitch ReadTestSwitch(const std::vector<std::string>& words) {
  TestSwitch s;
  // A pass of its own, so the enabling word may stand after the words it enables.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == kTestSwitchWord) s.enabled = true;
  }
  // Leaves before any hooks exist and before a sysfs root could change process-wide state.
  if (!s.enabled) return s;
  s.hooks = NewQueueTestHooks();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == kTestPageWord) {
      // The page word and the folder word set the same field, so the later one on the command line
      // wins.
      s.content = TestPage();
    } else if (words[i] == kTestFrontendWord && i + 1 < words.size()) {
      s.content = NewFolderSource(words[i + 1]);
      // Steps over the value so that it is not read as a switch word itself.
      ++i;
    } else if (words[i] == kTestSysfsRootWord && i + 1 < words.size()) {
      // Starts from the current roots so that only Sysfs changes.
      platform::InterfaceRoots roots = platform::DefaultInterfaceRoots();
      roots.Sysfs = words[i + 1];
      platform::SetDefaultInterfaceRoots(roots);
      ++i;
    } else if (words[i] == kTestDNSSDServerWord && i + 1 < words.size()) {
      s.dnssdServer = words[i + 1];
      ++i;
    } else if (i + 1 < words.size()) {
      // A word that matches none of the three leaves i alone, and the next word is then looked at
      // in its own right.
      for (auto [word, field] : {std::pair{kTestIdleMinuteWord, &s.idleMinute},
                                 std::pair{kTestConnectedWindowWord, &s.connectedWindow},
                                 std::pair{kTestThumbnailCacheFreshWord, &s.thumbnailCacheFreshFor}}) {
        if (words[i] != word) continue;
        *field = millisecondsWord(words[i + 1]);
        ++i;
        // Needed once i has moved: another round would compare the value with the remaining words
        // and could read past the end.
        break;
      }
    }
  }
  return s;
}

}  // namespace zelvane::window
