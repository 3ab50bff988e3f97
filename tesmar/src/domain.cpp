#include "tesmar/domain.hpp"

#include "kelmora/lib.hpp"

namespace tesmar::domain {
namespace {

using error::TesmarError;
using observation::ArrayStore;
using observation::FactorMajorStore;

// Largest code of one factor.
template <class S>
std::uint32_t scan_max(const S& store, std::uint64_t factor) {
  if constexpr (S::kFixedCodes) {
    return store.max_code(factor);
  } else {
    const observation::StridedColumn col = store.strided_column(factor);
    const auto fold = [&](std::size_t b, std::size_t e, std::uint32_t acc) {
      for (std::size_t i = b; i < e; ++i) {
        acc = std::max(acc, S::read_code(col.data + static_cast<std::int64_t>(i) * col.step));
      }
      return acc;
    };
    const std::uint64_t n = store.n_obs();
    if (n <= kSerialObs) return fold(0, n, 0);
    return platform::pool::reduce<std::uint32_t>(n, kGatherPiece, 0, fold,
                                                 [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); });
  }
}

// y[b..e) += x[offset + code] for one factor; x_off = x + offset.
template <class S>
inline void gather_factor(observation::StridedColumn col, std::uint64_t b, std::uint64_t e, std::uint64_t n_levels,
                          const double* x_off, double* y) {
  detail::for_codes<S>(col, b, e, n_levels, [&](std::uint64_t i, std::uint32_t c) { y[i] = y[i] + x_off[c]; });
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
  return WeightedDesign(std::move(store), std::move(factors), n_obs, total);
}

template <observation::ObservationStore S>
std::uint32_t WeightedDesign<S>::level(std::uint64_t obs, std::uint64_t factor) const {
  const std::uint32_t c = store_.level(obs, factor);
  if (c >= factors_[factor].n_levels) {
    platform::internal_failure("observation code " + std::to_string(c) + " at observation " + std::to_string(obs) +
                               " is not below its factor's " + std::to_string(factors_[factor].n_levels) + " levels");
  }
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
void WeightedDesign<S>::gather_add(std::span<const double> x, std::span<double> y) const {
  if (x.size() < n_dofs_ || y.size() < n_obs_) {
    platform::internal_failure("gather_add: x has " + std::to_string(x.size()) + " entries (need " +
                               std::to_string(n_dofs_) + "), y " + std::to_string(y.size()) + " (need " +
                               std::to_string(n_obs_) + ")");
  }
  const std::size_t nf = factors_.size();
  if (n_obs_ <= kSerialObs) {
    for (std::size_t f = 0; f < nf; ++f) {
      gather_factor<S>(store_.strided_column(f), 0, n_obs_, factors_[f].n_levels, x.data() + factors_[f].offset,
                       y.data());
    }
    return;
  }
  platform::pool::for_each_piece(n_obs_, kGatherPiece, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t f = 0; f < nf; ++f) {
      gather_factor<S>(store_.strided_column(f), b, e, factors_[f].n_levels, x.data() + factors_[f].offset,
                       y.data());
    }
  });
}

template <observation::ObservationStore S>
void WeightedDesign<S>::rmatvec_dt(std::span<const double> r, std::span<double> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  if (r.size() < n_obs_ || out.size() < n_dofs_) {
    platform::internal_failure("rmatvec: r has " + std::to_string(r.size()) + " entries (need " +
                               std::to_string(n_obs_) + "), out " + std::to_string(out.size()) + " (need " +
                               std::to_string(n_dofs_) + ")");
  }
  const double* rp = r.data();
  for (std::size_t f = 0; f < factors_.size(); ++f) {
    scatter_add_single_factor(store_, f, store_.factor_column(f), out.subspan(factors_[f].offset, factors_[f].n_levels),
                              [rp](std::uint64_t i) { return rp[i]; });
  }
}

template <observation::ObservationStore S>
void WeightedDesign<S>::rmatvec_wdt(std::span<const double> r, std::span<double> out) const {
  const auto w = store_.weights();
  if (!w) {
    rmatvec_dt(r, out);
    return;
  }
  std::fill(out.begin(), out.end(), 0.0);
  if (r.size() < n_obs_ || out.size() < n_dofs_ || w->size() != n_obs_) {
    platform::internal_failure("rmatvec: r has " + std::to_string(r.size()) + " entries (need " +
                               std::to_string(n_obs_) + "), out " + std::to_string(out.size()) + " (need " +
                               std::to_string(n_dofs_) + ")");
  }
  const double* rp = r.data();
  const double* wp = w->data();
  for (std::size_t f = 0; f < factors_.size(); ++f) {
    scatter_add_single_factor(store_, f, store_.factor_column(f), out.subspan(factors_[f].offset, factors_[f].n_levels),
                              [rp, wp](std::uint64_t i) { return wp[i] * rp[i]; });
  }
}

template <observation::ObservationStore S>
ImplicitGramianOperator<S>::ImplicitGramianOperator(const WeightedDesign<S>& design)
    : design_(&design), scratch_(std::vector<double>(design.n_obs(), 0.0)) {}

template <observation::ObservationStore S>
void ImplicitGramianOperator<S>::apply(std::span<const double> x, std::span<double> y) const {
  auto guard = scratch_.lock();
  if (!guard) platform::internal_failure("ImplicitGramianOperator: scratch lock poisoned");
  std::vector<double>& s = **guard;
  std::fill(s.begin(), s.end(), 0.0);
  design_->gather_add(x, s);
  design_->rmatvec_wdt(s, y);
}

template class WeightedDesign<FactorMajorStore>;
template class WeightedDesign<ArrayStore>;
template class ImplicitGramianOperator<FactorMajorStore>;
template class ImplicitGramianOperator<ArrayStore>;

static_assert(kelmora::Operator<ImplicitGramianOperator<FactorMajorStore>>);
static_assert(kelmora::FallibleOperator<ImplicitGramianOperator<ArrayStore>>);

}  // namespace tesmar::domain
