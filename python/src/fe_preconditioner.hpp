#pragma once
// FePreconditioner (a built, picklable preconditioner) and
// AdditiveSchwarzDiagnostics (a snapshot of an additive preconditioner's
// work figures).

#include <cstdint>

#include "tesmar/operator/preconditioner.hpp"
#include "types.hpp"

namespace _tesmar {

// The built core preconditioner, held by value.
struct FePreconditionerFields {
  tesmar::operator_::preconditioner::FePreconditioner pre;
};

struct PyFePreconditioner {
  PyObject_HEAD
  // Set once the payload is made: a bare object from tp_alloc (zero-filled)
  // has none, and its deallocation destroys nothing.
  bool built;
  FePreconditionerFields value;
};

// A new FePreconditioner object holding `pre` (null with an exception
// pending; the preconditioner is dropped then).
PyObject* new_fe_preconditioner(tesmar::operator_::preconditioner::FePreconditioner&& pre);

// The held preconditioner of a FePreconditioner object.
inline const tesmar::operator_::preconditioner::FePreconditioner& held_preconditioner(PyObject* o) noexcept {
  return payload<PyFePreconditioner>(o).pre;
}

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
