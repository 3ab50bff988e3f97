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
    const auto it = std::partition_point(prefix.begin() + static_cast<std::ptrdiff_t>(first), prefix.end(),
                                         [t](double p) { return p < t; });
    const auto k = static_cast<std::size_t>(it - prefix.begin());
    return k == len ? len - 1 : k;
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
