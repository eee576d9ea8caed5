/*
 * Keeps each derived context as a shared state in a tree. A child holds its parent strongly, which
 * value lookup relies on, while the parent lists its children weakly and so keeps none of them
 * alive. Cancelling records the error, wakes the waiters and goes on down to the children.
 * Deadlines have no timer: a passed one is noticed when a state is asked for its error, and a wait
 * is cut short so that it asks in time.
 */
#include "base/context.h"
#include "base/context_value.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace zelvane::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  ContextState(Error inherited, bool inheritedDeadline, std::chrono::steady_clock::time_point at)
      : err(std::move(inherited)), hasDeadline(inheritedDeadline), deadline(at) {}

  mutable Mutex mu;
  mutable CondVar cv;
  Error err GUARDED_BY(mu);
  // The deadline and the parent are set before the context is handed out.
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::weak_ptr<ContextState>> children GUARDED_BY(mu);
  std::shared_ptr<ContextState> parent;
  // Set before the context is handed out, by WithValue only.
  const void* valueKey = nullptr;
  std::shared_ptr<const void> value;

  // The first cause stays, since a second call returns early. The children are taken out under the
  // lock but cancelled after it is released, so this state's mutex is not held while a child's is
  // taken.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.NotifyAll();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->cancel(why);
    }
  }

  Error current() {
    MutexLock lock(mu);
    // The deadline counts only while err is null, so a cancellation recorded earlier is still
    // reported after the deadline has passed.
    if (!err && hasDeadline && std::chrono::steady_clock::now() >= deadline) err = ErrDeadlineExceeded;
    return err;
  }
};

}  // namespace detail

using detail::ContextState;

Context::Context() = default;

Error Context::Err() const {
  if (!state_) return Error();
  Error e = state_->current();
  if (e) {
    // A passed deadline reaches the children too.
    state_->cancel(e);
  }
  return e;
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (!state_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_until(lock, until);
    return false;
  }
  {
    MutexLock lock(state_->mu);
    if (state_->hasDeadline && state_->deadline < until) until = state_->deadline;
    while (!state_->err && state_->cv.WaitUntil(state_->mu, until)) {
    }
  }
  // Err takes the same mutex, so it is called after the lock's scope ends. It also turns a
  // deadline reached during the wait into an error.
  return static_cast<bool>(Err());
}

bool Context::HasDeadline() const { return state_ && state_->hasDeadline; }

std::chrono::steady_clock::time_point Context::Deadline() const {
  return state_ ? state_->deadline : std::chrono::steady_clock::time_point::max();
}

struct ContextFactory {
  static std::pair<Context, CancelFunc> derive(const Context& parent, bool hasDeadline,
                                               std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<ContextState> s;
    const auto& p = parent.state();
    if (p) {
      // Copying err and joining the list under one lock leaves no gap: a concurrent cancel is
      // either copied here or finds the new child in the list.
      MutexLock lock(p->mu);
      s = std::make_shared<ContextState>(p->err, p->hasDeadline, p->deadline);
      if (!p->err) p->children.push_back(s);
    } else {
      s = std::make_shared<ContextState>(Error(), false, std::chrono::steady_clock::time_point());
    }
    // A deadline can only be brought forward. With 30 ms left on the parent, a child asking for an
    // hour keeps the parent's 30 ms.
    if (hasDeadline && (!s->hasDeadline || deadline < s->deadline)) {
      s->hasDeadline = true;
      s->deadline = deadline;
    }
    s->parent = p;
    // The cancel function must not keep the state alive; once the state is gone, calling it does
    // nothing.
    std::weak_ptr<ContextState> weak = s;
    CancelFunc cancel = [weak] {
      if (auto st = weak.lock()) st->cancel(ErrCanceled);
    };
    return {Context(s), cancel};
  }
  static Context make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextFactory::derive(parent, false, {});
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::steady_clock::duration d) {
  return ContextFactory::derive(parent, true, std::chrono::steady_clock::now() + d);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t) {
  return ContextFactory::derive(parent, true, t);
}

Context WithoutCancel(const Context&) { return Context(); }

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  // The cancel function is dropped without being called, so the new context has no separate way to
  // be cancelled.
  auto [ctx, cancel] = ContextFactory::derive(parent, false, {});
  ctx.state()->valueKey = key;
  ctx.state()->value = std::move(value);
  return ctx;
}

std::shared_ptr<const void> ContextValue(const Context& ctx, const void* key) {
  for (const ContextState* s = ctx.state().get(); s != nullptr; s = s->parent.get()) {
    // The nearest match wins, so a child can shadow its parent's value. States made without a
    // value have a null key, hence the test against a null key.
    if (s->valueKey == key && key != nullptr) return s->value;
  }
  return nullptr;
}

}  // namespace zelvane::base
