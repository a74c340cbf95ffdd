// Whether the tests run under AddressSanitizer: tests that show a behaviour
// at full size (hundreds of MiB) use a smaller size there, where the same
// work takes many times longer and checks nothing more.
#pragma once

namespace kavtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kavtest
