#include "cryptofile/tasks.h"

#include <algorithm>
#include <deque>
#include <semaphore>
#include <thread>
#include <vector>

namespace zelvane::cryptofile {

namespace {
thread_local std::uint64_t currentTicket = 0;
}  // namespace

std::uint64_t CurrentTicket() { return currentTicket; }

bool Task::TryRun() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return false;
  const std::uint64_t outer = currentTicket;
  currentTicket = ticket_;
  work_();
  currentTicket = outer;
  work_ = nullptr;  // drops what the work held before anyone is told
  finish(kDone);
  return true;
}

bool Task::RunOrWait() {
  if (TryRun()) return true;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    const int s = state_.load(std::memory_order_acquire);
    return s == kDone || s == kCancelled;
  });
  return state_.load(std::memory_order_acquire) == kDone;
}

bool Task::Cancel() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) {
    return expected == kCancelled;
  }
  work_ = nullptr;
  finish(kCancelled);
  return true;
}

void Task::finish(State s) {
  std::lock_guard lock(mu_);
  state_.store(s, std::memory_order_release);
  cv_.notify_all();
}

namespace {

// Idle threads sleep on a semaphore, not a condition variable: signalling
// one can block until the waiter woken before has been scheduled, and on
// busy cores every reader that queues a read-ahead then stands in that line.
// A thread is woken only for a task nobody else will take: each release is
// owed to one idle thread, counted off when the task is queued.
class Pool {
public:
  explicit Pool(unsigned n) {
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
  }
  ~Pool() {
    for (auto& t : threads_) t.request_stop();
    wake_.release(static_cast<std::ptrdiff_t>(threads_.size()));
    threads_.clear();  // joins
  }

  void Submit(std::shared_ptr<Task> task) { (void)queue(std::move(task), false); }

  bool SubmitIfIdle(std::shared_ptr<Task> task) { return queue(std::move(task), true); }

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

private:
  // Queues the task (with onlyIdle, only when a thread is idle) and wakes
  // an idle thread for it, if there is one.
  bool queue(std::shared_ptr<Task> task, bool onlyIdle) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (onlyIdle && idle_ == 0) return false;
      queue_.push_back(std::move(task));
      if (idle_ > 0) {
        --idle_;
        wake = true;
      }
    }
    if (wake) wake_.release();
    return true;
  }

  void run(const std::stop_token& stop) {
    for (;;) {
      std::shared_ptr<Task> task;
      {
        std::lock_guard lock(mu_);
        if (stop.stop_requested()) return;
        if (queue_.empty()) {
          ++idle_;
        } else {
          task = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (task) {
        task->TryRun();
      } else {
        wake_.acquire();
      }
    }
  }

  std::mutex mu_;
  std::deque<std::shared_ptr<Task>> queue_;
  // Threads asleep (or about to be) that no release is owed to yet.
  std::size_t idle_ = 0;
  std::counting_semaphore<> wake_{0};
  std::vector<std::jthread> threads_;
};

Pool& pool() {
  static Pool p(std::max(2u, std::thread::hardware_concurrency()));
  return p;
}

}  // namespace

void FairGate::Enter(std::uint64_t ticket) {
  if (ticket == 0) ticket = NextTicket();
  std::binary_semaphore turn{0};
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && waiting_.empty()) {
      --free_;
      return;
    }
    // Behind the equal ones too: among the pieces of one request, first
    // come first.
    auto at = std::upper_bound(waiting_.begin(), waiting_.end(), ticket,
                               [](std::uint64_t t, const waiter& w) { return t < w.ticket; });
    waiting_.insert(at, waiter{ticket, &turn});
  }
  turn.acquire();  // the place is handed over by Leave
}

void FairGate::Leave() {
  std::binary_semaphore* next = nullptr;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    next = waiting_.front().turn;
    waiting_.pop_front();
  }
  next->release();
}

std::size_t FairGate::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

FairGate& ChunkWorkGate() {
  static FairGate* gate = new FairGate(std::max(2u, std::thread::hardware_concurrency()));
  return *gate;
}

void Submit(std::shared_ptr<Task> task) { pool().Submit(std::move(task)); }

bool SubmitIfIdle(std::shared_ptr<Task> task) { return pool().SubmitIfIdle(std::move(task)); }

unsigned PoolThreads() { return pool().size(); }

Sequence::~Sequence() {
  WaitFor(posted_);
  // The runner still looks at the queue once after its last piece of work.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !runner_; });
}

std::uint64_t Sequence::Post(std::function<void()> work) {
  std::shared_ptr<Task> start;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    ticket = ++posted_;
    if (!runner_) start = runner_ = std::make_shared<Task>([this] { runAll(); });
  }
  if (start) Submit(std::move(start));
  return ticket;
}

void Sequence::runAll() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        runner_.reset();
        cv_.notify_all();
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    std::lock_guard lock(mu_);
    ++finished_;
    cv_.notify_all();
  }
}

void Sequence::WaitFor(std::uint64_t ticket) {
  for (;;) {
    std::shared_ptr<Task> runner;
    {
      std::lock_guard lock(mu_);
      if (finished_ >= ticket) return;
      runner = runner_;
    }
    // Work waits in the queue only while a runner exists; one the pool has
    // not begun runs here.
    if (runner && runner->TryRun()) continue;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ >= ticket || runner_ != runner; });
  }
}

}  // namespace zelvane::cryptofile
