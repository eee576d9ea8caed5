// Locks the thread-safety analysis understands: Mutex over std::mutex,
// SharedMutex over std::shared_mutex, the scoped guards that hold them and a
// condition variable that waits on a Mutex. Annotate what a lock guards with
// GUARDED_BY and what a function needs with REQUIRES (base/thread_annotations.h).
//
//   base::Mutex mu;
//   int count GUARDED_BY(mu) = 0;
//   void Add() EXCLUDES(mu) { base::MutexLock lock(mu); ++count; }
//
// Both locks also offer the standard names (lock, unlock, try_lock,
// lock_shared, ...) so std::scoped_lock or std::condition_variable_any can
// drive them where that reads better.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace zelvane::base {

// Constructor tags of the scoped guards: take over a lock the caller already
// holds (after a successful TryLock), or start without it (then TryLock/Lock).
struct AdoptLockT {
  explicit AdoptLockT() = default;
};
struct DeferLockT {
  explicit DeferLockT() = default;
};
inline constexpr AdoptLockT kAdoptLock{};
inline constexpr DeferLockT kDeferLock{};

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see it taken;
  // costs nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  [[nodiscard]] bool ReaderTryLock() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  [[nodiscard]] bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

private:
  std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope. Unlock/Lock let
// a scope give the lock up for a while (around a wait or a call that must run
// unlocked); the destructor releases it only when held.
template <typename M>
class SCOPED_CAPABILITY ExclusiveLock {
public:
  explicit ExclusiveLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ExclusiveLock(M& mu, AdoptLockT) REQUIRES(mu) : mu_(mu) {}
  ExclusiveLock(M& mu, DeferLockT) EXCLUDES(mu) : mu_(mu), held_(false) {}
  ~ExclusiveLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) {
    held_ = mu_.TryLock();
    return held_;
  }
  bool held() const { return held_; }

  // The standard names, so std::condition_variable_any can wait on the guard.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = ExclusiveLock<Mutex>;
using WriterMutexLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ReaderMutexLock(SharedMutex& mu, AdoptLockT) REQUIRES_SHARED(mu) : mu_(mu) {}
  ReaderMutexLock(SharedMutex& mu, DeferLockT) EXCLUDES(mu) : mu_(mu), held_(false) {}
  ~ReaderMutexLock() RELEASE() {
    if (held_) mu_.ReaderUnlock();
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

  void Lock() ACQUIRE_SHARED() {
    mu_.ReaderLock();
    held_ = true;
  }
  void Unlock() RELEASE_SHARED() {
    mu_.ReaderUnlock();
    held_ = false;
  }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE_SHARED(true) {
    held_ = mu_.ReaderTryLock();
    return held_;
  }
  bool held() const { return held_; }

private:
  SharedMutex& mu_;
  bool held_ = true;
};

// A condition variable that waits on a held Mutex. The analysis sees the
// lock held across the call (the wait gives it up and takes it back inside),
// so a caller writes the predicate as a loop in its own, checked, scope:
//
//   base::MutexLock lock(mu);
//   while (!ready) cv.Wait(mu);
class CondVar {
public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed (the caller still holds the lock).
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  // False when the time-out passed (the caller still holds the lock).
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

private:
  std::condition_variable cv_;
};

}  // namespace zelvane::base
