#pragma once
// Sanitizer builds run several times slower; time limits in tests that start
// real programs are stretched by this factor there and only there.

namespace ostrel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace ostrel::test
