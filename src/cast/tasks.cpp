/*
 * Runs each function on its own thread and keeps the thread in a list until it is joined. A task
 * ends by setting finished under mu and waking Wait; a later reap takes such entries out and joins
 * them. The destructor blocks in JoinAll until the functions still running return.
 */
#include "cast/tasks.h"

#include <chrono>
#include <vector>

namespace zelvane::cast {

TaskGroup::~TaskGroup() { JoinAll(); }

void TaskGroup::reap() {
  std::vector<std::thread> done;
  {
    base::MutexLock lock(mu);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished) {
        done.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

void TaskGroup::Go(std::function<void()> fn) {
  reap();
  // Held until the handle is stored: the new thread needs mu to set finished, so reap cannot meet
  // a finished entry without its thread.
  base::MutexLock lock(mu);
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
    fn();
    // Frees the captures before finished is set, so they are gone when Wait returns true.
    fn = nullptr;
    base::MutexLock l(mu);
    it->finished = true;
    cv.NotifyAll();
  });
}

bool TaskGroup::Wait(const base::Context& ctx) {
  bool none = false;
  {
    base::MutexLock lock(mu);
    for (;;) {
      none = true;
      for (const auto& t : tasks_)
        if (!t.finished) none = false;
      if (none || ctx.Done()) break;
      cv.WaitFor(mu, std::chrono::milliseconds(20));
    }
  }
  reap();
  return none;
}

void TaskGroup::JoinAll() {
  std::vector<std::thread> all;
  {
    base::MutexLock lock(mu);
    for (auto& t : tasks_) all.push_back(std::move(t.thread));
  }
  // Joined without mu, which a running task still needs to mark itself finished.
  for (auto& t : all)
    if (t.joinable()) t.join();
  base::MutexLock lock(mu);
  tasks_.clear();
}

std::size_t TaskGroup::Running() {
  base::MutexLock lock(mu);
  std::size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.finished) ++n;
  return n;
}

}  // namespace zelvane::cast
