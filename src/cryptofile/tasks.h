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
  // ticket: the place in the chunk-work gate of the request the work serves
  // (see FairGate); 0 for work that takes its place when it gets there.
  explicit Task(std::function<void()> work, std::uint64_t ticket = 0) : work_(std::move(work)), ticket_(ticket) {}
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
  std::uint64_t ticket_ = 0;
};

// The gate ticket of the task this thread runs now; 0 outside any task or
// in one without a ticket.
std::uint64_t CurrentTicket();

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
// in the order of their tickets: for work that only competes for the cores,
// where more threads at once than there are cores finish no sooner in
// total, and some of them, put off by the scheduler again and again, finish
// very late. A ticket is taken when a request arrives, so every piece of
// one request (a range over two chunks, one piece on another core) waits
// as long as the request's first: a piece that reaches the gate late, after
// its request's first piece went through, goes ahead of the requests that
// came after its own, rather than queueing behind them a second time.
class FairGate {
public:
  explicit FairGate(std::size_t capacity) : capacity_(capacity), free_(capacity) {}
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // A ticket for a request arriving now: later ones are greater.
  std::uint64_t NextTicket() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // Waits for a place, behind every waiting thread of a smaller ticket; 0
  // takes a new ticket.
  void Enter(std::uint64_t ticket = 0);
  void Leave();
  // Threads held back right now.
  std::size_t Waiting();
  // Threads let through at a time.
  std::size_t Capacity() const { return capacity_; }

private:
  struct waiter {
    std::uint64_t ticket;
    std::binary_semaphore* turn;
  };
  std::atomic<std::uint64_t> next_{1};
  const std::size_t capacity_;
  std::mutex mu_;
  std::size_t free_;
  // The threads waiting, smallest ticket first; each is handed its place.
  std::deque<waiter> waiting_;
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
