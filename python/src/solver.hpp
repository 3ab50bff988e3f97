#pragma once
// The persistent Solver class.

#include "tesmar/solver.hpp"
#include "types.hpp"

namespace _tesmar {

using CoreSolver = tesmar::solver::Solver<tesmar::observation::FactorMajorStore>;

// The core solver, held by value; read-only once made.
struct SolverFields {
  CoreSolver solver;
};

struct PySolver {
  PyObject_HEAD
  SolverFields value;
};

}  // namespace _tesmar
