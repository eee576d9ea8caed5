// Cancellation and deadlines for long work, as Go's context package: a
// Context is a cheap shared handle; derived contexts end when their parent
// ends. Err() is null while the context runs, then ErrCanceled or
// ErrDeadlineExceeded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"

namespace zelvane::base {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {
struct ContextState;
}

class Context {
public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Waits until the context ends or the duration passes; true when it ended.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  // The deadline, if any (steady clock).
  bool HasDeadline() const;
  std::chrono::steady_clock::time_point Deadline() const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::steady_clock::duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t);
// A context that keeps nothing of its parent's cancellation or deadline:
// for work past its point of no return.
Context WithoutCancel(const Context& parent);

}  // namespace zelvane::base
