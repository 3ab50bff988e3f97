#include "nimbra/sampling.hpp"

#include <algorithm>
#include <string>

#include "platform/failure.hpp"

namespace nimbra::sampling {

std::size_t pick_by_cumulative_weight(std::span<const double> prefix, std::size_t j, double t) {
  const std::size_t len = prefix.size();
  if (j >= len || len - j < 2) {
    platform::internal_failure("nimbra pick: position " + std::to_string(j) + " has no candidate among " +
                               std::to_string(len) + " prefix sums");
  }
  const std::size_t first = j + 1;
  if (len - first > 32) {
    // The halving of a partition-point search, probe for probe (so that an
    // unsorted P, which a star with negative weights can give, picks the same
    // k), with the branch turned into masks: the probes' outcomes are random,
    // and mispredicted branches cost more than the loads. Below the probe,
    // lo moves past it and n becomes n - half - 1 = half + (n odd ? 0 : -1).
    const double* const p = prefix.data();
    std::size_t lo = first;
    std::size_t n = len - first;
    while (n > 0) {
      const std::size_t half = n >> 1;
      const std::size_t below = std::size_t{0} - static_cast<std::size_t>(p[lo + half] < t);
      lo += (half + 1) & below;
      n = half + ((n - 2 * half - 1) & below);
    }
    return lo == len ? len - 1 : lo;
  }
  for (std::size_t k = first; k < len; ++k) {
    if (!(prefix[k] < t)) return k;
  }
  return len - 1;
}

std::size_t pick_next(std::span<const double> prefix, std::size_t j, Rng& rng) {
  if (j >= prefix.size()) pick_by_cumulative_weight(prefix, j, 0.0);  // reports the failure
  const double base = prefix[j];
  const double t = base + (prefix[prefix.size() - 1] - base) * rng.next_f64();
  return pick_by_cumulative_weight(prefix, j, t);
}

}  // namespace nimbra::sampling
