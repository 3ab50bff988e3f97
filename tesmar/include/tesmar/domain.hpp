#pragma once
// The weighted design over an observation store: the numbering of factor
// levels as degrees of freedom (DOFs), the design D (gather_add: y += D x),
// its weighted transpose (rmatvec_wdt: out = D'W r) and the matrix-free
// normal-equation operator x -> D'W D x.
//
// DOF of level l of factor f = offset(f) + l, offsets being running sums of
// the level counts. DOF ids are stored as u32 elsewhere (cross tables,
// subdomains, Gramian columns), so create() refuses designs with more than
// 2^32 DOFs.
//
// The members are defined in src/domain.cpp for the two stores.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelmora/error.hpp"
#include "platform/atomic.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/mutex.hpp"
#include "platform/pool.hpp"
#include "tesmar/error.hpp"
#include "tesmar/observation.hpp"

namespace tesmar::domain {

struct FactorMeta {
  std::uint64_t n_levels = 0;  // largest code + 1
  std::uint64_t offset = 0;    // DOF of level 0
};

// Work sizes of the design's loops, beside the pool's serial limit and piece
// length (platform::pool::kSerialLimit, kPieceLength) that they follow.
inline constexpr std::uint64_t kAtomicLevels = 100000;   // factors this large scatter by CAS
inline constexpr std::uint64_t kMinFoldPiece = 1024;     // least observations per fold piece
inline constexpr std::uint64_t kMaxDofs = std::uint64_t(1) << 32;

namespace detail {
// Spare accumulators of the transpose's parallel fold, kept between calls
// (defined in src/domain.cpp).
struct FoldCache;
}  // namespace detail

template <observation::ObservationStore S>
class WeightedDesign {
 public:
  // NoObservations for an empty store, then the level scan, then
  // NumericOverflow "n_dofs {} exceeds 4294967296".
  static error::Result<WeightedDesign> create(S store);

  const S& store() const noexcept { return store_; }
  const std::vector<FactorMeta>& factors() const noexcept { return factors_; }
  std::uint64_t n_obs() const noexcept { return n_obs_; }
  std::uint64_t n_dofs() const noexcept { return n_dofs_; }
  std::uint64_t n_factors() const noexcept { return factors_.size(); }

  // The code of (obs, factor), checked against the factor's n_levels (a code
  // the store's owner changed after create() is an internal failure).
  std::uint32_t level(std::uint64_t obs, std::uint64_t factor) const;
  double weight(std::uint64_t obs) const { return store_.weight(obs); }

  // One optional contiguous column per factor (the store's factor_column).
  std::vector<std::optional<std::span<const std::uint32_t>>> factor_columns() const;

  // y[i] += sum over factors of x[DOF of i's level]; x needs n_dofs entries,
  // y n_obs. Bit-identical at any thread count.
  void gather_add(std::span<const double> x, std::span<double> y) const;
  // y[0..n_obs) = D x: the bits of clearing y and then gather_add, in one
  // pass over y.
  void gather_assign(std::span<const double> x, std::span<double> y) const;
  // out = D'W r (D' r without weights). Clears all of out first; r needs
  // n_obs entries, out at least n_dofs. Up to the pool's serial limit of
  // observations sequential (deterministic); above it factors of at least
  // kAtomicLevels levels add by relaxed CAS straight into out and the others
  // share one parallel fold, so sums are reproducible only up to rounding.
  void rmatvec_wdt(std::span<const double> r, std::span<double> out) const;
  // out = D' r, weights ignored.
  void rmatvec_dt(std::span<const double> r, std::span<double> out) const;

 private:
  template <bool kFromZero>
  void gather(std::span<const double> x, std::span<double> y) const;

  WeightedDesign(S store, std::vector<FactorMeta> factors, std::uint64_t n_obs, std::uint64_t n_dofs,
                 std::shared_ptr<detail::FoldCache> cache)
      : store_(std::move(store)),
        factors_(std::move(factors)),
        n_obs_(n_obs),
        n_dofs_(n_dofs),
        fold_cache_(std::move(cache)) {}

  S store_;
  std::vector<FactorMeta> factors_;
  std::uint64_t n_obs_ = 0;
  std::uint64_t n_dofs_ = 0;
  // Shared by copies of the design; only a cache, so any thread may use it.
  std::shared_ptr<detail::FoldCache> fold_cache_;
};

namespace detail {

// f(i, code) for i in [b, e) of one factor's column. Codes of a store whose
// owner may write to it are loaded once and compared with `bound`.
// Reports a code that is not below its factor's level count (an internal failure).
[[noreturn]] void code_out_of_range(std::uint32_t code, std::uint64_t obs, std::uint64_t bound);

// Reads one code of a store whose owner may write to it once, then checks it.
template <observation::ObservationStore S>
inline std::uint32_t checked_code(const std::uint32_t* p, std::uint64_t obs, std::uint64_t bound) {
  const std::uint32_t c = S::read_code(p);
  if (c >= bound) code_out_of_range(c, obs, bound);
  return c;
}

template <observation::ObservationStore S, class F>
inline void for_codes(observation::StridedColumn col, std::uint64_t b, std::uint64_t e, std::uint64_t bound, F&& f) {
  const std::uint32_t* p = col.data;
  if constexpr (S::kFixedCodes) {
    (void)bound;
    if (col.step == 1) {
      for (std::uint64_t i = b; i < e; ++i) f(i, p[i]);
    } else {
      for (std::uint64_t i = b; i < e; ++i) f(i, p[static_cast<std::int64_t>(i) * col.step]);
    }
  } else {
    for (std::uint64_t i = b; i < e; ++i) {
      f(i, checked_code<S>(p + static_cast<std::int64_t>(i) * col.step, i, bound));
    }
  }
}

}  // namespace detail

// out[level(i, factor)] += value(i) for every observation; out has the
// factor's n_levels entries. Strategy: sequential up to the pool's serial
// limit of observations; above it a relaxed CAS scatter for factors of at
// least kAtomicLevels levels, else a parallel fold into per-piece level
// vectors (pieces of at least max(n_obs / T, kMinFoldPiece) observations).
// `column` is the factor's contiguous codes when the store has them.
template <observation::ObservationStore S, class Value>
void scatter_add_single_factor(const S& store, std::uint64_t factor,
                               std::optional<std::span<const std::uint32_t>> column, std::span<double> out,
                               Value&& value) {
  const std::uint64_t n = store.n_obs();
  const std::uint64_t n_levels = out.size();
  observation::StridedColumn col = store.strided_column(factor);
  if (column) {
    platform::check_size("scatter_add_single_factor: column", column->size(), n);
    col = observation::StridedColumn{column->data(), 1};
  }
  if (n == 0) return;
  if constexpr (S::kFixedCodes) {
    platform::check_min_size("scatter_add_single_factor: out", n_levels, std::uint64_t{store.max_code(factor)} + 1);
  }
  double* o = out.data();
  if (n <= platform::pool::kSerialLimit) {
    detail::for_codes<S>(col, 0, n, n_levels, [&](std::uint64_t i, std::uint32_t c) { o[c] += value(i); });
    return;
  }
  if (n_levels >= kAtomicLevels) {
    platform::pool::for_ranges(n, 1, [&](std::size_t b, std::size_t e) {
      detail::for_codes<S>(col, b, e, n_levels,
                           [&](std::uint64_t i, std::uint32_t c) { platform::atomic::add_f64(o[c], value(i)); });
    });
    return;
  }
  const std::uint64_t t = std::max<std::uint64_t>(platform::pool::num_threads(), 1);
  const std::uint64_t min_piece = std::max<std::uint64_t>(n / t, kMinFoldPiece);
  std::vector<double> sum = platform::pool::reduce<std::vector<double>>(
      n, min_piece, std::vector<double>{},
      [&](std::size_t b, std::size_t e, std::vector<double> acc) {
        if (acc.empty()) acc.assign(n_levels, 0.0);
        double* a = acc.data();
        detail::for_codes<S>(col, b, e, n_levels, [&](std::uint64_t i, std::uint32_t c) { a[c] += value(i); });
        return acc;
      },
      [](std::vector<double> a, std::vector<double> b) {
        if (a.empty()) return b;
        if (b.empty()) return a;
        for (std::size_t k = 0; k < a.size(); ++k) a[k] = a[k] + b[k];
        return a;
      });
  if (sum.empty()) return;
  for (std::uint64_t k = 0; k < n_levels; ++k) o[k] = o[k] + sum[k];
}

// x -> D'W (D x) without forming the Gramian. Holds a reference to the
// design (which must outlive it) and a scratch of n_obs entries behind a
// mutex, so applications of one operator run one after another.
// The scratch starts as calloc zeros: made for every Krylov call, it is
// faulted in by the parallel pieces of the first gather, not cleared by the
// calling thread.
template <observation::ObservationStore S>
class ImplicitGramianOperator {
 public:
  explicit ImplicitGramianOperator(const WeightedDesign<S>& design);

  std::uint64_t nrows() const noexcept { return design_->n_dofs(); }
  // y = D'W D x; x and y have n_dofs entries. A poisoned scratch lock is an
  // internal failure.
  void apply(std::span<const double> x, std::span<double> y) const;
  // The same; never fails.
  std::expected<void, kelmora::error::ApplyError> try_apply(std::span<const double> x, std::span<double> y) const {
    apply(x, y);
    return {};
  }

 private:
  const WeightedDesign<S>* design_;
  mutable platform::Mutex<platform::memory::ZeroedArray<double>> scratch_;
};

extern template class WeightedDesign<observation::FactorMajorStore>;
extern template class WeightedDesign<observation::ArrayStore>;
extern template class ImplicitGramianOperator<observation::FactorMajorStore>;
extern template class ImplicitGramianOperator<observation::ArrayStore>;

}  // namespace tesmar::domain
