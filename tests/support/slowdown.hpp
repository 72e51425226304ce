#pragma once

namespace kalmora::test {

// How many times longer the code under test may take for its own work in this build: a thread
// sanitizer's build runs it several times slower. Bounds on that work alone scale with it, never
// bounds on what the system promises.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kSlowdown = 5.0;
#else
inline constexpr double kSlowdown = 1.0;
#endif

}  // namespace kalmora::test
