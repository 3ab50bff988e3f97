/*
 * Implements two Python classes over the core preconditioner. FePreconditioner holds a built
 * preconditioner by value: the constructor decodes it from a bytes record, and __reduce__ encodes
 * it back, so pickling round-trips through that constructor. apply runs it on a float64 vector.
 * AdditiveSchwarzDiagnostics is a fixed snapshot of an additive preconditioner's work figures,
 * with the reduction strategy resolved against the thread count current at the moment of the call.
 * Its spec gives no constructor, so such objects come only from additive_schwarz_diagnostics.
 */
#include "fe_preconditioner.hpp"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "enums.hpp"
#include "precond_record.hpp"
#include "record.hpp"

namespace _tesmar {

namespace {

// ---- FePreconditioner ------------------------------------------------------

namespace pc = tesmar::operator_::preconditioner;

// Assumes `self` is an FePreconditioner whose payload was built; every method and getter below
// reaches the core object through here.
const pc::FePreconditioner& pre_of(PyObject* self) { return held_preconditioner(self); }

// The payload is destroyed only when `built` is set, so a zero-filled object from tp_alloc frees
// without running a destructor on garbage. The type reference is dropped last because each
// instance of a heap type holds one.
void fe_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = as<PyFePreconditioner>(self);
  if (obj->built) obj->value.~FePreconditionerFields();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* fe_new_names[] = {"data"};
constexpr Params fe_new_params{"FePreconditioner()", fe_new_names, 1, 1};

// Decode and read failures both surface as ValueError, with the record's common prefix followed by
// the reason text for `f`.
PyObject* decode_failure(record::Failure f) {
  std::string text = record::kDecodePrefix;
  text += record::reason_text(f);
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// This constructor is also what unpickling calls, with the single bytes argument produced by
// fe_reduce.
PyObject* fe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args(fe_new_params, args, kwargs, a)) return nullptr;
  PyObject* data = a[0];
  if (!PyBytes_Check(data)) {
    arg_kind_error(data, "data", "PyBytes");
    return nullptr;
  }
  // The record is decoded from a view over the bytes object's buffer; the object stays alive
  // through `a` for the whole call.
  const auto* bytes = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data));
  const std::span<const std::byte> view(bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  record::Record rec;
  const record::Failure f = record::decode(view, rec);
  if (f != record::Failure::None) return decode_failure(f);
  auto pre = read_preconditioner(std::move(rec));
  // A record that decodes but fails the core's own consistency checks is reported with the same
  // Invalid reason as a malformed one.
  if (!pre) return decode_failure(record::Failure::Invalid);
  return new_fe_preconditioner(std::move(*pre));
}

constexpr const char* apply_names[] = {"x"};
constexpr Params apply_params{"FePreconditioner.apply()", apply_names, 1, 1};

PyObject* fe_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_fast(apply_params, args, nargsf, kwnames, a)) return nullptr;
  // Only one-dimensional float64 arrays are accepted; both C and Fortran order pass, since for one
  // dimension either means the elements are adjacent.
  auto x = take_array(a[0], "x", 1, Dtype::F64);
  if (!x) return nullptr;
  if (!x->c_contiguous && !x->f_contiguous) {
    PyErr_SetString(PyExc_ValueError, "x must be contiguous");
    return nullptr;
  }
  const pc::FePreconditioner& p = pre_of(self);
  const std::uint64_t n = p.nrows();
  // A length mismatch is refused before any work, e.g. x of length 5 against nrows 8 gives "x has
  // length 5 but preconditioner expects 8".
  if (x->len() != n) {
    const std::string text =
        "x has length " + std::to_string(x->len()) + " but preconditioner expects " + std::to_string(n);
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
  }
  std::vector<double> gathered;
  // `xs` may view the array directly or point into `gathered`, so `gathered` must live until apply
  // returns.
  const std::span<const double> xs = f64_values(*x, gathered);
  // The output starts zeroed at nrows entries and is handed to Python as a new array without a
  // further copy of its values.
  std::vector<double> y(n, 0.0);
  p.apply(xs, y);  // with the interpreter lock held; NaN on failure
  return array_from_vector(std::move(y));
}

PyObject* fe_diagnostics(PyObject* self) {
  const pc::FePreconditioner::Additive* add = pre_of(self).additive();
  // Multiplicative preconditioners have no additive part, so the method returns None for them.
  if (add == nullptr) Py_RETURN_NONE;
  const pc::AdditiveStats& stats = add->stats;
  // The resolution depends on current_threads() at this call, so the same preconditioner can
  // report different resolved strategies under different thread settings; the snapshot keeps
  // whichever was chosen here.
  const pc::ResolvedStrategy resolved = pc::resolve_strategy(stats, add->reduction, pc::current_threads());
  DiagnosticsFields d;
  d.total_inner_parallel_work = stats.total_inner_parallel_work;
  d.max_inner_parallel_work = stats.max_inner_parallel_work;
  d.total_scatter_dofs = stats.total_scatter_dofs;
  d.outer_parallel_capacity = stats.outer_parallel_capacity();
  d.scatter_overlap = stats.scatter_overlap();
  d.reduction_strategy = static_cast<std::uint8_t>(add->reduction);
  d.resolved_reduction_strategy = static_cast<std::uint8_t>(resolved.strategy());
  return new_diagnostics(d);
}

PyObject* fe_reduce(PyObject* self) {
  // An empty result means encoding failed, which is a RuntimeError rather than a ValueError since
  // the input was not at fault.
  auto bytes = write_preconditioner(pre_of(self));
  if (!bytes) {
    PyErr_SetString(PyExc_RuntimeError, record::kEncodeFailure);
    return nullptr;
  }
  Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                  static_cast<Py_ssize_t>(bytes->size())));
  if (!data) return nullptr;
  // The native encoding is released once its contents are in the bytes object, so only one copy is
  // held while the tuple is built.
  bytes.reset();
  // Returns (type, (data,)): unpickling calls FePreconditioner(data), which goes through fe_new.
  // The "O" format takes its own references to both objects.
  return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), data.get());
}

PyObject* fe_repr(PyObject* self) {
  const pc::FePreconditioner& p = pre_of(self);
  // For example an additive preconditioner over 1200 rows prints as "FePreconditioner(Additive,
  // n=1200)".
  const std::string s = std::string("FePreconditioner(") + (p.is_additive() ? "Additive" : "Multiplicative") +
                        ", n=" + std::to_string(p.nrows()) + ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* fe_nrows(PyObject* self) { return py_u64(pre_of(self).nrows()); }
// ncols reports the same figure as nrows.
PyObject* fe_ncols(PyObject* self) { return py_u64(pre_of(self).nrows()); }
PyObject* fe_n_subdomains(PyObject* self) { return py_u64(pre_of(self).n_subdomains()); }
PyObject* fe_inner_work(PyObject* self) {
  const std::vector<std::uint64_t> work = pre_of(self).subdomain_inner_parallel_work();
  // On a failed item the partly filled list is released; PyList_SET_ITEM takes over each item's
  // reference, so items already stored go with it.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(work.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < work.size(); ++i) {
    PyObject* item = py_u64(work[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// apply is a fastcall method stored through a generic function pointer; each table ends with an
// all-null sentinel entry.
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

// tp_new and tp_dealloc are not listed here; they come from the ClassSpec below.
const PyType_Slot fe_slots[] = {
    {Py_tp_methods, fe_methods},
    {Py_tp_getset, fe_getset},
    {Py_tp_repr, slot_fn(&unary_slot<&fe_repr>)},
    {0, nullptr},
};

// ---- AdditiveSchwarzDiagnostics ---------------------------------------------

const DiagnosticsFields& dg(PyObject* self) { return payload<PyAdditiveSchwarzDiagnostics>(self); }

// Each read hands out a new enum member object, equal to the class attribute but not the same
// object, so callers should compare with == rather than `is`.
PyObject* dg_reduction(PyObject* self) { return new_enum_member(Cls::ReductionStrategy, dg(self).reduction_strategy); }
PyObject* dg_resolved(PyObject* self) {
  return new_enum_member(Cls::ReductionStrategy, dg(self).resolved_reduction_strategy);
}
PyObject* dg_total_inner(PyObject* self) { return py_u64(dg(self).total_inner_parallel_work); }
PyObject* dg_max_inner(PyObject* self) { return py_u64(dg(self).max_inner_parallel_work); }
PyObject* dg_scatter_dofs(PyObject* self) { return py_u64(dg(self).total_scatter_dofs); }
PyObject* dg_capacity(PyObject* self) { return py_f64(dg(self).outer_parallel_capacity); }
PyObject* dg_overlap(PyObject* self) { return py_f64(dg(self).scatter_overlap); }

// Formats with three decimals, e.g. 0.25 becomes "0.250". A result too long for the stack buffer
// is formatted again into a string of the exact size reported by the first call; a negative return
// gives an empty string.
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

// Strategy fields print as bare texts rather than enum reprs, and the two floats as three-decimal
// numbers.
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

// `built` is set only after make_instance succeeds, so dealloc never destroys a payload that was
// not constructed.
PyObject* new_fe_preconditioner(pc::FePreconditioner&& pre) {
  PyObject* self = make_instance<PyFePreconditioner>(Cls::FePreconditioner, FePreconditionerFields{std::move(pre)});
  if (self != nullptr) as<PyFePreconditioner>(self)->built = true;
  return self;
}

// The "(data)" text signature is joined with the class name and docstring when the type is made.
const ClassSpec fe_preconditioner_spec{
    "FePreconditioner",
    "tesmar._tesmar",
    "(data)",
    "A pre-built preconditioner that can be pickled and reused.\n\n"
    "Obtained via ``Solver.preconditioner()``.  Pass it back to a new\n"
    "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation.",
    sizeof(PyFePreconditioner),
    &new_slot<&fe_new>,
    &fe_dealloc,
    fe_slots,
    nullptr};

// No tp_new is given, so calling the class raises TypeError; instances are made only by
// new_diagnostics.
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
