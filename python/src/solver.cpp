#include "solver.hpp"

namespace _tesmar {

namespace {

constexpr const char* new_names[] = {"categories", "config", "weights", "preconditioner"};
constexpr Params new_params{"Solver()", new_names, 4, 1};

PyObject* solver_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_args(new_params, args, kwargs, a)) return nullptr;
  return not_implemented("Solver(categories, ...)");
}

constexpr const char* solve_names[] = {"y"};
constexpr Params solve_params{"Solver.solve()", solve_names, 1, 1};

PyObject* solver_solve(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fast(solve_params, args, nargsf, kwnames, a)) return nullptr;
  return not_implemented("Solver.solve");
}

constexpr const char* batch_names[] = {"y_matrix"};
constexpr Params batch_params{"Solver.solve_batch()", batch_names, 1, 1};

PyObject* solver_solve_batch(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fast(batch_params, args, nargsf, kwnames, a)) return nullptr;
  return not_implemented("Solver.solve_batch");
}

PyObject* solver_preconditioner(PyObject*) { return not_implemented("Solver.preconditioner"); }
PyObject* solver_n_dofs(PyObject*) { return not_implemented("Solver.n_dofs"); }
PyObject* solver_n_obs(PyObject*) { return not_implemented("Solver.n_obs"); }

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
