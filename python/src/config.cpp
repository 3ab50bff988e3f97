/*
 * Defines the constructors, read-only attributes and class specs of the seven configuration
 * classes. Each constructor binds positional and keyword arguments into a fixed array through its
 * Params record, converts only the slots that were given, and builds the instance from the filled
 * fields struct with make_instance_of only after every check has passed, so a refused argument
 * leaves no half-made object. Absent arguments keep the defaults that config.hpp writes into the
 * fields structs. Getters build a new Python value from the payload on each read. The ClassSpec
 * records at the end join each type's size, constructor, deallocator and slot table.
 */
#include "config.hpp"

#include "enums.hpp"

namespace _tesmar {

namespace {

// An enum-valued argument: a member of that enum class, nothing else.
bool arg_enum(PyObject* o, Cls cls, const char* name, const char* class_name, std::uint8_t& out) {
  // Membership is tested with is_instance against the enum class, so a plain integer is refused
  // even when its value names a member; what is stored is the member's byte as enum_value reads
  // it.
  if (!is_instance(o, cls)) return arg_kind_error(o, name, class_name);
  out = enum_value(o);
  return true;
}

// ---- CG / GMRES ----------------------------------------------------------

constexpr const char* cg_names[] = {"tol", "maxiter", "operator", "max_refinements"};
// The position of each name here is the index cg_new reads from `a`: tol is a[0] and
// max_refinements a[3]. The list and the reads must change together.
constexpr Params cg_params{"CG()", cg_names, 4, 0};

PyObject* cg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_args(cg_params, args, kwargs, a)) return nullptr;
  CgFields f;
  // A null slot means the argument was not given, and the field keeps its CgFields default. The
  // first conversion that fails returns null at once, before any instance exists.
  if (a[0] && !arg_f64(a[0], "tol", f.tol)) return nullptr;
  if (a[1] && !arg_u64(a[1], "maxiter", f.maxiter)) return nullptr;
  if (a[2] && !arg_enum(a[2], Cls::OperatorRepr, "operator", "OperatorRepr", f.operator_)) return nullptr;
  if (a[3] && !arg_u64(a[3], "max_refinements", f.max_refinements)) return nullptr;
  return make_instance_of<PyCG>(type, f);
}

// restart comes third for GMRES, so a[2] is restart here and operator moves to a[3], unlike in
// cg_new.
constexpr const char* gmres_names[] = {"tol", "maxiter", "restart", "operator", "max_refinements"};
constexpr Params gmres_params{"GMRES()", gmres_names, 5, 0};

PyObject* gmres_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!bind_args(gmres_params, args, kwargs, a)) return nullptr;
  GmresFields f;
  if (a[0] && !arg_f64(a[0], "tol", f.tol)) return nullptr;
  if (a[1] && !arg_u64(a[1], "maxiter", f.maxiter)) return nullptr;
  if (a[2] && !arg_u64(a[2], "restart", f.restart)) return nullptr;
  if (a[3] && !arg_enum(a[3], Cls::OperatorRepr, "operator", "OperatorRepr", f.operator_)) return nullptr;
  if (a[4] && !arg_u64(a[4], "max_refinements", f.max_refinements)) return nullptr;
  return make_instance_of<PyGMRES>(type, f);
}

// These getters are templates because CgFields and GmresFields both have tol, maxiter, operator_
// and max_refinements; get_restart below is not, since only GmresFields has restart.
template <class Py>
PyObject* get_tol(PyObject* self) { return py_f64(payload<Py>(self).tol); }
template <class Py>
PyObject* get_maxiter(PyObject* self) { return py_u64(payload<Py>(self).maxiter); }
// new_enum_member allocates a new member object on each read, so the result equals the class
// attribute by value but is not the same object.
template <class Py>
PyObject* get_operator(PyObject* self) { return new_enum_member(Cls::OperatorRepr, payload<Py>(self).operator_); }
template <class Py>
PyObject* get_max_refinements(PyObject* self) { return py_u64(payload<Py>(self).max_refinements); }
PyObject* get_restart(PyObject* self) { return py_u64(payload<PyGMRES>(self).restart); }

// Each entry has a getter and a null setter, so these attributes can be read but not assigned; the
// all-null entry ends the table.
PyGetSetDef cg_getset[] = {
    {"tol", &get_slot<&get_tol<PyCG>>, nullptr, nullptr, nullptr},
    {"maxiter", &get_slot<&get_maxiter<PyCG>>, nullptr, nullptr, nullptr},
    {"operator", &get_slot<&get_operator<PyCG>>, nullptr, nullptr, nullptr},
    {"max_refinements", &get_slot<&get_max_refinements<PyCG>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef gmres_getset[] = {
    {"tol", &get_slot<&get_tol<PyGMRES>>, nullptr, nullptr, nullptr},
    {"maxiter", &get_slot<&get_maxiter<PyGMRES>>, nullptr, nullptr, nullptr},
    {"restart", &get_slot<&get_restart>, nullptr, nullptr, nullptr},
    {"operator", &get_slot<&get_operator<PyGMRES>>, nullptr, nullptr, nullptr},
    {"max_refinements", &get_slot<&get_max_refinements<PyGMRES>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot cg_slots[] = {{Py_tp_getset, cg_getset}, {0, nullptr}};
const PyType_Slot gmres_slots[] = {{Py_tp_getset, gmres_getset}, {0, nullptr}};

// ---- AdditiveSchwarz / MultiplicativeSchwarz -------------------------------

constexpr const char* additive_names[] = {"local_solver", "reduction"};
constexpr Params additive_params{"AdditiveSchwarz()", additive_names, 2, 0};

PyObject* additive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_args(additive_params, args, kwargs, a)) return nullptr;
  AdditiveSchwarzFields f;
  // None and an absent argument both give an empty Ref. Any other object is kept as given without
  // a type check; extract_local_solver_or_default in convert.cpp refuses anything but a
  // SchurComplement when the preconditioner is used.
  f.local_solver = Ref::borrow(none_as_absent(a[0]));
  if (a[1] && !arg_enum(a[1], Cls::ReductionStrategy, "reduction", "ReductionStrategy", f.reduction)) return nullptr;
  // The fields are moved because they hold a Ref; a copy would take and drop an extra reference.
  return make_instance_of<PyAdditiveSchwarz>(type, std::move(f));
}

constexpr const char* multiplicative_names[] = {"local_solver"};
constexpr Params multiplicative_params{"MultiplicativeSchwarz()", multiplicative_names, 1, 0};

PyObject* multiplicative_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args(multiplicative_params, args, kwargs, a)) return nullptr;
  MultiplicativeSchwarzFields f;
  f.local_solver = Ref::borrow(none_as_absent(a[0]));
  return make_instance_of<PyMultiplicativeSchwarz>(type, std::move(f));
}

// An empty Ref reads back as None, so AdditiveSchwarz() and AdditiveSchwarz(local_solver=None)
// show the same attribute.
template <class Py>
PyObject* get_local_solver(PyObject* self) { return payload<Py>(self).local_solver.new_ref_or_none(); }
PyObject* get_reduction(PyObject* self) {
  return new_enum_member(Cls::ReductionStrategy, payload<PyAdditiveSchwarz>(self).reduction);
}

PyGetSetDef additive_getset[] = {
    {"local_solver", &get_slot<&get_local_solver<PyAdditiveSchwarz>>, nullptr, nullptr, nullptr},
    {"reduction", &get_slot<&get_reduction>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef multiplicative_getset[] = {
    {"local_solver", &get_slot<&get_local_solver<PyMultiplicativeSchwarz>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot additive_slots[] = {{Py_tp_getset, additive_getset}, {0, nullptr}};
const PyType_Slot multiplicative_slots[] = {{Py_tp_getset, multiplicative_getset}, {0, nullptr}};

// ---- NimbraConfig / ApproxSchurConfig --------------------------------------

constexpr const char* seed_split_names[] = {"seed", "split"};
constexpr Params nimbra_params{"NimbraConfig()", seed_split_names, 2, 0};
constexpr Params approx_schur_params{"ApproxSchurConfig()", seed_split_names, 2, 0};

// One constructor serves NimbraConfig and ApproxSchurConfig: Py picks the object layout and P the
// class's own Params record, while both read the same SeedSplitFields.
template <class Py, const Params& P>
PyObject* seed_split_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_args(P, args, kwargs, a)) return nullptr;
  SeedSplitFields f;
  if (a[0] && !arg_u64(a[0], "seed", f.seed)) return nullptr;
  if (a[1] && !arg_u32(a[1], "split", f.split)) return nullptr;
  // The check runs after conversion, so only an explicit split=0 is refused; NimbraConfig() keeps
  // the default split of 1, and NimbraConfig(split=0) raises ValueError with no instance made.
  if (f.split == 0) {
    PyErr_SetString(PyExc_ValueError, "split must be >= 1");
    return nullptr;
  }
  return make_instance_of<Py>(type, f);
}

template <class Py>
PyObject* get_seed(PyObject* self) { return py_u64(payload<Py>(self).seed); }
// split is a 32-bit field, so it is returned through PyLong_FromUnsignedLong rather than py_u64.
template <class Py>
PyObject* get_split(PyObject* self) { return PyLong_FromUnsignedLong(payload<Py>(self).split); }

// A variable template: each Py type gets its own getset array whose getters read that type's
// payload.
template <class Py>
PyGetSetDef seed_split_getset[] = {
    {"seed", &get_slot<&get_seed<Py>>, nullptr, nullptr, nullptr},
    {"split", &get_slot<&get_split<Py>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot nimbra_slots[] = {{Py_tp_getset, seed_split_getset<PyNimbraConfig>}, {0, nullptr}};
const PyType_Slot approx_schur_slots[] = {{Py_tp_getset, seed_split_getset<PyApproxSchurConfig>}, {0, nullptr}};

// ---- SchurComplement -------------------------------------------------------

constexpr const char* schur_names[] = {"nimbra", "approx_schur", "dense_threshold"};
constexpr Params schur_params{"SchurComplement()", schur_names, 3, 0};

PyObject* schur_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_args(schur_params, args, kwargs, a)) return nullptr;
  SchurComplementFields f;
  // Unlike the CG and GMRES constructors, this one maps None to absent for every argument,
  // including dense_threshold, so dense_threshold=None keeps the default from
  // SchurComplementFields.
  if (PyObject* o = none_as_absent(a[0])) {
    // These type checks are what let convert.cpp cast nimbra and approx_schur straight to their
    // payloads without testing them again.
    if (!is_instance(o, Cls::NimbraConfig)) {
      arg_kind_error(o, "nimbra", "NimbraConfig");
      return nullptr;
    }
    f.nimbra = Ref::borrow(o);
  }
  if (PyObject* o = none_as_absent(a[1])) {
    if (!is_instance(o, Cls::ApproxSchurConfig)) {
      arg_kind_error(o, "approx_schur", "ApproxSchurConfig");
      return nullptr;
    }
    f.approx_schur = Ref::borrow(o);
  }
  if (PyObject* o = none_as_absent(a[2])) {
    if (!arg_u64(o, "dense_threshold", f.dense_threshold)) return nullptr;
  }
  return make_instance_of<PySchurComplement>(type, std::move(f));
}

PyObject* get_nimbra(PyObject* self) { return payload<PySchurComplement>(self).nimbra.new_ref_or_none(); }
PyObject* get_approx_schur(PyObject* self) { return payload<PySchurComplement>(self).approx_schur.new_ref_or_none(); }
PyObject* get_dense_threshold(PyObject* self) { return py_u64(payload<PySchurComplement>(self).dense_threshold); }

PyGetSetDef schur_getset[] = {
    {"nimbra", &get_slot<&get_nimbra>, nullptr, nullptr, nullptr},
    {"approx_schur", &get_slot<&get_approx_schur>, nullptr, nullptr, nullptr},
    {"dense_threshold", &get_slot<&get_dense_threshold>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot schur_slots[] = {{Py_tp_getset, schur_getset}, {0, nullptr}};

}  // namespace

// The third string is signature text only; cg_new takes its defaults from CgFields and never reads
// it, so the two are kept in step by hand. The last field is null here, where the enum specs pass
// their add_members function.
const ClassSpec cg_spec{"CG", "builtins", "(tol=1e-8, maxiter=1000, operator=..., max_refinements=2)", "",
                        sizeof(PyCG), &new_slot<&cg_new>, &dealloc<PyCG>, cg_slots, nullptr};
const ClassSpec gmres_spec{"GMRES", "builtins",
                           "(tol=1e-8, maxiter=1000, restart=30, operator=..., max_refinements=2)", "",
                           sizeof(PyGMRES), &new_slot<&gmres_new>, &dealloc<PyGMRES>, gmres_slots, nullptr};
const ClassSpec additive_schwarz_spec{"AdditiveSchwarz", "builtins", "(local_solver=None, reduction=...)", "",
                                      sizeof(PyAdditiveSchwarz), &new_slot<&additive_new>,
                                      &dealloc<PyAdditiveSchwarz>, additive_slots, nullptr};
const ClassSpec multiplicative_schwarz_spec{"MultiplicativeSchwarz", "builtins", "(local_solver=None)", "",
                                            sizeof(PyMultiplicativeSchwarz), &new_slot<&multiplicative_new>,
                                            &dealloc<PyMultiplicativeSchwarz>, multiplicative_slots, nullptr};
const ClassSpec nimbra_config_spec{"NimbraConfig", "builtins", "(seed=0, split=1)", "",
                                   sizeof(PyNimbraConfig), &new_slot<&seed_split_new<PyNimbraConfig, nimbra_params>>,
                                   &dealloc<PyNimbraConfig>, nimbra_slots, nullptr};
const ClassSpec approx_schur_config_spec{
    "ApproxSchurConfig", "builtins", "(seed=0, split=1)", "", sizeof(PyApproxSchurConfig),
    &new_slot<&seed_split_new<PyApproxSchurConfig, approx_schur_params>>, &dealloc<PyApproxSchurConfig>,
    approx_schur_slots, nullptr};
const ClassSpec schur_complement_spec{"SchurComplement", "builtins",
                                      "(nimbra=None, approx_schur=None, dense_threshold=None)", "",
                                      sizeof(PySchurComplement), &new_slot<&schur_new>, &dealloc<PySchurComplement>,
                                      schur_slots, nullptr};

}  // namespace _tesmar
