#include "base/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

namespace zelvane::base::detail {
namespace {

struct job {
  void (*work)(void*);
  void* arg;
  std::size_t running = 0;  // helpers inside work, counted under the pool's mutex
};

class pool {
public:
  ~pool() {
    std::vector<std::jthread> stopping;
    {
      std::lock_guard lock(mu_);
      stopping = std::move(threads_);
    }
    for (auto& t : stopping) t.request_stop();
    {
      std::lock_guard lock(mu_);
      work_.notify_all();
    }
  }  // joins

  void run(std::size_t helpers, void (*work)(void*), void* arg) {
    job j{work, arg};
    if (helpers > 0) {
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(&j);
        // A thread for every helper waiting, as when each call started its
        // own, up to a bound; beyond it helpers wait for a thread (the
        // caller does the work meanwhile).
        while (threads_.size() - busy_ < queue_.size() && threads_.size() < kMaxThreads) {
          threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
        }
      }
      // One wake-up for each helper asked for: the pool may keep many more
      // threads than a call wants, and waking them all sends most straight
      // back to sleep.
      for (std::size_t i = 0; i < helpers; ++i) work_.notify_one();
    }
    work(arg);
    if (helpers == 0) return;
    std::unique_lock lock(mu_);
    // The helpers that never got to it never will; those inside finish.
    std::erase(queue_, &j);
    done_.wait(lock, [&] { return j.running == 0; });
  }

private:
  static constexpr std::size_t kMaxThreads = 64;

  void serve(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
      if (stop.stop_requested()) return;
      job* j = queue_.front();
      queue_.pop_front();
      ++j->running;
      ++busy_;
      lock.unlock();
      j->work(j->arg);
      lock.lock();
      --busy_;
      if (--j->running == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<job*> queue_;  // one entry for every helper asked for and not yet started
  std::size_t busy_ = 0;    // threads inside a job's work
  std::vector<std::jthread> threads_;
};

pool& shared() {
  static pool p;
  return p;
}

}  // namespace

void RunShared(std::size_t helpers, void (*work)(void*), void* arg) { shared().run(helpers, work, arg); }

}  // namespace zelvane::base::detail
