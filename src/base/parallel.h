// Independent pieces of one piece of work spread over the cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace zelvane::base {

namespace detail {
// Runs work(arg) on the caller's thread and on up to helpers threads of a
// pool shared by every caller (started as they are first needed, joined at
// exit), and returns when every run has returned. work must be safe to run
// on several threads at once and to run when nothing is left to do: a
// helper that gets to it only after the caller's own run has returned does
// not run it at all.
void RunShared(std::size_t helpers, void (*work)(void*), void* arg);
}  // namespace detail

// Runs fn(i) once for every i in [0, n) as ParallelFor does, and beside()
// once on the caller's thread: the other threads start on the items while
// the caller runs beside(), and the caller joins them on the items after.
// Returns when beside() and every call of fn have returned. beside() must
// not throw; with no other thread to spare it runs before the items.
template <typename F, typename B>
void ParallelForBeside(std::size_t n, const F& fn, const B& beside, std::size_t maxThreads = 0,
                       std::size_t minPerThread = 64) {
  std::size_t threads = maxThreads != 0 ? maxThreads : std::min<std::size_t>(8, std::thread::hardware_concurrency());
  threads = std::max<std::size_t>(1, std::min(threads, n / std::max<std::size_t>(1, minPerThread)));
  if (threads <= 1) {
    beside();
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Small blocks handed out in turn, so a slow item holds up only its block;
  // work whose every item is worth a thread goes out an item at a time.
  const std::size_t kBlock = std::clamp<std::size_t>(minPerThread, 1, 16);
  std::atomic<std::size_t> next{0};
  const std::thread::id caller = std::this_thread::get_id();
  auto work = [&] {
    // The pool's threads are never the caller's: only the caller runs it.
    if (std::this_thread::get_id() == caller) beside();
    for (;;) {
      const std::size_t start = next.fetch_add(kBlock, std::memory_order_relaxed);
      if (start >= n) return;
      const std::size_t end = std::min(n, start + kBlock);
      for (std::size_t i = start; i < end; ++i) fn(i);
    }
  };
  // The helpers are threads kept for the next call: starting threads for
  // each call costs more than many a call's work.
  detail::RunShared(threads - 1, [](void* w) { (*static_cast<decltype(work)*>(w))(); }, &work);
}

// Runs fn(i) once for every i in [0, n), on the caller's thread and up to
// maxThreads - 1 others (0: one per core, at most 8), and returns when every
// call has returned. The calls must not depend on one another; fn must not
// throw. Little work (below minPerThread items a thread) stays on the
// caller's thread.
template <typename F>
void ParallelFor(std::size_t n, const F& fn, std::size_t maxThreads = 0, std::size_t minPerThread = 64) {
  ParallelForBeside(n, fn, [] {}, maxThreads, minPerThread);
}

}  // namespace zelvane::base
