/*
 * Builds and applies a Schwarz preconditioner whose per-subdomain entries solve with
 * BlockElimSolver. The additive form holds an executor plus work statistics, from which a
 * reduction strategy is picked at each apply. The multiplicative form holds the entries and a
 * Gramian residual updater. build_from_domains builds entries from subdomain pairs and reports bad
 * indices as errors. The *_from_parts constructors return nothing when their checks on decoded
 * parts fail. The accessors and apply dispatch on which of the two forms is held.
 */
#include "tesmar/operator/preconditioner.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "platform/checked.hpp"
#include "platform/pool.hpp"

namespace tesmar::operator_::preconditioner {

using error::TesmarError;

namespace {

// The first global index >= n_dofs, entry by entry and position by
// position, as a build error.
std::optional<TesmarError> first_index_out_of_range(std::span<const Entry> entries, std::uint64_t n_dofs) {
  // Reports only the first out-of-range index, giving its entry k and position p. Entries whose
  // indices all pass the quick test are skipped without a scan.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& core = entries[k].core();
    if (core.indices_below(n_dofs)) continue;
    const auto idx = core.indices();
    for (std::size_t p = 0; p < idx.size(); ++p) {
      if (idx[p] >= n_dofs) {
        return TesmarError(TesmarError::PreconditionerBuild{kelmora::error::BuildError{
            kelmora::error::BuildError::GlobalIndexOutOfBounds{k, p, n_dofs, idx[p]}}});
      }
    }
  }
  return std::nullopt;
}

FePreconditioner::Additive make_additive(EntryList entries, std::uint64_t n, std::uint64_t max_scratch,
                                         ReductionStrategy reduction) {
  // The statistics are taken before the entries are moved into the shared list.
  const AdditiveStats s = AdditiveStats::of(entries, n);
  auto shared = std::make_shared<const EntryList>(std::move(entries));
  return FePreconditioner::Additive{AdditiveExecutor(std::move(shared), n, max_scratch), s, reduction};
}

}  // namespace

std::uint64_t inner_parallel_work(const Entry& entry) noexcept {
  const auto& ab = entry.solver().cross()->ab();
  // Subdomains whose ab block has no dimension above kInnerWorkLevels count as zero inner work.
  // Otherwise the work is n_local + 2 * nnz(ab), saturating.
  if (std::max(ab.nrows(), ab.ncols()) <= kInnerWorkLevels) return 0;
  return platform::saturating_add(entry.solver().n_local(), platform::saturating_mul(2, ab.nnz()));
}

AdditiveStats AdditiveStats::of(std::span<const Entry> entries, std::uint64_t n) noexcept {
  AdditiveStats s;
  s.n_subdomains = entries.size();
  s.n = n;
  for (const auto& e : entries) {
    const std::uint64_t w = inner_parallel_work(e);
    s.total_inner_parallel_work = platform::saturating_add(s.total_inner_parallel_work, w);
    s.max_inner_parallel_work = std::max(s.max_inner_parallel_work, w);
    s.total_scatter_dofs = platform::saturating_add(s.total_scatter_dofs, e.core().index_count());
  }
  return s;
}

ResolvedStrategy resolve_strategy(const AdditiveStats& s, ReductionStrategy reduction,
                                  std::uint64_t threads) noexcept {
  // A thread count of zero is treated as one.
  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  const double tf = static_cast<double>(t);
  ResolvedStrategy r;
  // Inner parallelism is chosen only when the largest subdomain reaches kInnerWorkMin and the
  // outer capacity stays below kOuterCapacityShare of the threads.
  r.inner_parallel = s.max_inner_parallel_work >= kInnerWorkMin && s.outer_parallel_capacity() < kOuterCapacityShare * tf;
  switch (reduction) {
    case ReductionStrategy::AtomicScatter:
      r.reduction = Reduction::AtomicScatter;
      break;
    case ReductionStrategy::ParallelReduction:
      r.reduction = Reduction::ParallelReduction;
      break;
    case ReductionStrategy::Auto: {
      // For example, 4 threads, 10 subdomains, n = 1000 and 8000 scatter dofs give cap 4, work
      // 4000 and x = 0.5. A small x or a high overlap then selects the parallel reduction.
      const std::uint64_t cap = std::max<std::uint64_t>(std::min(s.n_subdomains, t), 1);
      const std::uint64_t work = platform::saturating_mul(cap, s.n);
      const double x = static_cast<double>(work) / static_cast<double>(std::max<std::uint64_t>(s.total_scatter_dofs, 1));
      const double overlap = s.scatter_overlap();
      r.reduction = overlap >= kReductionOverlap || x <= kReductionFill || (r.inner_parallel && x <= kReductionFillInner)
                        ? Reduction::ParallelReduction
                        : Reduction::AtomicScatter;
      break;
    }
  }
  return r;
}

std::uint64_t current_threads() noexcept { return std::max<std::uint64_t>(platform::pool::num_threads(), 1); }

std::optional<FePreconditioner> FePreconditioner::additive_from_parts(EntryList entries, std::uint64_t n,
                                                                      std::uint64_t max_scratch,
                                                                      ReductionStrategy reduction) {
  // Entries failing the decoded check give nothing, not a failure.
  if (!kelmora::schwarz::additive::executor::check_decoded<BlockElimSolver>(entries, n, max_scratch)) {
    return std::nullopt;
  }
  return FePreconditioner(make_additive(std::move(entries), n, max_scratch, reduction));
}

std::optional<FePreconditioner> FePreconditioner::multiplicative_from_parts(
    EntryList entries, std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> matrix, std::uint64_t n,
    bool symmetric) {
  // A missing matrix, or entries that fail the check against its row count, give nothing.
  if (!matrix || !kelmora::schwarz::multiplicative::check_decoded<BlockElimSolver>(entries, n, matrix->nrows())) {
    return std::nullopt;
  }
  return FePreconditioner(Multiplicative(std::move(entries), residual_update::GramianResidualUpdater(std::move(matrix)),
                                         n, symmetric));
}

FePreconditioner FePreconditioner::clone() const {
  if (const auto* a = additive()) return FePreconditioner(Additive(*a));
  return FePreconditioner(std::get<Multiplicative>(kind_).clone());
}

std::uint64_t FePreconditioner::nrows() const noexcept {
  if (const auto* a = additive()) return a->executor.n();
  return std::get<Multiplicative>(kind_).n();
}

std::span<const Entry> FePreconditioner::entries() const noexcept {
  if (const auto* a = additive()) return *a->executor.entries();
  return std::get<Multiplicative>(kind_).entries();
}

std::vector<std::uint64_t> FePreconditioner::subdomain_inner_parallel_work() const {
  const auto list = entries();
  std::vector<std::uint64_t> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(inner_parallel_work(e));
  return out;
}

std::expected<void, kelmora::error::ApplyError> FePreconditioner::try_apply(std::span<const double> x,
                                                                            std::span<double> y) const {
  if (const auto* m = multiplicative()) return m->try_apply(x, y);
  const Additive& a = std::get<Additive>(kind_);
  // The strategy is resolved again at each apply from the current pool size, so a pool resized
  // between applies is taken into account.
  const ResolvedStrategy r = resolve_strategy(a.stats, a.reduction, current_threads());
  return a.executor.try_apply(r, x, y);
}

void FePreconditioner::apply(std::span<const double> x, std::span<double> y) const {
  if (try_apply(x, y)) return;
  // On failure every entry of y becomes a quiet NaN, so stale values do not pass as a result.
  std::fill(y.begin(), y.end(), std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}));
}

error::Result<FePreconditioner> build_from_domains(std::vector<domain::factor_pairs::SubdomainCouple> pairs,
                                                   std::uint64_t n_dofs, std::optional<gramian::Gramian> gramian,
                                                   const solver::PreconditionerConfig& config) {
  if (config.is_additive()) {
    const auto& add = std::get<solver::PreconditionerConfig::Additive>(config.kind);
    auto entries = schwarz::build_entries_from_pairs(std::move(pairs), add.local_solver);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Indices are checked before the scratch size is taken from the entries.
    if (auto e = first_index_out_of_range(*entries, n_dofs)) return std::unexpected(std::move(*e));
    const std::uint64_t max_scratch = kelmora::local_solve::max_scratch_size<BlockElimSolver>(*entries);
    return FePreconditioner(make_additive(std::move(*entries), n_dofs, max_scratch, add.reduction));
  }
  if (!gramian) {
    // Swapping with an empty vector frees the pairs' storage before the error returns.
    std::vector<domain::factor_pairs::SubdomainCouple>().swap(pairs);
    return std::unexpected(
        TesmarError(TesmarError::LocalSolverBuild{"multiplicative preconditioner requires an explicit Gramian"}));
  }
  auto entries = schwarz::build_entries_from_pairs(std::move(pairs), config.local_solver());
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto matrix = gramian->shared();
  // After the reset, the shared pointer taken just above is the only hold this function keeps on
  // the matrix.
  gramian.reset();
  if (auto e = first_index_out_of_range(*entries, n_dofs)) return std::unexpected(std::move(*e));
  platform::check_size("preconditioner: Gramian rows", matrix->nrows(), n_dofs);
  // The multiplicative form built here is always non-symmetric.
  return FePreconditioner(MultiplicativeSchwarz(std::move(*entries),
                                         residual_update::GramianResidualUpdater(std::move(matrix)), n_dofs, false));
}

}  // namespace tesmar::operator_::preconditioner
