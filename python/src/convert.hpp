#pragma once
// Conversion of the Python configuration objects into the core settings
// records. All run with the interpreter lock held; an absent argument is
// passed as null (callers map None to null).

#include <optional>
#include <utility>

#include "binding.hpp"
#include "tesmar/settings.hpp"

namespace _tesmar {

using tesmar::solver::default_local_solver;
using tesmar::solver::LocalSolverConfig;
using tesmar::solver::PreconditionerConfig;
using tesmar::solver::SolverParams;

// A CG or GMRES object to SolverParams; else TypeError.
PyResult<SolverParams> extract_solver_params(PyObject* config);

// The same, with the defaults of CG() for an absent config.
PyResult<SolverParams> extract_solver_params_or_default(PyObject* config);

// The rule that CG needs a symmetric preconditioner; else ValueError.
PyResult<void> check_method_preconditioner(const SolverParams& params,
                                           const std::optional<PreconditionerConfig>& config);

// A preconditioner selection to its configuration (nullopt: no
// preconditioner); else TypeError.
PyResult<std::optional<PreconditionerConfig>> extract_preconditioner_config(PyObject* preconditioner);

// config, then preconditioner, then the rule that CG needs a symmetric
// preconditioner.
PyResult<std::pair<SolverParams, std::optional<PreconditionerConfig>>> extract_and_validate_config(
    PyObject* config, PyObject* preconditioner);

// A SchurComplement to LocalSolverConfig, `fallback` when absent; else TypeError.
PyResult<LocalSolverConfig> extract_local_solver_or_default(PyObject* local_solver,
                                                            const LocalSolverConfig& fallback);

}  // namespace _tesmar
