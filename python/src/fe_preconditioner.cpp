#include "fe_preconditioner.hpp"

#include <cstdio>
#include <string>

#include "enums.hpp"

namespace _tesmar {

namespace {

// ---- FePreconditioner ------------------------------------------------------

constexpr const char* fe_new_names[] = {"data"};
constexpr Params fe_new_params{"FePreconditioner()", fe_new_names, 1, 1};

PyObject* fe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args(fe_new_params, args, kwargs, a)) return nullptr;
  return not_implemented("FePreconditioner(data)");
}

constexpr const char* apply_names[] = {"x"};
constexpr Params apply_params{"FePreconditioner.apply()", apply_names, 1, 1};

PyObject* fe_apply(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fast(apply_params, args, nargsf, kwnames, a)) return nullptr;
  return not_implemented("FePreconditioner.apply");
}

PyObject* fe_diagnostics(PyObject*) { return not_implemented("FePreconditioner.additive_schwarz_diagnostics"); }
PyObject* fe_reduce(PyObject*) { return not_implemented("FePreconditioner.__reduce__"); }
PyObject* fe_repr(PyObject*) { return not_implemented("FePreconditioner.__repr__"); }
PyObject* fe_nrows(PyObject*) { return not_implemented("FePreconditioner.nrows"); }
PyObject* fe_ncols(PyObject*) { return not_implemented("FePreconditioner.ncols"); }
PyObject* fe_n_subdomains(PyObject*) { return not_implemented("FePreconditioner.n_subdomains"); }
PyObject* fe_inner_work(PyObject*) { return not_implemented("FePreconditioner.subdomain_inner_parallel_work"); }

PyMethodDef fe_methods[] = {
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<&fe_apply>)),
     METH_FASTCALL | METH_KEYWORDS, "apply($self, x)\n--\n\nApply the preconditioner: ``y = M\u207B\u00B9 x``."},
    {"additive_schwarz_diagnostics", &noargs_method<&fe_diagnostics>, METH_NOARGS,
     "additive_schwarz_diagnostics($self)\n--\n\nAdditive Schwarz diagnostics, if this is an additive "
     "preconditioner."},
    {"__reduce__", &noargs_method<&fe_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickle support: serialize to ``(bytes,)`` constructor arg."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fe_getset[] = {
    {"nrows", &get_slot<&fe_nrows>, nullptr, "Number of rows (DOFs).", nullptr},
    {"ncols", &get_slot<&fe_ncols>, nullptr, "Number of columns (DOFs).", nullptr},
    {"n_subdomains", &get_slot<&fe_n_subdomains>, nullptr, "Number of Schwarz subdomains in the built preconditioner.",
     nullptr},
    {"subdomain_inner_parallel_work", &get_slot<&fe_inner_work>, nullptr,
     "Estimated nested-parallel work per subdomain.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot fe_slots[] = {
    {Py_tp_methods, fe_methods},
    {Py_tp_getset, fe_getset},
    {Py_tp_repr, slot_fn(&unary_slot<&fe_repr>)},
    {0, nullptr},
};

// ---- AdditiveSchwarzDiagnostics ---------------------------------------------

const DiagnosticsFields& dg(PyObject* self) { return payload<PyAdditiveSchwarzDiagnostics>(self); }

PyObject* dg_reduction(PyObject* self) { return new_enum_member(Cls::ReductionStrategy, dg(self).reduction_strategy); }
PyObject* dg_resolved(PyObject* self) {
  return new_enum_member(Cls::ReductionStrategy, dg(self).resolved_reduction_strategy);
}
PyObject* dg_total_inner(PyObject* self) { return py_u64(dg(self).total_inner_parallel_work); }
PyObject* dg_max_inner(PyObject* self) { return py_u64(dg(self).max_inner_parallel_work); }
PyObject* dg_scatter_dofs(PyObject* self) { return py_u64(dg(self).total_scatter_dofs); }
PyObject* dg_capacity(PyObject* self) { return py_f64(dg(self).outer_parallel_capacity); }
PyObject* dg_overlap(PyObject* self) { return py_f64(dg(self).scatter_overlap); }

std::string fixed3(double v) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", v);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.3f", v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

PyObject* dg_repr(PyObject* self) {
  const DiagnosticsFields& d = dg(self);
  std::string s = "AdditiveSchwarzDiagnostics(reduction_strategy=";
  s += reduction_strategy_text(d.reduction_strategy);
  s += ", resolved_reduction_strategy=";
  s += reduction_strategy_text(d.resolved_reduction_strategy);
  s += ", total_inner_parallel_work=" + std::to_string(d.total_inner_parallel_work);
  s += ", max_inner_parallel_work=" + std::to_string(d.max_inner_parallel_work);
  s += ", total_scatter_dofs=" + std::to_string(d.total_scatter_dofs);
  s += ", outer_parallel_capacity=" + fixed3(d.outer_parallel_capacity);
  s += ", scatter_overlap=" + fixed3(d.scatter_overlap);
  s += ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyGetSetDef dg_getset[] = {
    {"reduction_strategy", &get_slot<&dg_reduction>, nullptr, nullptr, nullptr},
    {"resolved_reduction_strategy", &get_slot<&dg_resolved>, nullptr, nullptr, nullptr},
    {"total_inner_parallel_work", &get_slot<&dg_total_inner>, nullptr, nullptr, nullptr},
    {"max_inner_parallel_work", &get_slot<&dg_max_inner>, nullptr, nullptr, nullptr},
    {"total_scatter_dofs", &get_slot<&dg_scatter_dofs>, nullptr, nullptr, nullptr},
    {"outer_parallel_capacity", &get_slot<&dg_capacity>, nullptr, nullptr, nullptr},
    {"scatter_overlap", &get_slot<&dg_overlap>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot dg_slots[] = {
    {Py_tp_getset, dg_getset},
    {Py_tp_repr, slot_fn(&unary_slot<&dg_repr>)},
    {0, nullptr},
};

}  // namespace

const ClassSpec fe_preconditioner_spec{
    "FePreconditioner",
    "tesmar._tesmar",
    "(data)",
    "A pre-built preconditioner that can be pickled and reused.\n\n"
    "Obtained via ``Solver.preconditioner()``.  Pass it back to a new\n"
    "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation.",
    sizeof(PyFePreconditioner),
    &new_slot<&fe_new>,
    &dealloc<PyFePreconditioner>,
    fe_slots,
    nullptr};

const ClassSpec additive_schwarz_diagnostics_spec{"AdditiveSchwarzDiagnostics",
                                                  "builtins",
                                                  "",
                                                  "",
                                                  sizeof(PyAdditiveSchwarzDiagnostics),
                                                  nullptr,
                                                  &dealloc<PyAdditiveSchwarzDiagnostics>,
                                                  dg_slots,
                                                  nullptr};

}  // namespace _tesmar
