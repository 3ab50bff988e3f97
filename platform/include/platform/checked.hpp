#pragma once
// Proving ranges: length checks that end in the internal failure with one
// uniform text, and u64 arithmetic that reports or saturates on overflow.
// The checks are one comparison inline; the text is made only on failure.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace platform {

// The internal failure "{what} has {actual} entries, expected {expected}"
// ("expected at least {expected}" when `at_least`).
[[noreturn]] void size_failure(std::string_view what, std::uint64_t actual, std::uint64_t expected, bool at_least);

// `what` must have exactly `expected` entries.
inline void check_size(std::string_view what, std::uint64_t actual, std::uint64_t expected) {
  if (actual != expected) [[unlikely]] size_failure(what, actual, expected, false);
}

// `what` must have at least `needed` entries.
inline void check_min_size(std::string_view what, std::uint64_t actual, std::uint64_t needed) {
  if (actual < needed) [[unlikely]] size_failure(what, actual, needed, true);
}

// a + b, or no value when the sum leaves u64.
constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a * b, or no value when the product leaves u64.
constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a + b, the largest u64 when the sum leaves u64.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// a * b, the largest u64 when the product leaves u64.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace platform
