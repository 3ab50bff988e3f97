#pragma once
// Building the parts of a subdomain's local solver: the eliminated block's
// inverse diagonal and the factor of the kept block's reduced system.

#include <vector>

#include "tesmar/error.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"
#include "tesmar/operator/local_solver.hpp"
#include "tesmar/settings.hpp"

namespace tesmar::operator_::schwarz {

// What build_reduced_schur_factor returns for one subdomain.
struct ReducedSchurParts {
  std::vector<double> inv_diag;  // inverse diagonal of the eliminated block
  bool eliminate_first = false;  // the first factor's block is eliminated
  local_solver::ReducedFactor reduced;
};

// With t = dense_threshold: when t != 0 and t >= min(n_a, n_b), a dense
// Cholesky factor of the exact complement with the last kept unknown
// anchored (kept size below 2: an empty dense factor). Otherwise, or when
// that matrix is not numerically positive definite, an approximate factor of
// the exact complement (the sampled one with approx_schur) with the
// factorisation settings split_merge and seed.
// Errors: ZeroDiagonal from the elimination; LocalSolverBuild "invalid Schur
// complement CSR: {}" or "failed Schur complement factorization: {}" with
// the factorisation package's message.
error::Result<ReducedSchurParts> build_reduced_schur_factor(const gramian::cross_tab::CrossTab& cross,
                                                            const solver::LocalSolverConfig& config);

}  // namespace tesmar::operator_::schwarz
