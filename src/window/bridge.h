// The bridge between the page and the program, without the toolkit: the
// script the page gets, the routing of one call, and the one queue of
// replies and events that the loop hands to the page in batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_host.h"
#include "base/mutex.h"

namespace zelvane::window {

// The script-message channel the bridge script posts to.
inline constexpr const char* kMessageHandler = "zelvane";

// The bridge script, injected in the main world of the top frame at
// document start. It asks for batches as soon as it runs, applies each
// batch number once (a batch handed again, after an answer that never
// arrived, is skipped) and defines the frozen `window.zelvane`:
//   invoke({target, method, args, taskId}) -> Promise<{value, error?}>
//     (never rejects; a failure is carried in `error`, {text, key?, parameters?})
//   on(name, handler) -> function that removes the handler; handler gets the
//     event's payload, and the first handler of a name also gets the events
//     of that name that came before it (in order, at most 1000 in all)
// and keeps the channel's postMessage to itself.
extern const char* const kBridgeScript;

// The channel the page asks for batches on, one ask at a time:
// postMessage({applied}) answers {seq, batch} once a batch is there, where
// `applied` is the number of the last batch the page has applied and
// "batch" the batch's JSON text. Batches travel only as answers to the
// page's own asks, never as scripts the program runs in the page, so they
// share nothing with the scripts an automation session runs there.
inline constexpr const char* kBatchHandler = "zelvaneBatches";
// How long the program holds an ask with no batch for it before answering
// it with none (null); the page then asks again at once.
inline constexpr std::chrono::milliseconds kAskHold{3000};
// The age past which a held ask's context is no longer the one the engine
// reads messages into (it lets that go 10 s after the last message): such
// an ask is answered with the error message kNoBatch, which the page takes
// as no batch too.
inline constexpr std::chrono::milliseconds kAskTrusted{6000};
inline constexpr const char* kNoBatch = "bridge: no batch";

// Targets a page call may name.
inline constexpr std::string_view kTargetDispatch = "dispatch";
inline constexpr std::string_view kTargetOpenHelpGuide = "OpenHelpGuide";
inline constexpr std::string_view kTargetOpenSupportEmail = "OpenSupportEmail";
// Only with the test switch.
inline constexpr std::string_view kTargetTestSwitch = "TestSwitch";

// The reply text of a call that failed before or outside the dispatch: a
// plain error, {"value":null,"error":{"text":...}}.
std::string ErrorReply(std::string_view text);
// {"value":null} for a call without a value or an error.
std::string EmptyReply();
// The reply of a call whose result is an error or none.
std::string StatusReply(const base::Error& err);

// The first argument of a direct call's body ({"method", "args": [name]}),
// when it is a string.
std::optional<std::string> FirstStringArgument(std::string_view body);

// Runs one page call on the calling (worker) thread and gives its reply
// text ({"value", "error"}). "dispatch" goes to the App's
// invokeLocalisedAction; the direct calls to the App's own operations; any
// other target is refused. `body` may hold a password: it is wiped here.
std::string RouteCall(app::WindowCallbacks& app, std::string_view target, std::string& body);

// Replies and events waiting for the page, in one queue. Producers on any
// thread push; the loop takes a batch at a time. Within a batch the events
// come first, then the replies, each in the order they were pushed, so an
// operation's events always reach the page before its reply.
class Outbox {
public:
  // Each returns true when the caller must schedule a drain on the loop
  // (none was scheduled since the last batch was taken).
  bool pushEvent(std::string_view name, std::string_view payloadJson) EXCLUDES(mu_);
  bool pushReply(std::int64_t callId, std::string_view replyJson) EXCLUDES(mu_);

  // Everything queued as one batch's JSON text,
  // {"events":[{"name","payload"}...],"replies":[{"callId","reply"}...]},
  // or nothing when the queue is empty.
  std::optional<std::string> takeBatch() EXCLUDES(mu_);

  // Drops what is queued and refuses new items (the window closed).
  void close() EXCLUDES(mu_);

private:
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
  std::vector<std::string> replies_ GUARDED_BY(mu_);
  bool drainScheduled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One numbered batch on its way to the page.
struct NumberedBatch {
  std::uint64_t seq = 0;
  std::string text;
};

// Exactly-once delivery of the outbox's batches, on the loop only. Each
// batch gets the next number and stays here until the page acknowledges
// it (its next ask names it as applied); an ask that names an older number
// (the answer was lost: the document went away before it ran it, or the
// call failed) gets the same batch again, and the page skips a number it
// has applied. Nothing is lost and nothing is applied twice.
class Delivery {
public:
  explicit Delivery(Outbox& outbox) : outbox_(outbox) {}

  // The page has applied every batch up to `applied`.
  void acknowledge(std::uint64_t applied);
  // The batch to hand to the page now: the unacknowledged one again, else
  // the next one from the outbox (its text valid UTF-8); nothing while the
  // outbox is empty.
  std::optional<NumberedBatch> next();
  // Wipes and drops the unacknowledged batch (the window closed).
  void clear();

private:
  Outbox& outbox_;
  std::uint64_t last_ = 0;
  std::optional<std::string> unacknowledged_;
};


}  // namespace zelvane::window
