/*
 * Turns the Python configuration objects into the core settings records. Each extractor picks its
 * branch with is_instance and only then reads the object's C payload directly; an object of no
 * known class raises TypeError. extract_and_validate_config runs the solver parameters, then the
 * preconditioner, then the method/preconditioner conflict check, and stops at the first failure
 * with its Python error set.
 */
#include "convert.hpp"

#include "config.hpp"
#include "enums.hpp"

namespace _tesmar {

using tesmar::solver::ApproxSchurSettings;
using tesmar::solver::KrylovMethod;
using tesmar::solver::OperatorRepr;
using tesmar::solver::ReductionStrategy;

PyResult<SolverParams> extract_solver_params(PyObject* config) {
  SolverParams p;
  // payload may only be read after is_instance has confirmed the class, because it reinterprets
  // the object as the PyCG layout.
  if (is_instance(config, Cls::CG)) {
    const CgFields& f = payload<PyCG>(config);
    p.method = KrylovMethod{KrylovMethod::CG{}};
    p.tol = f.tol;
    p.maxiter = f.maxiter;
    p.max_refinements = f.max_refinements;
    p.operator_ = static_cast<OperatorRepr>(f.operator_);
    return p;
  }
  if (is_instance(config, Cls::GMRES)) {
    const GmresFields& f = payload<PyGMRES>(config);
    p.method = KrylovMethod{KrylovMethod::GMRES{f.restart}};
    p.tol = f.tol;
    p.maxiter = f.maxiter;
    p.max_refinements = f.max_refinements;
    p.operator_ = static_cast<OperatorRepr>(f.operator_);
    return p;
  }
  PyErr_SetString(PyExc_TypeError, "config must be CG or GMRES");
  return py_err();
}

PyResult<SolverParams> extract_solver_params_or_default(PyObject* config) {
  // CgFields takes its defaults from the same SolverParams{}, so omitting config and passing CG()
  // agree on tol, maxiter, operator and max_refinements.
  if (config == nullptr) return SolverParams{};  // the defaults of CG()
  return extract_solver_params(config);
}

PyResult<void> check_method_preconditioner(const SolverParams& params,
                                           const std::optional<PreconditionerConfig>& config) {
  // The core returns a refusal message or null; the message becomes the ValueError text unchanged.
  if (const char* refusal = tesmar::solver::method_preconditioner_conflict(params.method, config)) {
    PyErr_SetString(PyExc_ValueError, refusal);
    return py_err();
  }
  return {};
}

PyResult<LocalSolverConfig> extract_local_solver_or_default(PyObject* local_solver,
                                                            const LocalSolverConfig& fallback) {
  if (local_solver == nullptr) return fallback;
  if (!is_instance(local_solver, Cls::SchurComplement)) {
    PyErr_SetString(PyExc_TypeError, "local_solver must be SchurComplement or None");
    return py_err();
  }
  const SchurComplementFields& s = payload<PySchurComplement>(local_solver);
  LocalSolverConfig c;
  // The SchurComplement constructor only stores a NimbraConfig or an ApproxSchurConfig in these
  // fields, so the payload casts match the stored objects.
  if (s.approx_schur) {
    const SeedSplitFields& a = payload<PyApproxSchurConfig>(s.approx_schur.get());
    c.approx_schur = ApproxSchurSettings{a.seed, a.split};
  }
  if (s.nimbra) {
    const SeedSplitFields& n = payload<PyNimbraConfig>(s.nimbra.get());
    // split_merge is only set for a split above 1: split=4 gives split_merge 4, while split=1
    // leaves LocalSolverConfig's own value. The seed is copied either way.
    if (n.split > 1) c.split_merge = n.split;
    c.seed = n.seed;
  }
  c.dense_threshold = s.dense_threshold;
  return c;
}

PyResult<std::optional<PreconditionerConfig>> extract_preconditioner_config(PyObject* preconditioner) {
  using Additive = PreconditionerConfig::Additive;
  using Multiplicative = PreconditionerConfig::Multiplicative;
  // The fallback is computed once and serves every branch, including Schwarz objects that have no
  // local solver.
  const LocalSolverConfig fallback = default_local_solver();
  if (preconditioner == nullptr) {
    return PreconditionerConfig{Additive{fallback, ReductionStrategy::Auto}};
  }
  if (is_instance(preconditioner, Cls::Preconditioner)) {
    // Preconditioner.Off and any value outside the named cases return nullopt, which callers read
    // as no preconditioner.
    switch (enum_value(preconditioner)) {
      case preconditioner_additive: return PreconditionerConfig{Additive{fallback, ReductionStrategy::Auto}};
      case preconditioner_multiplicative: return PreconditionerConfig{Multiplicative{fallback}};
      default: return std::optional<PreconditionerConfig>{};
    }
  }
  if (is_instance(preconditioner, Cls::AdditiveSchwarz)) {
    const AdditiveSchwarzFields& f = payload<PyAdditiveSchwarz>(preconditioner);
    // An empty local_solver gives null here and so the fallback; an object of the wrong class,
    // which AdditiveSchwarz stored unchecked, is refused with TypeError only now.
    auto local = extract_local_solver_or_default(f.local_solver.get(), fallback);
    if (!local) return py_err();
    return PreconditionerConfig{Additive{*local, static_cast<ReductionStrategy>(f.reduction)}};
  }
  if (is_instance(preconditioner, Cls::MultiplicativeSchwarz)) {
    const MultiplicativeSchwarzFields& f = payload<PyMultiplicativeSchwarz>(preconditioner);
    auto local = extract_local_solver_or_default(f.local_solver.get(), fallback);
    if (!local) return py_err();
    return PreconditionerConfig{Multiplicative{*local}};
  }
  PyErr_SetString(PyExc_TypeError,
                  "preconditioner must be Preconditioner.Additive, Preconditioner.Multiplicative, "
                  "Preconditioner.Off, AdditiveSchwarz(...), MultiplicativeSchwarz(...), or None");
  return py_err();
}

PyResult<std::pair<SolverParams, std::optional<PreconditionerConfig>>> extract_and_validate_config(
    PyObject* config, PyObject* preconditioner) {
  auto params = extract_solver_params_or_default(config);
  if (!params) return py_err();
  auto pre = extract_preconditioner_config(preconditioner);
  if (!pre) return py_err();
  if (!check_method_preconditioner(*params, *pre)) return py_err();
  return std::pair{*params, *pre};
}

}  // namespace _tesmar
