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
