#pragma once
// A subdomain core: the global unknowns a subdomain covers, in local order,
// and its optional partition-of-unity weights. The core records the bound of
// its indices (largest index + 1) once when it is made, so gather and scatter
// check the global length once per call instead of once per element.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelmora/error.hpp"

namespace kelmora::domain {

// Weights not given: the core still carries a weight count, equal to its
// index count.
struct AbsentWeights {
  std::uint64_t count = 0;
};

// The two cases of the weights, absent first, then present.
using PartitionWeights = std::variant<AbsentWeights, std::vector<double>>;

class SubdomainCore {
 public:
  // Indices with optional weights (one per index).
  static std::expected<SubdomainCore, error::SubdomainCoreBuildError> create(
      std::vector<std::uint32_t> indices, std::optional<std::vector<double>> weights = std::nullopt);

  // The same from the stored form of the weights: an absent case whose count
  // differs from the index count is refused like a weight vector would be.
  static std::expected<SubdomainCore, error::SubdomainCoreBuildError> from_parts(std::vector<std::uint32_t> indices,
                                                                                 PartitionWeights weights);

  std::span<const std::uint32_t> indices() const noexcept { return indices_; }
  const PartitionWeights& weights() const noexcept { return weights_; }
  // The weight vector, or nothing when the weights are absent.
  std::optional<std::span<const double>> weight_values() const noexcept;
  bool has_weights() const noexcept { return std::holds_alternative<std::vector<double>>(weights_); }

  std::uint64_t index_count() const noexcept { return indices_.size(); }
  std::uint64_t weight_count() const noexcept;
  // Largest index + 1; 0 without indices.
  std::uint64_t index_bound() const noexcept { return index_bound_; }
  // Every index is below n.
  bool indices_below(std::uint64_t n) const noexcept { return index_bound_ <= n; }

  // local[k] = global[indices[k]] (times weights[k]) for k below
  // min(index count, local length).
  void gather(std::span<const double> global, std::span<double> local) const;
  // global[indices[k]] = local[k] + global[indices[k]], or
  // global[indices[k]] += local[k] * weights[k].
  void scatter_add(std::span<const double> local, std::span<double> global) const;
  // The same sums into 64-bit cells holding f64 bit patterns, each as a
  // relaxed compare-and-swap loop on the pattern: cell = (w * local) + cell.
  void atomic_scatter_add(std::span<const double> local, std::span<std::uint64_t> cells) const;

 private:
  SubdomainCore(std::vector<std::uint32_t> indices, PartitionWeights weights) noexcept;

  std::vector<std::uint32_t> indices_;
  PartitionWeights weights_;
  std::uint64_t index_bound_ = 0;
};

}  // namespace kelmora::domain
