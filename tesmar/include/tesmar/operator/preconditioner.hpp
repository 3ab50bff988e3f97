#pragma once
// The preconditioner of the normal equations: additive Schwarz over all
// subdomain entries (the kelmora executor) or one multiplicative sweep over
// them with residual updates on the assembled Gramian.
//
// The additive variant keeps work statistics of its entries and picks, at
// every application, the reduction strategy and whether local solves may
// fork nested loops (resolve_strategy, a pure function also used by the
// diagnostics).
//
// Copies: clone() of an additive preconditioner shares the entry list and the
// buffer pool; of a multiplicative one it duplicates the entries (sharing
// their cross tables) and the Gramian reference, with fresh sweep buffers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/schwarz/additive/executor.hpp"
#include "kelmora/schwarz/multiplicative.hpp"
#include "kelmora/sparse_matrix.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/error.hpp"
#include "tesmar/operator/gramian.hpp"
#include "tesmar/operator/local_solver.hpp"
#include "tesmar/operator/residual_update.hpp"
#include "tesmar/operator/schwarz_entries.hpp"
#include "tesmar/settings.hpp"

namespace tesmar::operator_::preconditioner {

using local_solver::BlockElimSolver;
using solver::ReductionStrategy;
using Entry = schwarz::BlockEntry;
using EntryList = std::vector<Entry>;
using AdditiveExecutor = kelmora::schwarz::additive::executor::AdditiveExecutor<BlockElimSolver>;
using MultiplicativeSchwarz =
    kelmora::schwarz::multiplicative::MultiplicativeSchwarzPreconditioner<BlockElimSolver,
                                                                          residual_update::GramianResidualUpdater>;

// A first block with more rows or columns than this counts as inner work:
// the local solve's loops over its larger block then run in pieces.
inline constexpr std::uint64_t kInnerWorkLevels = platform::pool::kSerialLimit;
// Nested loops need an entry of at least this much work ...
inline constexpr std::uint64_t kInnerWorkMin = 200000;
// ... and an outer capacity (total / max work) below this share of T.
inline constexpr double kOuterCapacityShare = 0.75;
// Auto takes ParallelReduction when the subdomains scatter at least this
// many values per unknown ...
inline constexpr double kReductionOverlap = 4.0;
// ... or when the accumulators (cap vectors of n) hold at most this many
// times the values scattered ...
inline constexpr double kReductionFill = 1.1;
// ... or at most this many times with nested loops on.
inline constexpr double kReductionFillInner = 6.0;

// n_local + 2 * nnz(ab) when the first block of the entry's table has more
// than kInnerWorkLevels rows or columns, else 0.
std::uint64_t inner_parallel_work(const Entry& entry) noexcept;

// The additive statistics and sizes the strategy rule reads.
struct AdditiveStats {
  std::uint64_t n_subdomains = 0;
  std::uint64_t n = 0;
  std::uint64_t total_inner_parallel_work = 0;  // saturating sum
  std::uint64_t max_inner_parallel_work = 0;
  std::uint64_t total_scatter_dofs = 0;  // saturating sum of index counts

  // The statistics of a list of entries for global size n.
  static AdditiveStats of(std::span<const Entry> entries, std::uint64_t n) noexcept;

  // total / max inner work (0 without inner work).
  double outer_parallel_capacity() const noexcept {
    return max_inner_parallel_work != 0
               ? static_cast<double>(total_inner_parallel_work) / static_cast<double>(max_inner_parallel_work)
               : 0.0;
  }
  // Values scattered per unknown: total_scatter_dofs / max(n, 1).
  double scatter_overlap() const noexcept {
    return static_cast<double>(total_scatter_dofs) / static_cast<double>(n != 0 ? n : 1);
  }
};

using kelmora::schwarz::additive::executor::Reduction;

// What the executor runs, with the configured strategy's name of it.
struct ResolvedStrategy : kelmora::schwarz::additive::executor::ApplyStrategy {
  bool parallel_reduction() const noexcept { return reduction == Reduction::ParallelReduction; }
  // ParallelReduction or AtomicScatter, never Auto.
  ReductionStrategy strategy() const noexcept {
    return parallel_reduction() ? ReductionStrategy::ParallelReduction : ReductionStrategy::AtomicScatter;
  }
};

// The rule, for T = `threads` pool threads (raised to 1):
//   inner = max >= kInnerWorkMin and capacity < kOuterCapacityShare * T;
//   AtomicScatter / ParallelReduction as configured; Auto gives
//   ParallelReduction iff overlap >= kReductionOverlap or x <= kReductionFill
//   or (inner and x <= kReductionFillInner), with
//   cap = max(min(n_subdomains, T), 1), x = sat(cap * n) / max(S, 1),
//   S = total_scatter_dofs, capacity and overlap as AdditiveStats gives them.
ResolvedStrategy resolve_strategy(const AdditiveStats& stats, ReductionStrategy reduction,
                                  std::uint64_t threads) noexcept;

// The pool's thread count (at least 1), as read by every application.
std::uint64_t current_threads() noexcept;

class FePreconditioner {
 public:
  struct Additive {
    AdditiveExecutor executor;
    AdditiveStats stats;
    ReductionStrategy reduction = ReductionStrategy::Auto;
  };
  using Multiplicative = MultiplicativeSchwarz;

  explicit FePreconditioner(Additive a) : kind_(std::move(a)) {}
  explicit FePreconditioner(Multiplicative m) : kind_(std::move(m)) {}
  FePreconditioner(FePreconditioner&&) noexcept = default;
  FePreconditioner& operator=(FePreconditioner&&) noexcept = default;

  // Rebuilding from stored parts (a decoded record). Additive: statistics
  // recomputed, max_scratch taken as given. Multiplicative: a new residual
  // updater over `matrix`, buffers sized by the entries. Nothing when the
  // parts fail the one check that lets applications run unchecked: every
  // index below n, and max_scratch equal to the entries' largest scratch
  // size (additive) or the matrix n by n (multiplicative; its columns are
  // below its rows by construction).
  static std::optional<FePreconditioner> additive_from_parts(EntryList entries, std::uint64_t n,
                                                             std::uint64_t max_scratch,
                                                             ReductionStrategy reduction = ReductionStrategy::Auto);
  static std::optional<FePreconditioner> multiplicative_from_parts(
      EntryList entries, std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> matrix, std::uint64_t n,
      bool symmetric);

  // The copy described at the top (a poisoned updater lock of a
  // multiplicative one is an internal failure).
  FePreconditioner clone() const;

  bool is_additive() const noexcept { return std::holds_alternative<Additive>(kind_); }
  const Additive* additive() const noexcept { return std::get_if<Additive>(&kind_); }
  const Multiplicative* multiplicative() const noexcept { return std::get_if<Multiplicative>(&kind_); }

  // The global size n (the executor's or the sweep's).
  std::uint64_t nrows() const noexcept;
  std::uint64_t n() const noexcept { return nrows(); }
  std::span<const Entry> entries() const noexcept;
  std::uint64_t n_subdomains() const noexcept { return entries().size(); }
  // inner_parallel_work of every entry, in entry order.
  std::vector<std::uint64_t> subdomain_inner_parallel_work() const;

  // y = M^-1 x, x and y of n entries. The additive variant resolves its
  // strategy with the pool's thread count of this moment.
  std::expected<void, kelmora::error::ApplyError> try_apply(std::span<const double> x, std::span<double> y) const;
  // The same; on failure all of y is the quiet NaN 0x7FF8000000000000.
  void apply(std::span<const double> x, std::span<double> y) const;

 private:
  std::variant<Additive, Multiplicative> kind_;
};

// The preconditioner over the couples (in subdomain order) for n_dofs
// unknowns. Order of failures: a multiplicative configuration without a
// Gramian (LocalSolverBuild "multiplicative preconditioner requires an
// explicit Gramian", before any entry is built); the entry build; the first
// global index >= n_dofs (PreconditionerBuild, GlobalIndexOutOfBounds).
// A multiplicative preconditioner shares `gramian`'s matrix and sweeps
// forward only.
error::Result<FePreconditioner> build_from_domains(std::vector<domain::factor_pairs::SubdomainCouple> pairs,
                                                   std::uint64_t n_dofs, std::optional<gramian::Gramian> gramian,
                                                   const solver::PreconditionerConfig& config);

}  // namespace tesmar::operator_::preconditioner
