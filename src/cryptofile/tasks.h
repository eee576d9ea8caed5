// Chunk work spread over the machine's cores. A Task is claimed by whichever
// thread gets to it first: a pool thread, or the thread that needs its result
// and runs it itself rather than wait in the queue. So a caller never waits
// for the pool to be free, and pool threads never wait for one another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>

namespace zelvane::cryptofile {

class Task {
public:
  explicit Task(std::function<void()> work) : work_(std::move(work)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the work on this thread unless it was claimed or cancelled already.
  bool TryRun();
  // Runs it here when nobody has, otherwise waits until it has finished.
  // Returns false when it was cancelled and so never ran.
  bool RunOrWait();
  // Keeps a task that has not started from ever running; false when it is
  // running or has finished.
  bool Cancel();
  // Cancels it when it has not started, otherwise waits for its end.
  void CancelOrWait() {
    if (!Cancel()) RunOrWait();
  }
  // True while a thread runs it.
  bool Running() const { return state_.load(std::memory_order_acquire) == kRunning; }

private:
  enum State : int { kPending, kRunning, kDone, kCancelled };
  void finish(State s);

  std::atomic<int> state_{kPending};
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> work_;
};

// Queues the task for the shared pool (one thread per core, started on first
// use and joined at exit). The task must not wait for another task.
void Submit(std::shared_ptr<Task> task);

// Queues the task only when a pool thread waits for work with nothing
// queued ahead of it, so that it starts at once; false (and nothing queued)
// otherwise. For work that only pays when a core is free.
bool SubmitIfIdle(std::shared_ptr<Task> task);

// Threads in the shared pool.
unsigned PoolThreads();

// Lets at most a given number of threads through at a time and the others
// in the order they came: for work that only competes for the cores, where
// more threads at once than there are cores finish no sooner in total, and
// some of them, put off by the scheduler again and again, finish very late.
class FairGate {
public:
  explicit FairGate(std::size_t capacity) : free_(capacity) {}
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  void Enter();
  void Leave();
  // Threads held back right now.
  std::size_t Waiting();

private:
  std::mutex mu_;
  std::size_t free_;
  // The threads waiting, first come first; each is handed its place.
  std::deque<std::binary_semaphore*> waiting_;
};

// The gate every chunk's authentication passes: one thread per core.
FairGate& ChunkWorkGate();

// Runs posted work one piece at a time in the order posted, on the pool or
// on a thread that waits for it (a hash over chunks, say). The destructor
// waits for everything posted and for its runner to be gone.
class Sequence {
public:
  Sequence() = default;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;
  ~Sequence();

  // Returns a ticket for WaitFor.
  std::uint64_t Post(std::function<void()> work);
  // Returns once the work of ticket and all before it has run.
  void WaitFor(std::uint64_t ticket);
  void WaitAll() { WaitFor(posted_); }

private:
  void runAll();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // The task that empties the queue; none while it is empty.
  std::shared_ptr<Task> runner_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
};

}  // namespace zelvane::cryptofile
