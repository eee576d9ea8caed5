// The queues between discovery's per-interface (or per-subnet) tasks and
// the caller's task: a bounded queue of found servers, a report per task.
// Only the caller reads; a task blocks on a full queue only until its
// context ends, and never on its report.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace zelvane::discovery {

template <typename T>
class TaskQueue {
public:
  TaskQueue(std::size_t capacity, int tasks) : capacity_(capacity), pending_(tasks) {}

  // False when the context ended before there was room.
  bool Push(const base::Context& ctx, T item) {
    base::MutexLock lock(mu_);
    while (items_.size() >= capacity_) {
      if (ctx.Done()) return false;
      room_.WaitFor(mu_, std::chrono::milliseconds(20));
    }
    items_.push_back(std::move(item));
    ready_.NotifyAll();
    return true;
  }

  void Report(const base::Error& err) {
    base::MutexLock lock(mu_);
    --pending_;
    if (!err) {
      ++successes_;
    } else if (!firstErr_) {
      firstErr_ = err;
    }
    ready_.NotifyAll();
  }

  // Hands items to take until every task has reported or until stop ends
  // (checked in short ticks, as a context has no wake-up of its own).
  // True when every task reported.
  bool Gather(const base::Context& stop, const std::function<void(T&)>& take) {
    base::MutexLock lock(mu_);
    for (;;) {
      while (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        room_.NotifyAll();
        lock.Unlock();
        take(item);
        lock.Lock();
      }
      if (pending_ == 0) return true;
      if (stop.Done()) return false;
      ready_.WaitFor(mu_, std::chrono::milliseconds(10));
    }
  }

  // The items still buffered, without waiting.
  void Drain(const std::function<void(T&)>& take) {
    std::deque<T> rest;
    {
      base::MutexLock lock(mu_);
      rest.swap(items_);
    }
    for (T& item : rest) take(item);
  }

  int successes() {
    base::MutexLock lock(mu_);
    return successes_;
  }
  base::Error firstError() {
    base::MutexLock lock(mu_);
    return firstErr_;
  }

private:
  base::Mutex mu_;
  base::CondVar ready_;
  base::CondVar room_;
  std::deque<T> items_ GUARDED_BY(mu_);
  const std::size_t capacity_;
  int pending_ GUARDED_BY(mu_);
  int successes_ GUARDED_BY(mu_) = 0;
  base::Error firstErr_ GUARDED_BY(mu_);
};

}  // namespace zelvane::discovery
