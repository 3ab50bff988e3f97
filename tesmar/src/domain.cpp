#include "tesmar/domain.hpp"

#include "kelmora/lib.hpp"

namespace tesmar::domain {

namespace detail {

void code_out_of_range(std::uint32_t code, std::uint64_t obs, std::uint64_t bound) {
  platform::internal_failure("observation code " + std::to_string(code) + " at observation " + std::to_string(obs) +
                             " is not below its factor's " + std::to_string(bound) + " levels");
}
// Fold accumulators handed back after a call, so that the next call zeroes
// memory it already owns instead of faulting fresh pages in on every thread
// (which serialises the threads on the address space on some systems). The
// lock is held only to take or return one buffer; a poisoned lock just
// means no reuse.
struct FoldCache {
  platform::Mutex<std::vector<std::vector<double>>> spare;

  std::vector<double> take(std::size_t n) {
    std::vector<double> v;
    if (auto g = spare.lock(); g && !(*g)->empty()) {
      v = std::move((*g)->back());
      (*g)->pop_back();
    }
    v.assign(n, 0.0);
    return v;
  }

  void give(std::vector<double> v) {
    const std::size_t keep = 2 * platform::pool::num_threads() + 2;
    if (v.capacity() == 0) return;
    if (auto g = spare.lock(); g && (*g)->size() < keep) (*g)->push_back(std::move(v));
  }
};
}  // namespace detail

namespace {

using error::TesmarError;
using observation::ArrayStore;
using observation::FactorMajorStore;

// Largest code of one factor: the store's proven one, else a scan.
template <class S>
std::uint32_t scan_max(const S& store, std::uint64_t factor) {
  if constexpr (S::kFixedCodes) {
    return store.max_code(factor);
  } else {
    return observation::max_code_of<S>(store.strided_column(factor), store.n_obs());
  }
}

// Up to this many factors are added in one pass over a range of y.
constexpr std::size_t kGatherGroup = 4;

// One factor of a gather group: its codes, x shifted to its offset, and its
// level count (the bound a store whose owner may write is checked against).
struct GatherLane {
  const std::uint32_t* codes;
  std::int64_t step;
  const double* x;
  std::uint64_t n_levels;
};

// y[i] = (((y[i] + x0[c0]) + x1[c1]) + ...) for i in [b, e): the terms of the
// G factors of the group in factor order, so any grouping and any piece cut
// gives the same bits as one factor after another. With kFromZero the sum
// starts from 0.0 instead of y[i]: the bits of clearing y first, without the
// pass that clears it.
template <class S, std::size_t G, bool kFromZero>
void gather_lanes(const GatherLane* lanes, std::uint64_t b, std::uint64_t e, double* y) {
  const std::uint32_t* p[G];
  for (std::size_t k = 0; k < G; ++k) p[k] = lanes[k].codes + static_cast<std::int64_t>(b) * lanes[k].step;
  for (std::uint64_t i = b; i < e; ++i) {
    double acc = kFromZero ? 0.0 : y[i];
    for (std::size_t k = 0; k < G; ++k) {
      std::uint32_t c;
      if constexpr (S::kFixedCodes) {
        c = *p[k];
      } else {
        c = detail::checked_code<S>(p[k], i, lanes[k].n_levels);
      }
      acc = acc + lanes[k].x[c];
      p[k] += lanes[k].step;
    }
    y[i] = acc;
  }
}

template <class S, bool kFromZero>
void gather_group(const GatherLane* lanes, std::size_t g, std::uint64_t b, std::uint64_t e, double* y) {
  switch (g) {
    case 1: gather_lanes<S, 1, kFromZero>(lanes, b, e, y); break;
    case 2: gather_lanes<S, 2, kFromZero>(lanes, b, e, y); break;
    case 3: gather_lanes<S, 3, kFromZero>(lanes, b, e, y); break;
    default: gather_lanes<S, 4, kFromZero>(lanes, b, e, y); break;
  }
}

// Every factor over y[b..e), in groups of up to kGatherGroup factors whose
// lanes live on the stack (nothing is allocated). With kFromZero y[b..e) is
// overwritten with D x as if it had been cleared first (factors present).
template <class S, bool kFromZero = false>
void gather_range(const S& store, const std::vector<FactorMeta>& factors, const double* x, std::uint64_t b,
                  std::uint64_t e, double* y) {
  for (std::size_t f0 = 0; f0 < factors.size(); f0 += kGatherGroup) {
    const std::size_t g = std::min(kGatherGroup, factors.size() - f0);
    GatherLane lanes[kGatherGroup];
    for (std::size_t k = 0; k < g; ++k) {
      const observation::StridedColumn col = store.strided_column(f0 + k);
      lanes[k] = GatherLane{col.data, col.step, x + factors[f0 + k].offset, factors[f0 + k].n_levels};
    }
    if (kFromZero && f0 == 0) {
      gather_group<S, true>(lanes, g, b, e, y);
    } else {
      gather_group<S, false>(lanes, g, b, e, y);
    }
  }
}

// One factor of a fused scatter: its codes, the accumulator of its levels
// and its level count.
struct ScatterLane {
  const std::uint32_t* codes;
  std::int64_t step;
  double* acc;
  std::uint64_t n_levels;
};

// acc_k[code_k(i)] += value(i) for the G factors of a group, i in [b, e).
template <class S, std::size_t G, class Value>
void scatter_lanes(const ScatterLane* lanes, std::uint64_t b, std::uint64_t e, const Value& value) {
  const std::uint32_t* p[G];
  for (std::size_t k = 0; k < G; ++k) p[k] = lanes[k].codes + static_cast<std::int64_t>(b) * lanes[k].step;
  for (std::uint64_t i = b; i < e; ++i) {
    const double v = value(i);
    for (std::size_t k = 0; k < G; ++k) {
      std::uint32_t c;
      if constexpr (S::kFixedCodes) {
        c = *p[k];
      } else {
        c = detail::checked_code<S>(p[k], i, lanes[k].n_levels);
      }
      lanes[k].acc[c] += v;
      p[k] += lanes[k].step;
    }
  }
}

// out = sum of value(i) per DOF, out cleared and long enough. Up to the
// pool's serial limit of observations: factor after factor, observations in
// order. Above it, factors of at least kAtomicLevels levels scatter one by
// one with CAS; the others share one parallel fold whose pieces (at least
// max(n / T, kMinFoldPiece) observations) accumulate every such factor at
// once, so r and the weights are read once for all of them.
template <class S, class Value>
void scatter_design(const S& store, const std::vector<FactorMeta>& factors, std::span<double> out,
                    detail::FoldCache& cache, const Value& value) {
  const std::uint64_t n = store.n_obs();
  std::vector<std::size_t> fold;
  for (std::size_t f = 0; f < factors.size(); ++f) {
    if (n <= platform::pool::kSerialLimit || factors[f].n_levels >= kAtomicLevels) {
      scatter_add_single_factor(store, f, store.factor_column(f), out.subspan(factors[f].offset, factors[f].n_levels),
                                value);
    } else {
      fold.push_back(f);
    }
  }
  if (fold.empty()) return;
  std::vector<std::uint64_t> acc_off(fold.size() + 1, 0);
  for (std::size_t k = 0; k < fold.size(); ++k) acc_off[k + 1] = acc_off[k] + factors[fold[k]].n_levels;
  const std::uint64_t total = acc_off.back();
  const std::uint64_t t = std::max<std::uint64_t>(platform::pool::num_threads(), 1);
  const std::uint64_t min_piece = std::max<std::uint64_t>(n / t, kMinFoldPiece);
  std::vector<double> sum = platform::pool::reduce<std::vector<double>>(
      n, min_piece, std::vector<double>{},
      [&](std::size_t b, std::size_t e, std::vector<double> acc) {
        if (acc.empty()) acc = cache.take(total);
        for (std::size_t k0 = 0; k0 < fold.size(); k0 += kGatherGroup) {
          const std::size_t g = std::min(kGatherGroup, fold.size() - k0);
          ScatterLane lanes[kGatherGroup];
          for (std::size_t k = 0; k < g; ++k) {
            const observation::StridedColumn col = store.strided_column(fold[k0 + k]);
            lanes[k] = ScatterLane{col.data, col.step, acc.data() + acc_off[k0 + k], factors[fold[k0 + k]].n_levels};
          }
          switch (g) {
            case 1: scatter_lanes<S, 1>(lanes, b, e, value); break;
            case 2: scatter_lanes<S, 2>(lanes, b, e, value); break;
            case 3: scatter_lanes<S, 3>(lanes, b, e, value); break;
            default: scatter_lanes<S, 4>(lanes, b, e, value); break;
          }
        }
        return acc;
      },
      [&](std::vector<double> a, std::vector<double> b) {
        if (a.empty()) return b;
        if (b.empty()) return a;
        for (std::size_t k = 0; k < a.size(); ++k) a[k] = a[k] + b[k];
        cache.give(std::move(b));
        return a;
      });
  if (sum.empty()) return;
  for (std::size_t k = 0; k < fold.size(); ++k) {
    double* o = out.data() + factors[fold[k]].offset;
    const double* sp = sum.data() + acc_off[k];
    for (std::uint64_t l = 0; l < factors[fold[k]].n_levels; ++l) o[l] = o[l] + sp[l];
  }
  cache.give(std::move(sum));
}

}  // namespace

template <observation::ObservationStore S>
error::Result<WeightedDesign<S>> WeightedDesign<S>::create(S store) {
  const std::uint64_t n_obs = store.n_obs();
  if (n_obs == 0) return std::unexpected(TesmarError(TesmarError::NoObservations{}));
  std::vector<FactorMeta> factors;
  factors.reserve(store.n_factors());
  std::uint64_t total = 0;
  for (std::uint64_t f = 0; f < store.n_factors(); ++f) {
    const std::uint64_t n_levels = std::uint64_t(scan_max(store, f)) + 1;
    factors.push_back(FactorMeta{n_levels, total});
    // Saturates; anything above 2^32 is refused below.
    total = total > kMaxDofs ? total : total + n_levels;
  }
  if (total > kMaxDofs) {
    return std::unexpected(
        TesmarError(TesmarError::NumericOverflow{"n_dofs " + std::to_string(total) + " exceeds 4294967296"}));
  }
  return WeightedDesign(std::move(store), std::move(factors), n_obs, total, std::make_shared<detail::FoldCache>());
}

template <observation::ObservationStore S>
std::uint32_t WeightedDesign<S>::level(std::uint64_t obs, std::uint64_t factor) const {
  const std::uint32_t c = store_.level(obs, factor);
  if (c >= factors_[factor].n_levels) detail::code_out_of_range(c, obs, factors_[factor].n_levels);
  return c;
}

template <observation::ObservationStore S>
std::vector<std::optional<std::span<const std::uint32_t>>> WeightedDesign<S>::factor_columns() const {
  std::vector<std::optional<std::span<const std::uint32_t>>> out;
  out.reserve(factors_.size());
  for (std::uint64_t f = 0; f < factors_.size(); ++f) out.push_back(store_.factor_column(f));
  return out;
}

template <observation::ObservationStore S>
template <bool kFromZero>
void WeightedDesign<S>::gather(std::span<const double> x, std::span<double> y) const {
  platform::check_min_size("gather: x", x.size(), n_dofs_);
  platform::check_min_size("gather: y", y.size(), n_obs_);
  if (factors_.empty()) {
    if constexpr (kFromZero) std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n_obs_), 0.0);
    return;
  }
  if (n_obs_ <= platform::pool::kSerialLimit) {
    gather_range<S, kFromZero>(store_, factors_, x.data(), 0, n_obs_, y.data());
    return;
  }
  platform::pool::for_each_piece(n_obs_, platform::pool::kPieceLength, [&](std::size_t, std::size_t b, std::size_t e) {
    gather_range<S, kFromZero>(store_, factors_, x.data(), b, e, y.data());
  });
}

template <observation::ObservationStore S>
void WeightedDesign<S>::gather_add(std::span<const double> x, std::span<double> y) const {
  gather<false>(x, y);
}

template <observation::ObservationStore S>
void WeightedDesign<S>::gather_assign(std::span<const double> x, std::span<double> y) const {
  gather<true>(x, y);
}

template <observation::ObservationStore S>
void WeightedDesign<S>::rmatvec_dt(std::span<const double> r, std::span<double> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  platform::check_min_size("rmatvec: r", r.size(), n_obs_);
  platform::check_min_size("rmatvec: out", out.size(), n_dofs_);
  const double* rp = r.data();
  scatter_design(store_, factors_, out, *fold_cache_, [rp](std::uint64_t i) { return rp[i]; });
}

template <observation::ObservationStore S>
void WeightedDesign<S>::rmatvec_wdt(std::span<const double> r, std::span<double> out) const {
  const auto w = store_.weights();
  if (!w) {
    rmatvec_dt(r, out);
    return;
  }
  std::fill(out.begin(), out.end(), 0.0);
  platform::check_min_size("rmatvec: r", r.size(), n_obs_);
  platform::check_min_size("rmatvec: out", out.size(), n_dofs_);
  platform::check_size("rmatvec: weights", w->size(), n_obs_);
  const double* rp = r.data();
  const double* wp = w->data();
  scatter_design(store_, factors_, out, *fold_cache_, [rp, wp](std::uint64_t i) { return wp[i] * rp[i]; });
}

template <observation::ObservationStore S>
ImplicitGramianOperator<S>::ImplicitGramianOperator(const WeightedDesign<S>& design)
    : design_(&design), scratch_(platform::memory::ZeroedArray<double>(design.n_obs())) {}

template <observation::ObservationStore S>
void ImplicitGramianOperator<S>::apply(std::span<const double> x, std::span<double> y) const {
  auto guard = scratch_.lock();
  if (!guard) platform::internal_failure("ImplicitGramianOperator: scratch lock poisoned");
  platform::memory::ZeroedArray<double>& s = **guard;
  // Clearing the scratch and adding D x into it, in one parallel pass.
  design_->gather_assign(x, s);
  design_->rmatvec_wdt(s, y);
}

template class WeightedDesign<FactorMajorStore>;
template class WeightedDesign<ArrayStore>;
template class ImplicitGramianOperator<FactorMajorStore>;
template class ImplicitGramianOperator<ArrayStore>;

static_assert(kelmora::Operator<ImplicitGramianOperator<FactorMajorStore>>);
static_assert(kelmora::FallibleOperator<ImplicitGramianOperator<ArrayStore>>);

}  // namespace tesmar::domain
