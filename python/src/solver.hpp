#pragma once
// The persistent Solver class.

#include "types.hpp"

namespace _tesmar {

// The core solver is held here by value.
struct SolverFields {};

struct PySolver {
  PyObject_HEAD
  SolverFields value;
};

}  // namespace _tesmar
