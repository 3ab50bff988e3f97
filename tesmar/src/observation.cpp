/*
 * Two observation stores give checked access to factor level codes per observation and to optional
 * weights. FactorMajorStore owns one code vector per factor and caches each factor's largest code
 * at creation. ArrayStore keeps a caller's base pointer, never copying the codes, and reaches
 * element (obs, factor) through signed row and column steps. It copies only the weights. Length
 * mismatches come back as TesmarError values. A null array, an offset overflow and every
 * out-of-range access end in internal_failure.
 */
#include "tesmar/observation.hpp"

#include <algorithm>
#include <string>

#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace tesmar::observation {
namespace {

using error::TesmarError;

// Marked noreturn so accessors can go on reading after the bounds test without a return.
[[noreturn]] void out_of_store(const char* what, std::uint64_t obs, std::uint64_t factor, std::uint64_t n_obs,
                               std::uint64_t n_factors) {
  platform::internal_failure(std::string("observation store: ") + what + " (" + std::to_string(obs) + ", " +
                             std::to_string(factor) + ") outside " + std::to_string(n_obs) + " x " +
                             std::to_string(n_factors));
}

}  // namespace

// Folds with S::read_code from 0, so an empty column gives 0. Short columns are folded serially,
// and longer ones through a pool reduction by max.
template <ObservationStore S>
std::uint32_t max_code_of(StridedColumn column, std::uint64_t n) {
  const auto fold = [column](std::size_t b, std::size_t e, std::uint32_t acc) {
    const std::uint32_t* p = column.data;
    if (column.step == 1) {
      for (std::size_t i = b; i < e; ++i) acc = std::max(acc, S::read_code(p + i));
    } else {
      // The offset is signed so negative steps walk the column backward from its start.
      for (std::size_t i = b; i < e; ++i) acc = std::max(acc, S::read_code(p + static_cast<std::int64_t>(i) * column.step));
    }
    return acc;
  };
  if (n <= platform::pool::kSerialLimit) return fold(0, n, 0);
  return platform::pool::reduce<std::uint32_t>(n, platform::pool::kPieceLength, 0, fold,
                                               [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); });
}

// ---- FactorMajorStore ----

error::Result<FactorMajorStore> FactorMajorStore::create(std::vector<std::vector<std::uint32_t>> factors,
                                                         std::optional<std::vector<double>> weights,
                                                         std::uint64_t n_obs) {
  // Checks every factor before anything is stored and reports the first mismatching one. An empty
  // factor list accepts any n_obs.
  for (std::size_t f = 0; f < factors.size(); ++f) {
    if (factors[f].size() != n_obs) {
      return std::unexpected(TesmarError(TesmarError::FactorLengthMismatch{f, n_obs, factors[f].size()}));
    }
  }
  if (weights && weights->size() != n_obs) {
    return std::unexpected(TesmarError(TesmarError::WeightsLengthMismatch{n_obs, weights->size()}));
  }
  FactorMajorStore s;
  s.max_codes_.reserve(factors.size());
  for (const auto& col : factors) {
    // The largest codes are computed before the columns are moved into the store.
    s.max_codes_.push_back(max_code_of<FactorMajorStore>(StridedColumn{col.data(), 1}, col.size()));
  }
  s.factors_ = std::move(factors);
  s.weights_ = std::move(weights);
  s.n_obs_ = n_obs;
  return s;
}

std::uint32_t FactorMajorStore::level(std::uint64_t obs, std::uint64_t factor) const {
  if (obs >= n_obs_ || factor >= factors_.size()) out_of_store("level", obs, factor, n_obs_, factors_.size());
  return factors_[factor][obs];
}

std::optional<std::span<const double>> FactorMajorStore::weights() const noexcept {
  if (!weights_) return std::nullopt;
  return std::span<const double>(*weights_);
}

double FactorMajorStore::weight(std::uint64_t obs) const {
  if (obs >= n_obs_) out_of_store("weight", obs, 0, n_obs_, factors_.size());
  // Without weights, every observation weighs 1.0.
  return weights_ ? (*weights_)[obs] : 1.0;
}

std::optional<std::span<const std::uint32_t>> FactorMajorStore::factor_column(std::uint64_t factor) const {
  if (factor >= factors_.size()) out_of_store("factor_column", 0, factor, n_obs_, factors_.size());
  // Factor-major columns are contiguous, so this never returns nullopt.
  return std::span<const std::uint32_t>(factors_[factor]);
}

StridedColumn FactorMajorStore::strided_column(std::uint64_t factor) const {
  if (factor >= factors_.size()) out_of_store("strided_column", 0, factor, n_obs_, factors_.size());
  return StridedColumn{factors_[factor].data(), 1};
}

std::uint32_t FactorMajorStore::max_code(std::uint64_t factor) const {
  if (factor >= max_codes_.size()) out_of_store("max_code", 0, factor, n_obs_, factors_.size());
  return max_codes_[factor];
}

// ---- ArrayStore ----

error::Result<ArrayStore> ArrayStore::create(const std::uint32_t* base, std::uint64_t n_obs, std::uint64_t n_factors,
                                             std::int64_t row_step, std::int64_t col_step,
                                             std::optional<std::span<const double>> weights) {
  std::optional<std::vector<double>> owned;
  // The weights are copied, but base is only kept, so the code array must outlive the store.
  if (weights) owned.emplace(weights->begin(), weights->end());
  if (owned && owned->size() != n_obs) {
    return std::unexpected(TesmarError(TesmarError::WeightsLengthMismatch{n_obs, owned->size()}));
  }
  // An empty store skips both checks, so base may then be null.
  if (n_obs > 0 && n_factors > 0) {
    if (base == nullptr) platform::internal_failure("ArrayStore: null code array");
    // Every element offset must be representable: |obs * row_step| + |factor * col_step|.
    const auto magnitude = [](std::int64_t s) {
      // Negates in unsigned arithmetic, so INT64_MIN does not overflow; a step of -4 gives 4.
      return s < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
    };
    // The farthest element sits at obs n_obs-1 and factor n_factors-1. With 1000 observations, row
    // step 5 and 3 factors with column step 1, the bound is 4995 + 2 = 4997.
    const auto a = platform::checked_mul(n_obs - 1, magnitude(row_step));
    const auto b = platform::checked_mul(n_factors - 1, magnitude(col_step));
    const auto sum = a && b ? platform::checked_add(*a, *b) : std::nullopt;
    // The bound must fit int64 because level and the column functions form offsets in int64.
    if (!sum || *sum > static_cast<std::uint64_t>(INT64_MAX)) {
      platform::internal_failure("ArrayStore: element offsets overflow");
    }
  }
  ArrayStore s;
  s.base_ = base;
  s.n_obs_ = n_obs;
  s.n_factors_ = n_factors;
  s.row_step_ = row_step;
  s.col_step_ = col_step;
  s.weights_ = std::move(owned);
  return s;
}

std::uint32_t ArrayStore::level(std::uint64_t obs, std::uint64_t factor) const {
  if (obs >= n_obs_ || factor >= n_factors_) out_of_store("level", obs, factor, n_obs_, n_factors_);
  // For a row-major 1000 x 3 array, row_step is 3 and col_step is 1, so obs 2, factor 1 reads
  // base_ + 7.
  return read_code(base_ + static_cast<std::int64_t>(obs) * row_step_ + static_cast<std::int64_t>(factor) * col_step_);
}

std::optional<std::span<const double>> ArrayStore::weights() const noexcept {
  if (!weights_) return std::nullopt;
  return std::span<const double>(*weights_);
}

double ArrayStore::weight(std::uint64_t obs) const {
  if (obs >= n_obs_) out_of_store("weight", obs, 0, n_obs_, n_factors_);
  return weights_ ? (*weights_)[obs] : 1.0;
}

std::optional<std::span<const std::uint32_t>> ArrayStore::factor_column(std::uint64_t factor) const {
  if (factor >= n_factors_) out_of_store("factor_column", 0, factor, n_obs_, n_factors_);
  // A span exists only when observations are adjacent; otherwise callers must go through
  // strided_column.
  if (row_step_ != 1) return std::nullopt;
  // An empty store builds no pointer from base_, which may be null.
  if (n_obs_ == 0) return std::span<const std::uint32_t>();
  return std::span<const std::uint32_t>(base_ + static_cast<std::int64_t>(factor) * col_step_, n_obs_);
}

StridedColumn ArrayStore::strided_column(std::uint64_t factor) const {
  if (factor >= n_factors_) out_of_store("strided_column", 0, factor, n_obs_, n_factors_);
  if (n_obs_ == 0) return StridedColumn{nullptr, row_step_};
  return StridedColumn{base_ + static_cast<std::int64_t>(factor) * col_step_, row_step_};
}

// max_code_of is defined here and used by both stores, so both forms are instantiated.
template std::uint32_t max_code_of<FactorMajorStore>(StridedColumn, std::uint64_t);
template std::uint32_t max_code_of<ArrayStore>(StridedColumn, std::uint64_t);

}  // namespace tesmar::observation
