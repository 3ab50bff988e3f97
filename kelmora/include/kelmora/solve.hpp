#pragma once
// The parameter and result records shared by the Krylov methods.

#include <cstdint>
#include <vector>

namespace kelmora::solve {

// The stopping rules of a conjugate-gradient call.
struct KrylovParams {
  // Relative tolerance, against the norm of the right-hand side.
  double tol = 0.0;
  // Largest number of iterations.
  std::uint64_t maxiter = 0;
};

// The stopping rules and the restart length of a GMRES call.
struct GmresParams {
  // Relative tolerance, against the norm of the right-hand side.
  double tol = 0.0;
  // Largest number of Arnoldi steps over all restart cycles.
  std::uint64_t maxiter = 0;
  // Arnoldi steps per cycle.
  std::uint64_t restart = 0;
};

struct KrylovOutcome {
  // The approximate solution, n entries.
  std::vector<double> x;
  // Conjugate-gradient iterations (products A p) or GMRES Arnoldi steps over
  // all restart cycles.
  std::uint64_t iterations = 0;
  // Whether the stopping test was met.
  bool converged = false;
};

}  // namespace kelmora::solve
