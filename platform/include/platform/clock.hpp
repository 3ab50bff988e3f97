#pragma once
// Monotonic clock and durations in f64 seconds.

#include <chrono>

namespace platform::clock {

using Instant = std::chrono::steady_clock::time_point;

inline Instant now() noexcept { return std::chrono::steady_clock::now(); }

// Whole seconds plus nanoseconds / 1e9; 0 when `end` lies before `start`.
inline double seconds_between(Instant start, Instant end) noexcept {
  if (end < start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  const auto whole = ns / 1'000'000'000;
  const auto frac = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

inline double seconds_since(Instant start) noexcept { return seconds_between(start, now()); }

}  // namespace platform::clock
