#pragma once

namespace ostrel {

// True when the CPU and the operating system support AVX2. Code built for
// AVX2 lives in functions marked target("avx2") and runs only when this holds.
bool cpu_has_avx2();

}  // namespace ostrel
