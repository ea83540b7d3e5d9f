#pragma once
// Sanitizer builds run several times slower; time limits in tests that start
// real programs are stretched by this factor there and only there.

namespace ostrel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// Tests whose subject is timing itself (how long a wait sleeps, how often it
// polls) cannot hold at ThreadSanitizer's speed, where one capture can take
// longer than the intervals under test. They run in every other build.
#if defined(__SANITIZE_THREAD__)
#define SKIP_TIMING_TEST_UNDER_TSAN() GTEST_SKIP() << "timing bounds do not hold under ThreadSanitizer"
#else
#define SKIP_TIMING_TEST_UNDER_TSAN() (void)0
#endif

}  // namespace ostrel::test
