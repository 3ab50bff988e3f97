#pragma once
// Relaxed compare-and-swap accumulation into f64 cells, done on the cells'
// 64-bit patterns: the loop compares bits, so a NaN cell cannot stall it.

#include <atomic>
#include <bit>
#include <cstdint>

namespace platform::atomic {

// cell += v on a u64 cell holding f64 bits; returns the previous value.
inline double add_f64_bits(std::uint64_t& cell, double v) noexcept {
  std::atomic_ref<std::uint64_t> ref(cell);
  std::uint64_t old = ref.load(std::memory_order_relaxed);
  while (!ref.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                    std::memory_order_relaxed, std::memory_order_relaxed)) {
  }
  return std::bit_cast<double>(old);
}

// cell = v on a u64 cell; returns the previous value.
inline double exchange_f64_bits(std::uint64_t& cell, double v) noexcept {
  std::atomic_ref<std::uint64_t> ref(cell);
  return std::bit_cast<double>(ref.exchange(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed));
}

// cell += v on an f64 cell (compare-exchange on its object representation).
inline double add_f64(double& cell, double v) noexcept {
  double old;
  __atomic_load(&cell, &old, __ATOMIC_RELAXED);
  double next = old + v;
  while (!__atomic_compare_exchange(&cell, &old, &next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    next = old + v;
  }
  return old;
}

// cell = v on an f64 cell; returns the previous value.
inline double exchange_f64(double& cell, double v) noexcept {
  double old;
  __atomic_exchange(&cell, &v, &old, __ATOMIC_RELAXED);
  return old;
}

}  // namespace platform::atomic
