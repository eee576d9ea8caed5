// The bridge between the page and the program, without the toolkit: the
// script the page gets, the routing of one call, and the one queue of
// replies and events that the loop hands to the page in batches.
#pragma once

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
// document start. It defines the frozen `window.zelvane`:
//   invoke({target, method, args, taskId}) -> Promise<{value, error?}>
//     (never rejects; a failure is carried in `error`, {text, key?, parameters?})
//   on(name, handler) -> function that removes the handler; handler gets the
//     event's payload, and the first handler of a name also gets the events
//     of that name that came before it (in order, at most 1000 in all)
// and keeps the channel's postMessage to itself.
extern const char* const kBridgeScript;

// The function body the loop calls once per batch, with the argument
// "batch" holding the batch's JSON text: false, and the batch not taken,
// while the page has no receiver yet (a document that is still loading).
// The bridge script posts {ready: true} once its receiver is installed.
inline constexpr const char* kDeliverBody =
    "if (typeof window.__zelvaneReceive !== 'function') return false; window.__zelvaneReceive(batch); return true;";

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


}  // namespace zelvane::window
