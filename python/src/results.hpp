#pragma once
// The result classes SolveResult and BatchSolveResult. Python code cannot
// construct them; the solve entry points fill them from the core results.

#include <cstdint>
#include <vector>

#include "tesmar/orchestrate.hpp"
#include "types.hpp"

namespace _tesmar {

struct SolveResultFields {
  Ref x;         // 1-D float64 array, handed out as is
  Ref demeaned;  // 1-D float64 array, handed out as is
  std::uint64_t iterations = 0;
  double residual = 0.0;
  double time_total = 0.0;
  double time_setup = 0.0;
  double time_solve = 0.0;
  bool converged = false;
};

struct BatchSolveResultFields {
  std::vector<bool> converged;
  std::vector<std::uint64_t> iterations;
  std::vector<double> residual;
  std::vector<double> time_solve;
  Ref x;         // 2-D float64 array, column-major
  Ref demeaned;  // 2-D float64 array, column-major
  double time_total = 0.0;
};

struct PySolveResult {
  PyObject_HEAD
  SolveResultFields value;
};

struct PyBatchSolveResult {
  PyObject_HEAD
  BatchSolveResultFields value;
};

// New result objects (null with an exception pending).
inline PyObject* new_solve_result(SolveResultFields fields) {
  return make_instance<PySolveResult>(Cls::SolveResult, std::move(fields));
}
inline PyObject* new_batch_solve_result(BatchSolveResultFields fields) {
  return make_instance<PyBatchSolveResult>(Cls::BatchSolveResult, std::move(fields));
}

// The SolveResult object of a core result; its vectors become the arrays'
// buffers without a copy.
PyObject* into_py_result(tesmar::orchestrate::SolveResult&& result);

// The BatchSolveResult object: `x` shaped (x_rows, k) and `demeaned`
// (demeaned_rows, k), both column-major copies, k = number of columns. A
// buffer of another length is an internal failure.
PyObject* into_py_batch_result(tesmar::orchestrate::BatchSolveResult&& result, std::uint64_t x_rows,
                               std::uint64_t demeaned_rows);

}  // namespace _tesmar
