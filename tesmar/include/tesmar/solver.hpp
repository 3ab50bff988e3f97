#pragma once
// The solver of the normal equations D'WD x = D'W y over one observation
// store: construction (design, subdomains, Gramian and preconditioner, as the
// operator representation and the preconditioner configuration ask) and the
// solve driver (one Krylov solve, iterative refinement on the true residual,
// the demeaned response; batches of columns on the worker pool).
//
// Which operator a Krylov call runs on is fixed at construction: the held
// Gramian when there is one, else a fresh matrix-free operator per call.
// A Solver is read-only once built, so any number of threads may solve on
// one instance at once. The core never touches the Python interpreter: the
// binding layer releases the lock around create / solve / solve_batch.
//
// Designs with fewer than two factors have no factor pairs, so no Schwarz
// subdomain exists; their Gramian is diagonal (the weighted level counts),
// and such a solver applies the exact inverse of that diagonal (0 where a
// count is 0) instead of any Schwarz preconditioner, builds a needed Gramian
// from the observations, and holds no FePreconditioner.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tesmar/domain.hpp"
#include "tesmar/error.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/operator/gramian.hpp"
#include "tesmar/operator/preconditioner.hpp"
#include "tesmar/orchestrate.hpp"
#include "tesmar/settings.hpp"

namespace tesmar::solver {

using operator_::gramian::Gramian;
using operator_::preconditioner::FePreconditioner;

// A borrowed 2-D code array: the code of (obs, factor) is
// base[obs * row_step + factor * col_step] (steps in elements, any sign).
struct CodeArray {
  const std::uint32_t* base = nullptr;
  std::uint64_t n_obs = 0;
  std::uint64_t n_factors = 0;
  std::int64_t row_step = 1;
  std::int64_t col_step = 1;
};

// y = x / d elementwise, 0 where d == 0: the exact preconditioner of a
// diagonal Gramian.
class DiagonalInverse {
 public:
  explicit DiagonalInverse(std::span<const double> diagonal);
  std::uint64_t nrows() const noexcept { return inv_.size(); }
  // x and y of nrows() entries (else internal failure).
  void apply(std::span<const double> x, std::span<double> y) const;

 private:
  std::vector<double> inv_;
};

template <observation::ObservationStore Store>
class Solver {
 public:
  using Design = domain::WeightedDesign<Store>;

  // The one-call form over a borrowed code array (the array must outlive the
  // solver). Errors in order: WeightsLengthMismatch, NoObservations, then
  // those of the construction below.
  static error::Result<Solver> create(CodeArray codes, std::optional<std::span<const double>> weights,
                                      const SolverParams& params, const std::optional<PreconditionerConfig>& config)
    requires std::same_as<Store, observation::ArrayStore>;

  // The construction over a laid-out design (moved in; released on error).
  // Paths: Implicit + none: nothing more; Explicit + none: Gramian from the
  // observations; Implicit + additive: subdomains, preconditioner, no
  // Gramian; any multiplicative, and Explicit + additive: subdomains with
  // pair blocks, the Gramian from the blocks (NumericOverflow returned before
  // any local solver is built), then the preconditioner. Its errors follow.
  static error::Result<Solver> create(Design design, const SolverParams& params,
                                      const std::optional<PreconditionerConfig>& config);

  // A solver around an already built preconditioner (a copy made by the
  // caller, e.g. FePreconditioner::clone()): no subdomain is built; with the
  // Explicit operator the Gramian is assembled from the observations
  // (NumericOverflow), with the Implicit one every solve runs matrix-free.
  // The preconditioner must have n_dofs rows (else internal failure at its
  // first application).
  static error::Result<Solver> with_preconditioner(Design design, const SolverParams& params,
                                                   FePreconditioner preconditioner);

  Solver(Solver&&) noexcept = default;
  Solver& operator=(Solver&&) noexcept = default;

  const KrylovMethod& method() const noexcept { return method_; }
  const Design& design() const noexcept { return design_; }
  // The built Schwarz preconditioner, absent when none was configured and for
  // designs with fewer than two factors.
  const std::optional<FePreconditioner>& preconditioner() const noexcept { return preconditioner_; }
  // The diagonal inverse used for designs with fewer than two factors.
  const std::optional<DiagonalInverse>& diagonal_inverse() const noexcept { return diagonal_; }
  const std::optional<Gramian>& gramian() const noexcept { return gramian_; }
  double tol() const noexcept { return tol_; }
  std::uint64_t maxiter() const noexcept { return maxiter_; }
  std::uint64_t max_refinements() const noexcept { return max_refinements_; }
  std::uint64_t n_obs() const noexcept { return design_.n_obs(); }
  std::uint64_t n_dofs() const noexcept { return design_.n_dofs(); }

  // One response of n_obs entries (else ResponseLengthMismatch "y has length
  // {}, expected {}"). `converged` holds only when the last Krylov call
  // converged, the true residual D'W(y - D x) met tol * |D'W y| (tol alone
  // when D'W y is 0 or NaN), either at the refinement test or in the final
  // residual, and the reported residual is finite. The thresholds of the
  // Krylov methods and of the approximate local solvers are relative to the
  // data, so y or the weights times s give demeaned times s or the same
  // demeaned, and the same convergence.
  error::Result<orchestrate::SolveResult> solve(std::span<const double> y) const;

  // The columns solved in parallel (one pool task per column); every column
  // is solved, and the error of the lowest-numbered failing column is
  // returned once all have finished.
  error::Result<orchestrate::BatchSolveResult> solve_batch(std::span<const std::span<const double>> columns) const;

 private:
  Solver(KrylovMethod method, Design design, std::optional<FePreconditioner> preconditioner,
         std::optional<Gramian> gramian, std::optional<DiagonalInverse> diagonal, const SolverParams& params)
      : method_(method),
        design_(std::move(design)),
        preconditioner_(std::move(preconditioner)),
        gramian_(std::move(gramian)),
        tol_(params.tol),
        maxiter_(params.maxiter),
        max_refinements_(params.max_refinements),
        diagonal_(std::move(diagonal)) {}

  KrylovMethod method_;
  Design design_;
  std::optional<FePreconditioner> preconditioner_;
  std::optional<Gramian> gramian_;
  double tol_ = 0.0;
  std::uint64_t maxiter_ = 0;
  std::uint64_t max_refinements_ = 0;
  std::optional<DiagonalInverse> diagonal_;
};

extern template class Solver<observation::FactorMajorStore>;
extern template class Solver<observation::ArrayStore>;

}  // namespace tesmar::solver
