#pragma once
// FePreconditioner (a built, picklable preconditioner) and
// AdditiveSchwarzDiagnostics (a snapshot of an additive preconditioner's
// work figures).

#include <cstdint>

#include "types.hpp"

namespace _tesmar {

// The built core preconditioner is held here by value.
struct FePreconditionerFields {};

struct PyFePreconditioner {
  PyObject_HEAD
  FePreconditionerFields value;
};

struct DiagnosticsFields {
  std::uint64_t total_inner_parallel_work = 0;
  std::uint64_t max_inner_parallel_work = 0;
  std::uint64_t total_scatter_dofs = 0;
  double outer_parallel_capacity = 0.0;
  double scatter_overlap = 0.0;
  std::uint8_t reduction_strategy = 0;           // ReductionStrategy value
  std::uint8_t resolved_reduction_strategy = 0;  // never Auto
};

struct PyAdditiveSchwarzDiagnostics {
  PyObject_HEAD
  DiagnosticsFields value;
};

inline PyObject* new_diagnostics(const DiagnosticsFields& fields) {
  return make_instance<PyAdditiveSchwarzDiagnostics>(Cls::AdditiveSchwarzDiagnostics, fields);
}

}  // namespace _tesmar
