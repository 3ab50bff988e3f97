#pragma once
// Observation stores: one u32 level code per observation and factor, plus
// optional f64 weights. Generic code reads them through the ObservationStore
// concept (static dispatch only).
//
// Two stores exist. FactorMajorStore owns one code vector per factor; its
// codes never change, and it records the largest code of every factor when
// it is made, so loops over it need no per-code check. ArrayStore reads a
// borrowed 2-D array in place with signed element steps; the owner of that
// array may still write to it, so every code read from it is loaded once,
// compared with its bound, and only then used (kFixedCodes == false).

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tesmar/error.hpp"

namespace tesmar::observation {

// A factor's codes: code of observation i is data[i * step].
struct StridedColumn {
  const std::uint32_t* data = nullptr;
  std::int64_t step = 1;
};

// What generic code reads of a store. A store with kFixedCodes == true also
// offers `std::uint32_t max_code(factor)`, the proven largest code, so loops
// over it check one bound per call instead of one per code; read_code is the
// one way hot loops load a code from a column.
template <class S>
concept ObservationStore = requires(const S& s, std::uint64_t i, std::uint64_t f, const std::uint32_t* p) {
  { S::kFixedCodes } -> std::convertible_to<bool>;
  { s.n_obs() } -> std::same_as<std::uint64_t>;
  { s.n_factors() } -> std::same_as<std::uint64_t>;
  { s.level(i, f) } -> std::same_as<std::uint32_t>;
  { s.weights() } -> std::same_as<std::optional<std::span<const double>>>;
  { s.weight(i) } -> std::same_as<double>;
  { s.factor_column(f) } -> std::same_as<std::optional<std::span<const std::uint32_t>>>;
  { s.strided_column(f) } -> std::same_as<StridedColumn>;
  { S::read_code(p) } -> std::same_as<std::uint32_t>;
};

// The largest of the n codes of a column (0 for none), each loaded once
// through S::read_code: one loop up to the pool's serial limit, above it a
// parallel fold over pieces of at least the pool's piece length. The one
// scan of the level counts (instantiated for both stores).
template <ObservationStore S>
std::uint32_t max_code_of(StridedColumn column, std::uint64_t n);

class FactorMajorStore {
 public:
  static constexpr bool kFixedCodes = true;

  // Takes both vectors. Checks, in this order: the first factor (0-based)
  // whose length is not n_obs (FactorLengthMismatch), then the weights'
  // length (WeightsLengthMismatch). Zero observations and zero factors pass.
  static error::Result<FactorMajorStore> create(std::vector<std::vector<std::uint32_t>> factors,
                                                std::optional<std::vector<double>> weights, std::uint64_t n_obs);

  std::uint64_t n_obs() const noexcept { return n_obs_; }
  std::uint64_t n_factors() const noexcept { return factors_.size(); }
  // Range-checked (internal failure outside the store).
  std::uint32_t level(std::uint64_t obs, std::uint64_t factor) const;
  std::optional<std::span<const double>> weights() const noexcept;
  // weights[obs], or 1.0 without weights; range-checked.
  double weight(std::uint64_t obs) const;
  // Always present.
  std::optional<std::span<const std::uint32_t>> factor_column(std::uint64_t factor) const;
  StridedColumn strided_column(std::uint64_t factor) const;
  // The largest code of a factor (0 for a store without observations).
  std::uint32_t max_code(std::uint64_t factor) const;

  static std::uint32_t read_code(const std::uint32_t* p) noexcept { return *p; }

  const std::vector<std::vector<std::uint32_t>>& factors() const noexcept { return factors_; }

 private:
  FactorMajorStore() = default;

  std::vector<std::vector<std::uint32_t>> factors_;
  std::optional<std::vector<double>> weights_;
  std::uint64_t n_obs_ = 0;
  std::vector<std::uint32_t> max_codes_;
};

class ArrayStore {
 public:
  static constexpr bool kFixedCodes = false;

  // A view of n_obs rows by n_factors columns: the code of (obs, factor) is
  // base[obs * row_step + factor * col_step], steps counted in elements and
  // of any sign. The array is borrowed (it must outlive the store) and is
  // neither copied nor inspected here. The weights are copied, then their
  // length is checked (WeightsLengthMismatch).
  static error::Result<ArrayStore> create(const std::uint32_t* base, std::uint64_t n_obs, std::uint64_t n_factors,
                                          std::int64_t row_step, std::int64_t col_step,
                                          std::optional<std::span<const double>> weights = std::nullopt);

  std::uint64_t n_obs() const noexcept { return n_obs_; }
  std::uint64_t n_factors() const noexcept { return n_factors_; }
  std::uint32_t level(std::uint64_t obs, std::uint64_t factor) const;
  std::optional<std::span<const double>> weights() const noexcept;
  double weight(std::uint64_t obs) const;
  // Present only when the row step is exactly 1 element.
  std::optional<std::span<const std::uint32_t>> factor_column(std::uint64_t factor) const;
  StridedColumn strided_column(std::uint64_t factor) const;

  std::int64_t row_step() const noexcept { return row_step_; }
  std::int64_t col_step() const noexcept { return col_step_; }

  // One load that the compiler may not repeat: the value compared with a
  // bound is the value used.
  static std::uint32_t read_code(const std::uint32_t* p) noexcept { return __atomic_load_n(p, __ATOMIC_RELAXED); }

 private:
  ArrayStore() = default;

  const std::uint32_t* base_ = nullptr;
  std::uint64_t n_obs_ = 0;
  std::uint64_t n_factors_ = 0;
  std::int64_t row_step_ = 0;
  std::int64_t col_step_ = 0;
  std::optional<std::vector<double>> weights_;
};

static_assert(ObservationStore<FactorMajorStore>);
static_assert(ObservationStore<ArrayStore>);

}  // namespace tesmar::observation
