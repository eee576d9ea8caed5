// Attributes for clang's thread-safety analysis (-Wthread-safety). They state
// which lock guards a field and which locks a function needs, takes or gives
// back, so a field read without its lock fails the clang build instead of
// living in a comment. Outside clang they expand to nothing.
//
// The analysis follows locks inside one function and across the calls it can
// see. Where a lock is held beyond the function that took it (a cursor or a
// transaction that keeps a connection locked), assert it with
// ASSERT_CAPABILITY at the narrowest point, or opt one function out with
// NO_THREAD_SAFETY_ANALYSIS, each with a one-line reason beside it.
#pragma once

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION_(x)
#endif

// A class whose objects are locks ("mutex", "shared_mutex").
#define CAPABILITY(x) ZV_THREAD_ANNOTATION_(capability(x))
// A class whose objects hold a lock for their lifetime (RAII guards).
#define SCOPED_CAPABILITY ZV_THREAD_ANNOTATION_(scoped_lockable)

// The field is read and written only with the lock held (shared for reads
// where the lock is a reader/writer lock).
#define GUARDED_BY(x) ZV_THREAD_ANNOTATION_(guarded_by(x))
// The data the pointer field points at is guarded by the lock; the pointer
// itself is not.
#define PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION_(pt_guarded_by(x))

// In-class lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) ZV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively / at least shared).
#define REQUIRES(...) ZV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))

// The function takes the locks and returns with them held.
#define ACQUIRE(...) ZV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))

// The function gives back locks the caller held.
#define RELEASE(...) ZV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZV_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))

// The function tries to take the locks; the first argument is the return
// value that means success.
#define TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZV_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) ZV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held; after the call the
// analysis treats it as held.
#define ASSERT_CAPABILITY(x) ZV_THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZV_THREAD_ANNOTATION_(assert_shared_capability(x))

// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) ZV_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function. Always give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION_(no_thread_safety_analysis)
