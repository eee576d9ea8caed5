// Whether this build runs under the address sanitizer, whose quarantine and
// red zones make resident memory say nothing about the code under test:
// memory bounds are checked only without it.
#pragma once

namespace zelvane::testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace zelvane::testsupport

namespace zelvane::testsupport {

// Whether this build runs under the thread sanitizer, which knows nothing of
// the threads glibc starts inside itself (getaddrinfo_a's helpers, for
// one): any of them that allocates crashes in the sanitizer's allocator.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace zelvane::testsupport

namespace zelvane::testsupport {

extern "C" void __tsan_init() __attribute__((weak));

// Whether the thread sanitizer's runtime is in this program, whichever of
// its sources were compiled with the sanitizer: the runtime intercepts
// every thread, allocation and lock of the process, so what its threads do
// matters even where the source asking was not instrumented itself.
inline bool threadSanitizerLinked() { return &__tsan_init != nullptr; }

}  // namespace zelvane::testsupport
