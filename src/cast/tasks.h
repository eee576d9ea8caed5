// Background threads of casting (replay reading, preparation work), reaped
// as they end: a finished thread is joined by the next Go or Wait, never by
// itself. Wait bounds a stop by its context; JoinAll ends the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"

namespace zelvane::cast {

class TaskGroup {
public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn) EXCLUDES(mu);
  // Waits, without any lock of the caller's, until every task has ended or
  // ctx ends (checked in 20 ms steps); true when none is left running.
  bool Wait(const base::Context& ctx) EXCLUDES(mu);
  void JoinAll() EXCLUDES(mu);
  std::size_t Running() EXCLUDES(mu);

private:
  struct task {
    std::thread thread;
    bool finished = false;
  };
  void reap() EXCLUDES(mu);

  base::Mutex mu;
  base::CondVar cv;
  std::list<task> tasks_ GUARDED_BY(mu);
};

}  // namespace zelvane::cast
