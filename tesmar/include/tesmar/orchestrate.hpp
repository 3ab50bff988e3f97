#pragma once
// Result records of the solve driver.

#include <cstdint>
#include <vector>

namespace tesmar::orchestrate {

struct SolveResult {
  std::vector<double> x;         // n_dofs coefficients
  std::vector<double> demeaned;  // n_obs entries of y - D x
  std::uint64_t iterations = 0;
  double residual = 0.0;
  double time_total = 0.0;
  double time_setup = 0.0;
  double time_solve = 0.0;
  bool converged = false;
};

struct BatchSolveResult {
  std::vector<double> x;         // n_dofs * k, column after column
  std::vector<double> demeaned;  // n_obs * k, column after column
  std::vector<bool> converged;
  std::vector<std::uint64_t> iterations;
  std::vector<double> residual;
  std::vector<double> time_solve;
  double time_total = 0.0;
};

}  // namespace tesmar::orchestrate
