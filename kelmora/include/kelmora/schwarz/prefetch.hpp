#pragma once
// Cache prefetch of the next subdomain while the current one is solved. A
// small subdomain's arrays are separate allocations that the hardware
// prefetcher cannot run ahead into, so each first touch would wait for
// memory; asking for them one entry ahead hides that wait. Only hints: no
// result depends on them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelmora/local_solve.hpp"

namespace kelmora::schwarz::prefetch {

inline constexpr std::size_t kLine = 64;
// Lines asked for per array at most: a longer array streams, and the
// hardware prefetcher follows it once started.
inline constexpr std::size_t kMaxLines = 16;

inline void lines(const void* data, std::size_t bytes) noexcept {
  const auto* p = static_cast<const char*>(data);
  const std::size_t n = bytes / kLine + 1;
  for (std::size_t k = 0; k < n && k < kMaxLines; ++k) __builtin_prefetch(p + k * kLine, 0, 3);
}

template <class T>
void span(std::span<const T> s) noexcept {
  if (!s.empty()) lines(s.data(), s.size_bytes());
}

// Two steps, since the arrays hang off objects that are themselves separate
// allocations: two entries ahead the solver's own objects (optional member
// prefetch_objects()), one entry ahead the arrays (the entry's indices and
// weights, and what the solver names through an optional prefetch()).
template <LocalSolver S>
void entry_objects(const local_solve::SubdomainEntry<S>& e) noexcept {
  if constexpr (requires(const S& s) { s.prefetch_objects(); }) e.solver().prefetch_objects();
}

template <LocalSolver S>
void entry(const local_solve::SubdomainEntry<S>& e) noexcept {
  const auto& core = e.core();
  span(core.indices());
  if (const auto w = core.weight_values()) span(*w);
  if constexpr (requires(const S& s) { s.prefetch(); }) e.solver().prefetch();
}

}  // namespace kelmora::schwarz::prefetch
