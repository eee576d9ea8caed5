/*
 * Carries calls from the page to the program and returns replies and events in numbered batches.
 * The script posts a call with an id, RouteCall turns it into a JSON reply, and Outbox queues that
 * reply beside any events until a batch is taken. Delivery holds the batch until a later ask from
 * the page acknowledges its number, so a lost answer leads to a repeat and not to a gap. Buffers
 * that may hold call arguments or replies are wiped before they are dropped.
 */
#include "window/bridge.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/gojson.h"
#include "base/text.h"

namespace zelvane::window {

namespace {

// The wipe has to come first: clear() only sets the length to zero and would leave the old bytes
// in the buffer.
void wipeAndClear(std::string& s) {
  base::Wipe(s);
  s.clear();
}

}  // namespace

// Runs in the top window only, and once, as it stops when the zelvane property exists. It takes
// its own references to the built-ins at the start, so page code that replaces them later does not
// change the bridge. Both message handlers must be registered beforehand, or nothing is installed.
// The batch layout must match takeBatch: with 4 applied, a batch numbered 4 is skipped and 5 is
// applied. An ask that ends in the "bridge: no batch" text is repeated at once, other failures
// after 250 ms.
const char* const kBridgeScript = R"JS((() => {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "zelvane")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zelvane;
  const batches = handlers && handlers.zelvaneBatches;
  if (!channel || !batches) return;
  const post = channel.postMessage.bind(channel);
  const ask = batches.postMessage.bind(batches);
  const then = Promise.prototype.then;
  const later = window.setTimeout.bind(window);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const Event = window.CustomEvent;
  const dispatch = window.dispatchEvent.bind(window);
  const listen = window.addEventListener.bind(window);
  const unlisten = window.removeEventListener.bind(window);
  const pending = new Map();
  let nextCallId = 1;

  function invoke(request) {
    return new Promise((resolve) => {
      const r = request || {};
      const callId = nextCallId++;
      let body;
      try {
        const message = { method: String(r.method ?? ""), args: r.args === undefined ? null : r.args };
        if (r.taskId) message.taskId = String(r.taskId);
        body = stringify(message);
      } catch (e) {
        resolve({ value: null, error: { text: "bridge: the arguments cannot be sent: " + String(e && e.message) } });
        return;
      }
      pending.set(callId, resolve);
      try {
        post({ callId, target: String(r.target ?? ""), body });
      } catch (e) {
        pending.delete(callId);
        resolve({ value: null, error: { text: "bridge: the call cannot be sent: " + String(e && e.message) } });
      }
    });
  }

  // Events that came before the page asked for them: the program starts
  // beside the page and sends the start's first events (the lock screen's
  // state among them) before the page's code has run. They are kept, per
  // name and bounded, and handed to the first handler of their name.
  const heard = new Set();
  const early = new Map();
  let earlyCount = 0;
  const earlyLimit = 1000;

  function on(name, handler) {
    const key = String(name);
    const listener = (event) => handler(event.detail);
    listen(key, listener);
    heard.add(key);
    const kept = early.get(key);
    if (kept) {
      early.delete(key);
      earlyCount -= kept.length;
      for (const payload of kept) {
        try {
          handler(payload);
        } catch (err) {
          console.error(err);
        }
      }
    }
    return () => unlisten(key, listener);
  }

  function apply(text) {
    const batch = parse(text);
    for (const e of batch.events || []) {
      const key = String(e.name);
      if (!heard.has(key)) {
        if (earlyCount < earlyLimit) {
          if (!early.has(key)) early.set(key, []);
          early.get(key).push(e.payload);
          earlyCount++;
        }
        continue;
      }
      try {
        dispatch(new Event(key, { detail: e.payload }));
      } catch (err) {
        console.error(err);
      }
    }
    for (const r of batch.replies || []) {
      const resolve = pending.get(r.callId);
      if (!resolve) continue;
      pending.delete(r.callId);
      const reply = r.reply || {};
      const out = { value: reply.value === undefined ? null : reply.value };
      if (reply.error) out.error = reply.error;
      resolve(out);
    }
  }

  // Batches come one at a time, each as the answer to an ask that names
  // the last batch applied, which acknowledges it. A number at or below
  // that one is a batch handed again after its answer was lost: applied
  // already, it is skipped. A batch that cannot be read is skipped too
  // (its number still counts), so one bad batch cannot stop the rest.
  let applied = 0;
  function answered(answer) {
    if (answer === null) {
      // No batch came while the program held the ask: ask again at once.
      askNext();
      return;
    }
    if (typeof answer !== "object" || typeof answer.batch !== "string") {
      // No batch (an ask the program let go of): ask again shortly.
      later(askNext, 250);
      return;
    }
    const seq = Number(answer.seq);
    if (Number.isSafeInteger(seq) && seq > applied) {
      applied = seq;
      try {
        apply(answer.batch);
      } catch (err) {
        console.error(err);
      }
    }
    askNext();
  }
  function failed(err) {
    // The program's "no batch" for an ask it held too long is no fault.
    if (String((err && err.message) || err).includes("bridge: no batch")) {
      askNext();
      return;
    }
    console.error(err);
    later(askNext, 250);
  }
  function askNext() {
    try {
      then.call(ask({ applied }), answered, failed);
    } catch (err) {
      failed(err);
    }
  }

  Object.defineProperty(window, "zelvane", {
    value: Object.freeze({ invoke, on }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  // The program holds its batches until the first ask.
  askNext();
})();
)JS";

// Escapes the text as a JSON string, so quotes or control characters in a message cannot break the
// reply. The page reads the error from this layout.
std::string ErrorReply(std::string_view text) {
  std::string out = R"({"value":null,"error":{"text":)";
  base::AppendGoJSONString(out, text);
  out += "}}";
  return out;
}

// Without an error member the page's promise resolves with a plain null value, which stands for
// success.
std::string EmptyReply() { return R"({"value":null})"; }

// An error object that tests true is a failure; its text is passed on to the page.
std::string StatusReply(const base::Error& err) { return err ? ErrorReply(err.Text()) : EmptyReply(); }

std::optional<std::string> FirstStringArgument(std::string_view body) {
  // Parsing without exceptions gives a discarded value for bad JSON, which then fails the object
  // test.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto args = j.find("args");
  // With args of ["intro"] the result is intro; null, an empty list or [3] give nothing. Further
  // arguments are ignored.
  if (args == j.end() || !args->is_array() || args->empty() || !(*args)[0].is_string()) return std::nullopt;
  return (*args)[0].get<std::string>();
}

// Takes the body by reference because it is wiped on the way out, for an unknown target as well.
// The caller finds it empty afterwards.
std::string RouteCall(app::WindowCallbacks& app, std::string_view target, std::string& body) {
  std::string reply;
  if (target == kTargetDispatch) {
    reply = app.invokeLocalisedAction(body);
  } else if (target == kTargetOpenHelpGuide) {
    const auto name = FirstStringArgument(body);
    reply = name ? StatusReply(app.openHelpGuide(*name)) : ErrorReply("bridge: OpenHelpGuide needs a guide name");
  } else if (target == kTargetOpenSupportEmail) {
    reply = StatusReply(app.openSupportEmail());
  } else {
    reply = ErrorReply("bridge: unknown call target");
  }
  wipeAndClear(body);
  return reply;
}

// Returns true only when the caller has to schedule a drain, that is for the first item queued
// since the last takeBatch. The payload goes in unescaped, so it must be valid JSON already.
bool Outbox::pushEvent(std::string_view name, std::string_view payloadJson) {
  std::string item = R"({"name":)";
  base::AppendGoJSONString(item, name);
  item += R"(,"payload":)";
  item += payloadJson.empty() ? std::string_view("null") : payloadJson;
  item += '}';
  base::MutexLock lock(mu_);
  if (closed_) return false;
  events_.push_back(std::move(item));
  if (drainScheduled_) return false;
  drainScheduled_ = true;
  return true;
}

// The call id leads the page back to the waiting promise. The return value means the same as for
// pushEvent.
bool Outbox::pushReply(std::int64_t callId, std::string_view replyJson) {
  std::string item = R"({"callId":)" + std::to_string(callId) + R"(,"reply":)";
  item += replyJson;
  item += '}';
  base::MutexLock lock(mu_);
  if (closed_) {
    // A reply that comes after closing has no reader left, so its bytes are wiped here.
    wipeAndClear(item);
    return false;
  }
  replies_.push_back(std::move(item));
  if (drainScheduled_) return false;
  drainScheduled_ = true;
  return true;
}

std::optional<std::string> Outbox::takeBatch() {
  std::vector<std::string> events;
  std::vector<std::string> replies;
  {
    base::MutexLock lock(mu_);
    // Reset under the same lock as the swap: an item pushed afterwards finds the flag down and
    // asks for a new drain, so none is stranded. The joining of the text then runs without holding
    // up the pushers.
    drainScheduled_ = false;
    events.swap(events_);
    replies.swap(replies_);
  }
  if (events.empty() && replies.empty()) return std::nullopt;
  std::string batch = R"({"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) batch += ',';
    batch += events[i];
  }
  batch += R"(],"replies":[)";
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i) batch += ',';
    batch += replies[i];
    wipeAndClear(replies[i]);
  }
  batch += "]}";
  return batch;
}

// Drops the held batch once the page has reached its number. With 5 outstanding, an ask naming 4
// keeps it for another try and one naming 5 lets it go.
void Delivery::acknowledge(std::uint64_t applied) {
  if (unacknowledged_ && applied >= last_) {
    wipeAndClear(*unacknowledged_);
    unacknowledged_.reset();
  }
}

// Hands out the same batch under the same number until it is acknowledged; the number rises only
// when a new batch is taken.
std::optional<NumberedBatch> Delivery::next() {
  if (!unacknowledged_) {
    auto batch = outbox_.takeBatch();
    if (!batch) return std::nullopt;
    // Bad bytes are replaced before the batch is stored, so a repeat delivers the same repaired
    // text. The unrepaired copy is wiped first.
    if (!base::ValidUTF8(*batch)) {
      std::string clean = base::ReplaceInvalidUTF8(*batch);
      wipeAndClear(*batch);
      *batch = std::move(clean);
    }
    unacknowledged_ = std::move(batch);
    ++last_;
  }
  return NumberedBatch{last_, *unacknowledged_};
}

// The number is kept, so later batches continue the count and are not mistaken for ones already
// applied.
void Delivery::clear() {
  if (unacknowledged_) wipeAndClear(*unacknowledged_);
  unacknowledged_.reset();
}

// Closing and emptying happen under one lock, so no push can slip in between. A batch already
// taken by Delivery is not touched here and needs its clear().
void Outbox::close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  for (auto& r : replies_) wipeAndClear(r);
  events_.clear();
  replies_.clear();
}

}  // namespace zelvane::window
