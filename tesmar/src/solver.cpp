/*
 * Turns a response y into the normal-equations solve D'W D x = D'W y over factor codes and returns
 * x with the residual y - D x as `demeaned`. `create` picks an assembled Gramian or a matrix-free
 * operator, and a Schwarz preconditioner, a diagonal inverse or none, from the factor count, the
 * operator representation and the config. `solve` runs one Krylov call, then refinement rounds on
 * the true residual, all sharing one GMRES workspace. `solve_batch` solves each column as its own
 * pool task and packs the results column by column into flat arrays.
 */
#include "tesmar/solver.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "kelmora/lib.hpp"
#include "kelmora/solve.hpp"
#include "kelmora/solve/cg.hpp"
#include "kelmora/solve/gmres.hpp"
#include "kelmora/vector.hpp"
#include "platform/checked.hpp"
#include "platform/clock.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace tesmar::solver {

using error::TesmarError;
using orchestrate::BatchSolveResult;
using orchestrate::SolveResult;
namespace fp = domain::factor_pairs;
namespace ct = operator_::gramian::cross_tab;

namespace {

using kelmora::vector::norm;

// work = y - D x; the subtraction follows the pool's serial limit and piece
// length.
template <class Design>
void residual_of(const Design& design, std::span<const double> x, std::span<const double> y, std::vector<double>& work) {
  // D x is written into work first, so the loop below turns each entry into y minus it in place;
  // work's size, not y's, sets n, and y must be at least that long.
  design.gather_assign(x, work);
  double* w = work.data();
  const double* yy = y.data();
  const std::size_t n = work.size();
  platform::check_min_size("residual: y", y.size(), n);
  const auto subtract = [=](std::size_t b, std::size_t e) {
    for (std::size_t o = b; o < e; ++o) w[o] = yy[o] - w[o];
  };
  // Up to kSerialLimit entries run in one call on the caller; longer vectors are cut into
  // kPieceLength pieces whose ranges do not overlap, so no two tasks write the same entry.
  if (n <= platform::pool::kSerialLimit) {
    subtract(0, n);
  } else {
    platform::pool::for_each_piece(n, platform::pool::kPieceLength,
                                   [&](std::size_t, std::size_t b, std::size_t e) { subtract(b, e); });
  }
}

// The weighted level counts D'W 1, the diagonal of a design's Gramian.
template <class Design>
std::vector<double> level_counts(const Design& design) {
  // Applying D'W to all ones sums each level's weights: a level seen in three observations
  // weighted 1, 2 and 1 gets 4.
  const std::vector<double> ones(design.n_obs(), 1.0);
  std::vector<double> out(design.n_dofs(), 0.0);
  design.rmatvec_wdt(ones, out);
  return out;
}

using Outcome = error::Result<kelmora::solve::KrylovOutcome>;

// The configured method (GMRES with its restart, else CG) on a x = rhs
// with preconditioner m, bounded by the solver's maxiter. GMRES keeps its
// work arrays in `workspace` for the next call of the same solve.
template <kelmora::Operator A, kelmora::Operator M>
Outcome dispatch_krylov(const KrylovMethod& method, std::uint64_t maxiter, const A& a, const M& m,
                        std::span<const double> rhs, double tol, kelmora::solve::gmres::KrylovWorkspace& workspace) {
  // The lambda is called at once so both branches yield one result type; only GMRES takes the
  // restart and the shared workspace.
  auto r = [&] {
    if (const auto* g = std::get_if<KrylovMethod::GMRES>(&method.kind)) {
      return kelmora::solve::gmres::gmres_solve(a, m, rhs, {.tol = tol, .maxiter = maxiter, .restart = g->restart},
                                                workspace);
    }
    return kelmora::solve::cg::cg_solve(a, m, rhs, {.tol = tol, .maxiter = maxiter});
  }();
  // A Krylov error is wrapped as TesmarError::Solve; a run that stops unconverged is not an error
  // here and still returns its outcome.
  if (!r) return std::unexpected(TesmarError(TesmarError::Solve{std::move(r.error())}));
  return std::move(*r);
}

// One Krylov call on rhs (n_dofs entries) with the solver's operator (its
// Gramian, else a fresh matrix-free operator) and preconditioner (the
// Schwarz one, else the diagonal inverse, else the identity).
template <observation::ObservationStore Store>
Outcome krylov_solve_with_tol(const Solver<Store>& s, std::span<const double> rhs, double tol,
                              kelmora::solve::gmres::KrylovWorkspace& workspace) {
  using Implicit = domain::ImplicitGramianOperator<Store>;
  // The implicit operator lives in this frame so the pointer stored in op stays valid through the
  // visit below; it is built only when no Gramian is held.
  std::optional<Implicit> implicit;
  std::variant<const Gramian::SparseMatrix*, const Implicit*> op;
  if (s.gramian()) {
    op = &s.gramian()->matrix();
  } else {
    op = &implicit.emplace(s.design());
  }
  const kelmora::IdentityOperator identity(s.n_dofs());
  // Precedence: the Schwarz preconditioner, then the diagonal inverse, then the identity as the
  // default.
  std::variant<const FePreconditioner*, const DiagonalInverse*, const kelmora::IdentityOperator*> pre = &identity;
  if (s.preconditioner()) {
    pre = &*s.preconditioner();
  } else if (s.diagonal_inverse()) {
    pre = &*s.diagonal_inverse();
  }
  const auto run = [&](const auto* a, const auto* m) {
    return dispatch_krylov(s.method(), s.maxiter(), *a, *m, rhs, tol, workspace);
  };
  // Visiting two variants instantiates run for each of the 2 x 3 operator and preconditioner
  // pairs, so each Krylov call sees concrete types.
  return std::visit(run, op, pre);
}

// The body of solve_batch for column `index`: its result into its slot.
template <observation::ObservationStore Store>
void solve_batch_column_task(const Solver<Store>& s, std::span<const std::span<const double>> columns,
                             std::span<std::optional<error::Result<SolveResult>>> slots, std::size_t index) {
  // Each task writes only slots[index], so the tasks need no lock; an error from solve is stored
  // as a result, not raised.
  platform::check_size("solve_batch: slots", slots.size(), columns.size());
  if (index >= columns.size()) {
    platform::internal_failure("solve_batch: column " + std::to_string(index) + " of " +
                               std::to_string(columns.size()));
  }
  slots[index].emplace(s.solve(columns[index]));
}

}  // namespace

// A zero diagonal entry (a level with no weight) keeps inverse 0 instead of dividing by zero: [2,
// 0, 4] gives [0.5, 0, 0.25].
DiagonalInverse::DiagonalInverse(std::span<const double> diagonal) : inv_(diagonal.size(), 0.0) {
  for (std::size_t i = 0; i < diagonal.size(); ++i) {
    if (diagonal[i] != 0.0) inv_[i] = 1.0 / diagonal[i];
  }
}

void DiagonalInverse::apply(std::span<const double> x, std::span<double> y) const {
  const std::size_t n = inv_.size();
  platform::check_size("diagonal inverse: x", x.size(), n);
  platform::check_size("diagonal inverse: y", y.size(), n);
  const double* d = inv_.data();
  const double* xx = x.data();
  double* yy = y.data();
  for (std::size_t i = 0; i < n; ++i) yy[i] = d[i] * xx[i];
}

template <observation::ObservationStore Store>
error::Result<Solver<Store>> Solver<Store>::create(CodeArray codes, std::optional<std::span<const double>> weights,
                                                   const SolverParams& params,
                                                   const std::optional<PreconditionerConfig>& config)
  requires std::same_as<Store, observation::ArrayStore>
{
  auto store = observation::ArrayStore::create(codes.base, codes.n_obs, codes.n_factors, codes.row_step,
                                               codes.col_step, weights);
  if (!store) return std::unexpected(std::move(store.error()));
  auto design = Design::create(std::move(*store));
  if (!design) return std::unexpected(std::move(design.error()));
  return create(std::move(*design), params, config);
}

template <observation::ObservationStore Store>
error::Result<Solver<Store>> Solver<Store>::create(Design design, const SolverParams& params,
                                                   const std::optional<PreconditionerConfig>& config) {
  // Explicit means the Gramian is assembled as a sparse matrix; otherwise products go through the
  // design each time.
  const bool explicit_op = params.operator_ == OperatorRepr::Explicit;
  const std::uint64_t n_dofs = design.n_dofs();
  const std::uint64_t n_factors = design.n_factors();

  // Fewer than two factors: a diagonal Gramian, served by its inverse.
  if (n_factors < 2) {
    std::optional<Gramian> gramian;
    // With one factor the Gramian is diagonal, so the config's preconditioner is never built; the
    // Gramian is still assembled when the explicit operator or a non-additive config asks for it.
    if (explicit_op || (config && !config->is_additive())) {
      auto g = Gramian::build(design);
      if (!g) return std::unexpected(std::move(g.error()));
      gramian.emplace(std::move(*g));
    }
    DiagonalInverse diag(level_counts(design));
    return Solver(params.method, std::move(design), std::nullopt, std::move(gramian), std::move(diag), params);
  }

  // No config: no preconditioner and no diagonal inverse, so the Krylov call uses the identity.
  if (!config) {
    std::optional<Gramian> gramian;
    if (explicit_op) {
      auto g = Gramian::build(design);
      if (!g) return std::unexpected(std::move(g.error()));
      gramian.emplace(std::move(*g));
    }
    return Solver(params.method, std::move(design), std::nullopt, std::move(gramian), std::nullopt, params);
  }

  // Additive with a matrix-free operator needs no Gramian, so only the subdomain couples are
  // built.
  if (config->is_additive() && !explicit_op) {
    // Subdomain path.
    std::vector<fp::SubdomainCouple> couples;
    {
      // The scope frees the active-level lists and pair list before the preconditioner build.
      auto active = ct::find_all_active_levels(design);
      const auto pairs = fp::factor_pair_list(n_factors);
      auto split = fp::split_pairs(design, active, pairs);
      if (!split) return std::unexpected(std::move(split.error()));
      couples = std::move(*split);
    }
    // Partition weights are set on the couples before they are moved into the preconditioner.
    fp::compute_partition_weights(couples, n_dofs);
    auto pre = operator_::preconditioner::build_from_domains(std::move(couples), n_dofs, std::nullopt, *config);
    if (!pre) return std::unexpected(std::move(pre.error()));
    return Solver(params.method, std::move(design), std::move(*pre), std::nullopt, std::nullopt, params);
  }

  // Pair-block path.
  fp::PairSplits splits;
  {
    auto active = ct::find_all_active_levels(design);
    const auto pairs = fp::factor_pair_list(n_factors);
    // The blocks are read only by the Gramian assembly, before the couples
    // go to the preconditioner: a pair of one component keeps one table.
    auto s = fp::split_pairs_with_blocks(design, active, pairs, fp::BlockTables::Viewed);
    if (!s) return std::unexpected(std::move(s.error()));
    splits = std::move(*s);
  }
  fp::compute_partition_weights(splits.subdomains, n_dofs);
  // The Gramian is assembled from the pair blocks and then given to the preconditioner build, so
  // both rest on the same pair tables.
  auto gramian = Gramian::from_pair_blocks(splits.blocks, n_factors, n_dofs);
  if (!gramian) return std::unexpected(std::move(gramian.error()));
  auto pre = operator_::preconditioner::build_from_domains(std::move(splits.subdomains), n_dofs, *gramian, *config);
  if (!pre) return std::unexpected(std::move(pre.error()));
  // The blocks' references to the pair tables go only now.
  std::vector<fp::PairBlockData>().swap(splits.blocks);
  return Solver(params.method, std::move(design), std::move(*pre), std::move(*gramian), std::nullopt, params);
}

template <observation::ObservationStore Store>
error::Result<Solver<Store>> Solver<Store>::with_preconditioner(Design design, const SolverParams& params,
                                                                FePreconditioner preconditioner) {
  std::optional<Gramian> gramian;
  // A supplied preconditioner is kept as is; only the operator representation decides whether a
  // Gramian is assembled.
  if (params.operator_ == OperatorRepr::Explicit) {
    auto g = Gramian::build(design);
    if (!g) return std::unexpected(std::move(g.error()));
    gramian.emplace(std::move(*g));
  }
  return Solver(params.method, std::move(design), std::move(preconditioner), std::move(gramian), std::nullopt,
                params);
}

template <observation::ObservationStore Store>
error::Result<SolveResult> Solver<Store>::solve(std::span<const double> y) const {
  const std::uint64_t n_obs = design_.n_obs();
  const std::uint64_t n_dofs = design_.n_dofs();
  // A response of the wrong length is an error result before any work is done.
  if (y.size() != n_obs) return std::unexpected(TesmarError(TesmarError::ResponseLengthMismatch{n_obs, y.size()}));

  const auto t0 = platform::clock::now();
  // Setup time spans forming b; solve time spans the Krylov calls and refinement.
  const auto t1 = platform::clock::now();
  std::vector<double> b(n_dofs, 0.0);
  design_.rmatvec_wdt(y, b);
  const double bnorm = norm(b);
  const auto t2 = platform::clock::now();

  // The Krylov calls of this solve share one set of GMRES work arrays.
  kelmora::solve::gmres::KrylovWorkspace workspace;
  auto first = krylov_solve_with_tol(*this, b, tol_, workspace);
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<double> x = std::move(first->x);
  std::uint64_t iterations = first->iterations;
  bool converged = first->converged;

  // The scale of the tolerance and of the reported residual; with b = 0 (or
  // NaN) they are absolute.
  const double nb = bnorm > 0.0 ? bnorm : 1.0;
  // With bnorm 2 and tol_ 1e-8 the refinement stops once the normal-equations residual is at most
  // 2e-8.
  const double target = tol_ * nb;
  std::vector<double> work(n_obs, 0.0);
  std::vector<double> s(n_dofs, 0.0);
  bool met_at_test = false;
  // Each round recomputes s = D'W(y - D x) from x itself, so rounding error the Krylov recursion
  // missed is seen; with target 1e-8 and snorm 1e-6 the correction runs at tolerance 1e-2, and the
  // fmin caps it at 1.
  for (std::uint64_t round = 0; round < max_refinements_; ++round) {
    residual_of(design_, x, y, work);
    design_.rmatvec_wdt(work, s);
    const double snorm = norm(s);
    if (snorm <= target) {
      met_at_test = true;
      break;
    }
    auto corr = krylov_solve_with_tol(*this, s, std::fmin(target / snorm, 1.0), workspace);
    if (!corr) return std::unexpected(std::move(corr.error()));
    const double* dx = corr->x.data();
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = dx[j] + x[j];
    iterations += corr->iterations;
    // converged reflects only the latest Krylov call; the final test below decides what is
    // reported.
    converged = corr->converged;
  }
  // Recomputed after the loop because a last correction may have changed x; work then holds the
  // returned residual.
  residual_of(design_, x, y, work);
  const auto t3 = platform::clock::now();

  std::vector<double> g(n_dofs, 0.0);
  design_.rmatvec_wdt(work, g);
  const double gnorm = norm(g);
  // No claim of convergence without the true residual meeting the target,
  // nor with a residual that is not finite (non-finite y or weights).
  const double residual = gnorm / nb;
  // With met_at_test false, for instance when max_refinements_ is 0, convergence needs gnorm <=
  // target on the final x; a NaN residual always fails.
  converged = converged && (met_at_test || gnorm <= target) && std::isfinite(residual);

  SolveResult r;
  r.x = std::move(x);
  r.demeaned = std::move(work);
  r.iterations = iterations;
  r.residual = residual;
  r.time_setup = platform::clock::seconds_between(t1, t2);
  r.time_solve = platform::clock::seconds_between(t2, t3);
  r.converged = converged;
  r.time_total = platform::clock::seconds_since(t0);
  return r;
}

template <observation::ObservationStore Store>
error::Result<BatchSolveResult> Solver<Store>::solve_batch(std::span<const std::span<const double>> columns) const {
  const auto start = platform::clock::now();
  const std::size_t k = columns.size();
  std::vector<std::optional<error::Result<SolveResult>>> slots(k);
  // Every column runs even when another fails; the first failure in column order is reported after
  // all finish.
  platform::pool::for_each_index(k, [&](std::size_t i) { solve_batch_column_task(*this, columns, slots, i); });

  for (auto& s : slots) {
    if (!s) platform::internal_failure("solve_batch: a column left no result");
    if (!*s) return std::unexpected(std::move(s->error()));
  }
  const std::size_t n_dofs = design_.n_dofs();
  const std::size_t n_obs = design_.n_obs();
  for (const auto& s : slots) {
    // Sizes are checked before copying so each column fills exactly its own stretch of the flat
    // arrays.
    platform::check_size("solve_batch: a column's x", (*s)->x.size(), n_dofs);
    platform::check_size("solve_batch: a column's demeaned", (*s)->demeaned.size(), n_obs);
  }
  BatchSolveResult out;
  out.x.reserve(k * n_dofs);
  out.demeaned.reserve(k * n_obs);
  // Tens of MB for a wide batch: faulted in as huge pages, the fresh output
  // costs a few faults instead of one per 4 KiB page.
  platform::memory::advise_huge_pages(out.x.data(), out.x.capacity() * sizeof(double));
  platform::memory::advise_huge_pages(out.demeaned.data(), out.demeaned.capacity() * sizeof(double));
  out.x.resize(k * n_dofs);
  out.demeaned.resize(k * n_obs);
  // Column j lands at offset j * length; the copies run one column per task
  // instead of one after another on the caller.
  platform::pool::for_each_index(k, [&](std::size_t j) {
    const SolveResult& r = **slots[j];
    // Column j starts at j * n_dofs: with n_dofs 5, column 2 fills entries 10 to 14.
    std::copy(r.x.begin(), r.x.end(), out.x.begin() + static_cast<std::ptrdiff_t>(j * n_dofs));
    std::copy(r.demeaned.begin(), r.demeaned.end(), out.demeaned.begin() + static_cast<std::ptrdiff_t>(j * n_obs));
  });
  out.converged.reserve(k);
  out.iterations.reserve(k);
  out.residual.reserve(k);
  out.time_solve.reserve(k);
  for (auto& s : slots) {
    SolveResult& r = **s;
    out.converged.push_back(r.converged);
    out.iterations.push_back(r.iterations);
    out.residual.push_back(r.residual);
    out.time_solve.push_back(r.time_solve);
    // Each column's result is freed once its scalars are copied, so per-column vectors do not
    // outlive their packing.
    s.reset();
  }
  out.time_total = platform::clock::seconds_since(start);
  return out;
}

// Explicit instantiation for both stores makes the template definitions in this file available to
// other translation units.
template class Solver<observation::FactorMajorStore>;
template class Solver<observation::ArrayStore>;

}  // namespace tesmar::solver
