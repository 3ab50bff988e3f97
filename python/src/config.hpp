#pragma once
// The immutable configuration classes CG, GMRES, AdditiveSchwarz,
// MultiplicativeSchwarz, NimbraConfig, ApproxSchurConfig and
// SchurComplement. Referenced configuration objects are held, not copied.

#include <cstdint>

#include "types.hpp"

namespace _tesmar {

struct CgFields {
  double tol = 1e-8;
  std::uint64_t maxiter = 1000;
  std::uint8_t operator_ = 0;  // OperatorRepr value
  std::uint64_t max_refinements = 2;
};

struct GmresFields {
  double tol = 1e-8;
  std::uint64_t maxiter = 1000;
  std::uint64_t restart = 30;
  std::uint8_t operator_ = 0;
  std::uint64_t max_refinements = 2;
};

struct AdditiveSchwarzFields {
  Ref local_solver;            // any object, unchecked; empty when absent
  std::uint8_t reduction = 0;  // ReductionStrategy value
};

struct MultiplicativeSchwarzFields {
  Ref local_solver;
};

// NimbraConfig and ApproxSchurConfig.
struct SeedSplitFields {
  std::uint64_t seed = 0;
  std::uint32_t split = 1;
};

struct SchurComplementFields {
  Ref nimbra;        // a NimbraConfig, or empty
  Ref approx_schur;  // an ApproxSchurConfig, or empty
  std::uint64_t dense_threshold = 24;
};

struct PyCG {
  PyObject_HEAD
  CgFields value;
};
struct PyGMRES {
  PyObject_HEAD
  GmresFields value;
};
struct PyAdditiveSchwarz {
  PyObject_HEAD
  AdditiveSchwarzFields value;
};
struct PyMultiplicativeSchwarz {
  PyObject_HEAD
  MultiplicativeSchwarzFields value;
};
struct PyNimbraConfig {
  PyObject_HEAD
  SeedSplitFields value;
};
struct PyApproxSchurConfig {
  PyObject_HEAD
  SeedSplitFields value;
};
struct PySchurComplement {
  PyObject_HEAD
  SchurComplementFields value;
};

}  // namespace _tesmar
