#include "cryptofile/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::cryptofile {
namespace {

// No more threads than its capacity are ever inside, and those held back
// go through in the order they came.
TEST(FairGate, BoundsThoseInsideAndKeepsTheirOrder) {
  FairGate gate(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        gate.Enter();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        gate.Leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);

  // One place, taken here; the others queue one by one (each is seen
  // waiting before the next starts) and must come through in that order.
  FairGate one(1);
  one.Enter();
  std::vector<int> order;
  std::mutex orderMu;
  threads.clear();
  for (int k = 0; k < 5; ++k) {
    threads.emplace_back([&, k] {
      one.Enter();
      {
        std::lock_guard lock(orderMu);
        order.push_back(k);
      }
      one.Leave();
    });
    while (one.Waiting() <= static_cast<std::size_t>(k)) std::this_thread::yield();
  }
  one.Leave();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A piece that reaches the gate late, with the ticket its request took on
// arrival, goes ahead of the requests that came after that one, and behind
// those that came before; a task hands its ticket to the gate entries of
// its work.
TEST(FairGate, ALatePieceWaitsFromItsRequestsArrival) {
  FairGate gate(1);
  const std::uint64_t early = gate.NextTicket();
  const std::uint64_t first = gate.NextTicket();
  const std::uint64_t piece = gate.NextTicket();
  gate.Enter(first);  // the request's first piece holds the one place
  std::vector<std::string> order;
  std::mutex orderMu;
  auto through = [&](std::string name, std::uint64_t ticket) {
    gate.Enter(ticket);
    {
      std::lock_guard lock(orderMu);
      order.push_back(std::move(name));
    }
    gate.Leave();
  };
  std::vector<std::thread> threads;
  // Requests that came later, queued first.
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back(through, "later " + std::to_string(k), 0);
    while (gate.Waiting() <= static_cast<std::size_t>(k)) std::this_thread::yield();
  }
  // The second piece, run as a task with its request's ticket; then one
  // request older still.
  auto task = std::make_shared<Task>([&] { through("second piece", CurrentTicket()); }, piece);
  threads.emplace_back([&] { task->RunOrWait(); });
  while (gate.Waiting() <= 3) std::this_thread::yield();
  threads.emplace_back(through, "earlier", early);
  while (gate.Waiting() <= 4) std::this_thread::yield();
  EXPECT_EQ(CurrentTicket(), 0u);
  gate.Leave();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"earlier", "second piece", "later 0", "later 1", "later 2"}));
}

}  // namespace
}  // namespace zelvane::cryptofile
