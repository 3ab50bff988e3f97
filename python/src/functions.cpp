#include "functions.hpp"

namespace _tesmar {

namespace {

constexpr const char* solve_names[] = {"categories", "y", "config", "weights", "preconditioner"};
constexpr Params solve_params{"solve()", solve_names, 5, 2};

PyObject* solve_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_fast(solve_params, args, nargsf, kwnames, a)) return nullptr;
  return not_implemented("solve");
}

constexpr const char* batch_names[] = {"categories", "Y", "config", "weights", "preconditioner"};
constexpr Params batch_params{"solve_batch()", batch_names, 5, 2};

PyObject* solve_batch_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_fast(batch_params, args, nargsf, kwnames, a)) return nullptr;
  return not_implemented("solve_batch");
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

PyMethodDef solve_def{"solve", as_cfunction(&fast_method<&solve_body>), METH_FASTCALL | METH_KEYWORDS,
                      "solve(categories, y, config=None, weights=None, preconditioner=None)\n--\n\n"};
PyMethodDef solve_batch_def{"solve_batch", as_cfunction(&fast_method<&solve_batch_body>),
                            METH_FASTCALL | METH_KEYWORDS,
                            "solve_batch(categories, Y, config=None, weights=None, preconditioner=None)\n--\n\n"};

}  // namespace _tesmar
