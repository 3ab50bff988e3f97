/*
 * Builds subdomain cores that map between a global vector and a local one through a list of global
 * indices, with optional per-index partition weights. create and from_parts refuse a weight vector
 * whose length differs from the index count. The constructor records one past the largest index,
 * so gather, scatter_add and atomic_scatter_add each prove with one comparison that every index
 * fits the global vector. gather multiplies by the weight on the way in, and both scatters
 * multiply on the way out and add. The atomic form adds into an array of f64 bit patterns that
 * several threads may share.
 */
#include "kelmora/domain.hpp"

#include <algorithm>
#include <string>

#include "platform/atomic.hpp"
#include "platform/failure.hpp"

namespace kelmora::domain {
namespace {

// Packs the index and weight counts into the length-mismatch error that from_parts returns.
error::SubdomainCoreBuildError mismatch(std::uint64_t index_count, std::uint64_t weight_count) {
  return error::SubdomainCoreBuildError{
      error::SubdomainCoreBuildError::PartitionWeightLengthMismatch{index_count, weight_count}};
}

// bound is one past the largest index, so bound - 1 is the index reported. Callers reach here only
// with bound > len, so bound is at least 1.
[[noreturn]] void out_of_range(const char* what, std::uint64_t bound, std::size_t len) {
  platform::internal_failure(std::string("subdomain core ") + what + ": index " + std::to_string(bound - 1) +
                             " outside a global vector of " + std::to_string(len));
}

}  // namespace

SubdomainCore::SubdomainCore(std::vector<std::uint32_t> indices, PartitionWeights weights) noexcept
    : indices_(std::move(indices)), weights_(std::move(weights)) {
  // One scan for the largest index. For example, indices {3, 7, 2} give index_bound_ 8; an empty
  // list gives 0, so every global length passes the range checks.
  std::uint32_t top = 0;
  for (const std::uint32_t g : indices_) top = std::max(top, g);
  // Widening to 64 bits lets a top of UINT32_MAX give a bound of 2^32 without wrapping.
  index_bound_ = indices_.empty() ? 0 : std::uint64_t{top} + 1;
}

std::expected<SubdomainCore, error::SubdomainCoreBuildError> SubdomainCore::create(
    std::vector<std::uint32_t> indices, std::optional<std::vector<double>> weights) {
  // Without weights the count is copied from the indices, so the lengths agree by construction and
  // no check is needed.
  if (!weights) {
    const std::uint64_t count = indices.size();
    return SubdomainCore(std::move(indices), AbsentWeights{count});
  }
  return from_parts(std::move(indices), std::move(*weights));
}

std::expected<SubdomainCore, error::SubdomainCoreBuildError> SubdomainCore::from_parts(
    std::vector<std::uint32_t> indices, PartitionWeights weights) {
  // AbsentWeights carries only a count, and a weight vector's count is its length; either must
  // equal the index count.
  const std::uint64_t count =
      std::visit([](const auto& w) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, AbsentWeights>) {
          return w.count;
        } else {
          return w.size();
        }
      },
                 weights);
  if (count != indices.size()) return std::unexpected(mismatch(indices.size(), count));
  return SubdomainCore(std::move(indices), std::move(weights));
}

// An empty optional means the weights are absent, which stays distinct from a present but empty
// weight vector.
std::optional<std::span<const double>> SubdomainCore::weight_values() const noexcept {
  if (const auto* w = std::get_if<std::vector<double>>(&weights_)) return std::span<const double>(*w);
  return std::nullopt;
}

std::uint64_t SubdomainCore::weight_count() const noexcept {
  if (const auto* w = std::get_if<std::vector<double>>(&weights_)) return w->size();
  // For absent weights this is the recorded count, which create and from_parts keep equal to the
  // index count.
  return std::get<AbsentWeights>(weights_).count;
}

void SubdomainCore::gather(std::span<const double> global, std::span<double> local) const {
  // Only the global side is checked. The loops stop at the shortest of indices, weights and local,
  // so a short local leaves the remaining indices unused.
  if (index_bound_ > global.size()) out_of_range("gather", index_bound_, global.size());
  const std::uint32_t* idx = indices_.data();
  const double* src = global.data();
  double* dst = local.data();
  if (const auto* w = std::get_if<std::vector<double>>(&weights_)) {
    const std::size_t m = std::min({indices_.size(), w->size(), local.size()});
    const double* wt = w->data();
    // Weighted gather: local k = w_k * global[idx_k].
    for (std::size_t k = 0; k < m; ++k) dst[k] = wt[k] * src[idx[k]];
  } else {
    const std::size_t m = std::min(indices_.size(), local.size());
    for (std::size_t k = 0; k < m; ++k) dst[k] = src[idx[k]];
  }
}

void SubdomainCore::scatter_add(std::span<const double> local, std::span<double> global) const {
  if (index_bound_ > global.size()) out_of_range("scatter", index_bound_, global.size());
  const std::uint32_t* idx = indices_.data();
  const double* src = local.data();
  double* dst = global.data();
  if (const auto* w = std::get_if<std::vector<double>>(&weights_)) {
    const std::size_t m = std::min({indices_.size(), w->size(), local.size()});
    const double* wt = w->data();
    // Duplicate indices each add their own term, so contributions accumulate instead of
    // overwriting; the unweighted branch likewise adds local onto the existing global value.
    for (std::size_t k = 0; k < m; ++k) dst[idx[k]] += src[k] * wt[k];
  } else {
    const std::size_t m = std::min(indices_.size(), local.size());
    for (std::size_t k = 0; k < m; ++k) dst[idx[k]] = src[k] + dst[idx[k]];
  }
}

// Here the global side holds f64 values as raw 64-bit patterns, so concurrent callers can add into
// the same slot through add_f64_bits.
void SubdomainCore::atomic_scatter_add(std::span<const double> local, std::span<std::uint64_t> cells) const {
  if (index_bound_ > cells.size()) out_of_range("atomic scatter", index_bound_, cells.size());
  const std::uint32_t* idx = indices_.data();
  const double* src = local.data();
  std::uint64_t* dst = cells.data();
  if (const auto* w = std::get_if<std::vector<double>>(&weights_)) {
    const std::size_t m = std::min({indices_.size(), w->size(), local.size()});
    const double* wt = w->data();
    // The product is written wt * src here and src * wt in scatter_add; IEEE multiplication is
    // commutative, so the added terms have the same bits.
    for (std::size_t k = 0; k < m; ++k) platform::atomic::add_f64_bits(dst[idx[k]], wt[k] * src[k]);
  } else {
    const std::size_t m = std::min(indices_.size(), local.size());
    for (std::size_t k = 0; k < m; ++k) platform::atomic::add_f64_bits(dst[idx[k]], src[k]);
  }
}

}  // namespace kelmora::domain
