/*
 * Exposes the core solver as the Python `Solver` type, with one constructor and three methods.
 * Construction binds four arguments, copies the categories matrix into per-factor code columns and
 * the optional weights into owned doubles, then builds the observation store and design. After
 * that it either reuses a given built preconditioner, once its row count matches the design, or
 * builds one from a configuration. `solve` and `solve_batch` check the response length against the
 * observation count and run the core solve with the interpreter lock released. The held core
 * solver is only read after construction, so every method reaches it through a const reference.
 */
#include "solver.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "convert.hpp"
#include "fe_preconditioner.hpp"
#include "results.hpp"

namespace _tesmar {

namespace {

using tesmar::error::TesmarError;
using tesmar::observation::FactorMajorStore;
using Design = CoreSolver::Design;

// Reads the payload without checking the type; the slot functions here are installed only on the
// `Solver` type, so `self` is always a `PySolver`.
const CoreSolver& solver_of(PyObject* self) { return payload<PySolver>(self).solver; }

// The order of these names fixes the slots of `a` that `construct` reads: a[0] categories, a[1]
// config, a[2] weights, a[3] preconditioner.
constexpr const char* new_names[] = {"categories", "config", "weights", "preconditioner"};
constexpr Params new_params{"Solver()", new_names, 4, 1};

// Turns a core error into a pending ValueError carrying the core message, and yields nullopt so it
// can be returned directly from `construct`.
std::nullopt_t fail(const TesmarError& e) {
  value_err(e);
  return std::nullopt;
}

// The solver around a copy of a built preconditioner; the copy is made with
// the interpreter lock held, the Gramian (Explicit) assembled without it.
tesmar::error::Result<CoreSolver> reuse(PyObject* given, Design design, const SolverParams& params) {
  // The copy is moved into the new solver, so the caller's preconditioner object keeps its own
  // state and can be reused again.
  auto copy = held_preconditioner(given).clone();
  return without_lock(
      [&] { return CoreSolver::with_preconditioner(std::move(design), params, std::move(copy)); });
}

// Every step up to the built core solver; the argument borrows end with it.
std::optional<CoreSolver> construct(PyObject* const* a) {
  // From here on, null means the argument was not given, whether it was omitted or passed as None.
  PyObject* config = none_as_absent(a[1]);
  PyObject* weights_arg = none_as_absent(a[2]);
  PyObject* pre = none_as_absent(a[3]);

  // Categories must be a 2-D u32 array of shape (n_obs, n_factors); on failure the Python error
  // from `take_array` stays pending.
  auto codes = take_array(a[0], "categories", 2, Dtype::U32);
  if (!codes) return std::nullopt;
  std::optional<ArrayArg> weights;
  if (weights_arg != nullptr) {
    auto w = take_array(weights_arg, "weights", 1, Dtype::F64);
    if (!w) return std::nullopt;
    weights = std::move(*w);
  }
  // A false result stops construction with the Python error left pending.
  if (!warn_unless_column_major(observation_step(*codes))) return std::nullopt;

  auto given = extract_solver_params_or_default(config);
  if (!given) return std::nullopt;
  const SolverParams params = *given;

  // For shape (1000, 3) this gives n_obs 1000 and three columns of 1000 codes each.
  const std::uint64_t n_obs = codes->len();
  std::vector<std::vector<std::uint32_t>> columns;
  columns.reserve(static_cast<std::size_t>(codes->shape[1]));
  for (std::int64_t f = 0; f < codes->shape[1]; ++f) columns.push_back(u32_column(*codes, f));
  // Every later step reads only the owned copies, so the borrowed input buffer is released here
  // rather than at the end of `construct`.
  codes->done_reading();
  std::optional<std::vector<double>> weight_values;
  if (weights) {
    weight_values = f64_copy(*weights);
    weights->done_reading();
  }

  // The store validates the columns and weights itself; its errors are reported before the
  // empty-input check below.
  auto store = FactorMajorStore::create(std::move(columns), std::move(weight_values), n_obs);
  if (!store) return fail(store.error());
  // Zero rows passes the store but is refused here as NoObservations.
  if (n_obs == 0) return fail(TesmarError{TesmarError::NoObservations{}});
  auto design = Design::create(std::move(*store));
  if (!design) return fail(design.error());

  std::optional<tesmar::error::Result<CoreSolver>> built;
  // Only an actual built-preconditioner instance takes the reuse path. Any other value, including
  // null and `Preconditioner.Off`, goes through the configuration conversion below.
  if (pre != nullptr && is_instance(pre, Cls::FePreconditioner)) {
    const std::uint64_t rows = held_preconditioner(pre).nrows();
    // A preconditioner built for a different model is refused, e.g. "preconditioner has 60 rows,
    // expected 71".
    if (rows != design->n_dofs()) {
      const std::string text =
          "preconditioner has " + std::to_string(rows) + " rows, expected " + std::to_string(design->n_dofs());
      PyErr_SetString(PyExc_ValueError, text.c_str());
      return std::nullopt;
    }
    built.emplace(reuse(pre, std::move(*design), params));
  } else {
    // The result may hold no configuration (for `Preconditioner.Off`), in which case the solver is
    // built without a preconditioner.
    auto cfg = extract_preconditioner_config(pre);
    if (!cfg) return std::nullopt;
    // Refuses a CG method paired with a non-symmetric (multiplicative) preconditioner.
    if (!check_method_preconditioner(params, *cfg)) return std::nullopt;
    built.emplace(without_lock([&] { return CoreSolver::create(std::move(*design), params, *cfg); }));
  }
  // A failed build becomes a ValueError; otherwise the built solver is moved out of the doubly
  // wrapped result.
  if (!*built) return fail(built->error());
  return std::move(**built);
}

// The type argument is unused; the instance is always made from the registered `Solver` type.
PyObject* solver_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_args(new_params, args, kwargs, a)) return nullptr;
  auto core = construct(a);
  if (!core) return nullptr;
  return make_instance<PySolver>(Cls::Solver, SolverFields{std::move(*core)});
}

constexpr const char* solve_names[] = {"y"};
constexpr Params solve_params{"Solver.solve()", solve_names, 1, 1};

PyObject* solver_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fast(solve_params, args, nargsf, kwnames, a)) return nullptr;
  auto y = take_array(a[0], "y", 1, Dtype::F64);
  if (!y) return nullptr;
  const CoreSolver& s = solver_of(self);
  // The length is checked before any data is gathered, e.g. n_obs 100 against a y of length 99.
  if (y->len() != s.n_obs()) return value_err(TesmarError{TesmarError::ResponseLengthMismatch{s.n_obs(), y->len()}});
  std::vector<double> gathered;
  // The view points either into the array's own buffer or into `gathered`. Only when it points
  // into the copy can the borrow end now; otherwise the buffer must stay borrowed while the solve
  // reads it.
  const std::span<const double> values = f64_values(*y, gathered);
  if (!gathered.empty()) y->done_reading();
  auto r = without_lock([&] { return s.solve(values); });
  if (!r) return value_err(r.error());
  return into_py_result(std::move(*r));
}

constexpr const char* batch_names[] = {"y_matrix"};
constexpr Params batch_params{"Solver.solve_batch()", batch_names, 1, 1};

PyObject* solver_solve_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fast(batch_params, args, nargsf, kwnames, a)) return nullptr;
  auto ym = take_array(a[0], "y_matrix", 2, Dtype::F64);
  if (!ym) return nullptr;
  const CoreSolver& s = solver_of(self);
  // Each column is copied out, so the input buffer is released before the length check and the
  // solve.
  const std::vector<std::vector<double>> columns = extract_columns(*ym);
  ym->done_reading();
  const std::uint64_t n_obs = s.n_obs();
  const std::uint64_t n_dofs = s.n_dofs();
  // The row count must equal n_obs; the number of columns k is free.
  if (ym->len() != n_obs) return value_err(TesmarError{TesmarError::ResponseLengthMismatch{n_obs, ym->len()}});
  // The spans view `columns`, which outlives the unlocked batch solve.
  std::vector<std::span<const double>> spans(columns.begin(), columns.end());
  auto r = without_lock([&] { return s.solve_batch(spans); });
  if (!r) return value_err(r.error());
  // n_dofs and n_obs give the row counts of the returned coefficient and demeaned arrays.
  return into_py_batch_result(std::move(*r), n_dofs, n_obs);
}

// A solver built without a preconditioner returns None; otherwise it returns a clone, so the
// Python object shares no state with the solver.
PyObject* solver_preconditioner(PyObject* self) {
  const auto& pre = solver_of(self).preconditioner();
  if (!pre) Py_RETURN_NONE;
  return new_fe_preconditioner(pre->clone());
}

PyObject* solver_n_dofs(PyObject* self) { return py_u64(solver_of(self).n_dofs()); }
PyObject* solver_n_obs(PyObject* self) { return py_u64(solver_of(self).n_obs()); }
// The fast-call wrappers are cast through a plain function pointer to the `PyCFunction` type that
// the table requires; the flags tell Python the real signature.
PyMethodDef solver_methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<&solver_solve>)),
     METH_FASTCALL | METH_KEYWORDS, "solve($self, y)\n--\n\nSolve for a single response vector."},
    {"solve_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<&solver_solve_batch>)),
     METH_FASTCALL | METH_KEYWORDS,
     "solve_batch($self, y_matrix)\n--\n\nSolve for multiple response vectors in parallel.\n\n"
     "`Y` is a 2-D array of shape `(n_obs, k)` where each column is a\nseparate response vector."},
    {"preconditioner", &noargs_method<&solver_preconditioner>, METH_NOARGS,
     "preconditioner($self)\n--\n\nReturn the built preconditioner, or ``None`` if unconfigured.\n\n"
     "The returned object is picklable and can be passed to a new\n"
     "``Solver(\u2026, preconditioner=p)`` to skip the expensive build step."},
    {nullptr, nullptr, 0, nullptr},
};

// Both attributes are read-only, since no setter is given.
PyGetSetDef solver_getset[] = {
    {"n_dofs", &get_slot<&solver_n_dofs>, nullptr, "Number of DOFs (coefficients) in the model.", nullptr},
    {"n_obs", &get_slot<&solver_n_obs>, nullptr, "Number of observations.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot solver_slots[] = {
    {Py_tp_methods, solver_methods},
    {Py_tp_getset, solver_getset},
    {0, nullptr},
};

}  // namespace

// Module "builtins" marks a class that pickle need not find. Instances are made by `solver_new`
// through the call wrapper, and `dealloc` destroys the held core solver.
const ClassSpec solver_spec{
    "Solver",
    "builtins",
    "(categories, config=None, weights=None, preconditioner=None)",
    "Persistent solver that reuses preconditioners across multiple solves.\n\n"
    "Build once with `Solver(categories, ...)`, then call `solve()` or\n"
    "`solve_batch()` repeatedly. The expensive preconditioner factorization\n"
    "happens only at construction time.",
    sizeof(PySolver),
    &new_slot<&solver_new>,
    &dealloc<PySolver>,
    solver_slots,
    nullptr};

}  // namespace _tesmar
