#pragma once
// The result record shared by the Krylov methods.

#include <cstdint>
#include <vector>

namespace kelmora::solve {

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
