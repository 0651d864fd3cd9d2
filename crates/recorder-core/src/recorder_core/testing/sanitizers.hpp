#pragma once
// Test helper: whether this build runs under a sanitizer. Its checks make every thread several
// times slower and it adds a thread of its own, so a test that waits on time allows for that.

namespace recorder_core::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

}  // namespace recorder_core::testing
