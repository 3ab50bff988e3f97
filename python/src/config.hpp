#pragma once
// The immutable configuration classes CG, GMRES, AdditiveSchwarz,
// MultiplicativeSchwarz, NimbraConfig, ApproxSchurConfig and
// SchurComplement. Referenced configuration objects are held, not copied.

#include <cstdint>

#include "tesmar/settings.hpp"
#include "types.hpp"

namespace _tesmar {

// The solver and local-solver defaults are those of the core settings
// records.
inline constexpr tesmar::solver::SolverParams kDefaultParams{};

struct CgFields {
  double tol = kDefaultParams.tol;
  std::uint64_t maxiter = kDefaultParams.maxiter;
  std::uint8_t operator_ = static_cast<std::uint8_t>(kDefaultParams.operator_);  // OperatorRepr value
  std::uint64_t max_refinements = kDefaultParams.max_refinements;
};

struct GmresFields {
  double tol = kDefaultParams.tol;
  std::uint64_t maxiter = kDefaultParams.maxiter;
  std::uint64_t restart = tesmar::solver::KrylovMethod::GMRES{}.restart;
  std::uint8_t operator_ = static_cast<std::uint8_t>(kDefaultParams.operator_);
  std::uint64_t max_refinements = kDefaultParams.max_refinements;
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
  std::uint64_t dense_threshold = tesmar::solver::LocalSolverConfig{}.dense_threshold;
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
