/*
 * Exercises the lock wrappers and the condition variable from a second thread, since calling
 * try_lock on a std::mutex the same thread already owns is undefined. Each helper thread is joined
 * before the main thread changes the lock state it probes.
 */
#include "base/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zelvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Mutex, GuardsGiveUpAndRetakeTheLock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    std::thread other([&] { EXPECT_FALSE(mu.TryLock()); });
    other.join();
    lock.Unlock();
    EXPECT_FALSE(lock.held());
    std::thread free([&] {
      if (!mu.TryLock()) {
        ADD_FAILURE() << "the lock was given up";
        return;
      }
      // Adopting makes the guard's destructor unlock what TryLock took; without it the Lock below
      // would block forever.
      MutexLock adopted(mu, kAdoptLock);
    });
    free.join();
    lock.Lock();
  }
  MutexLock deferred(mu, kDeferLock);
  EXPECT_TRUE(deferred.TryLock());
}

TEST(SharedMutex, ReadersShareAndAWriterExcludesThem) {
  SharedMutex mu;
  {
    ReaderMutexLock first(mu);
    std::thread other([&] {
      if (mu.ReaderTryLock()) {
        mu.ReaderUnlock();
      } else {
        ADD_FAILURE() << "a second reader was refused";
      }
      // This thread has dropped its own shared hold, so the refusal comes from the first reader
      // alone.
      EXPECT_FALSE(mu.TryLock());
    });
    other.join();
  }
  WriterMutexLock writer(mu);
  std::thread other([&] { EXPECT_FALSE(mu.ReaderTryLock()); });
  other.join();
}

TEST(CondVar, WaitWakesOnNotifyAndWaitForTimesOut) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    // If the setter ran first, the loop sees ready and never waits, so an early notify is not
    // lost.
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
  }
  setter.join();

  MutexLock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.WaitFor(mu, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // The lock is held again after the time-out.
  std::thread other([&] { EXPECT_FALSE(mu.TryLock()); });
  other.join();
}

}  // namespace
}  // namespace zelvane::base
