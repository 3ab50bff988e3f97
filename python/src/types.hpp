#pragma once
// The module's classes: their registration order, how each type object is
// described and made (once per process), and the instance layout helpers
// shared by every class.

#include <cstddef>
#include <new>
#include <utility>

#include "binding.hpp"

namespace _tesmar {

// The classes in registration order.
enum class Cls : int {
  SolveResult,
  BatchSolveResult,
  CG,
  GMRES,
  AdditiveSchwarz,
  AdditiveSchwarzDiagnostics,
  MultiplicativeSchwarz,
  ReductionStrategy,
  OperatorRepr,
  Preconditioner,
  NimbraConfig,
  ApproxSchurConfig,
  SchurComplement,
  FePreconditioner,
  Solver,
};
inline constexpr int class_count = 15;

// How one type object is made. Each area's source file defines the specs of
// its classes.
struct ClassSpec {
  const char* name;            // the bare Python name
  const char* module;          // "builtins", or "tesmar._tesmar" for a class pickle must find
  const char* text_signature;  // "" when the class has none
  const char* doc;             // "" when the class has none
  int basicsize;
  newfunc tp_new;              // null: construction is refused
  destructor tp_dealloc;
  const PyType_Slot* slots;    // further slots, ended by {0, nullptr}
  bool (*finish)(PyTypeObject* type);  // run once after creation (enum members); may be null
};

extern const ClassSpec solve_result_spec;
extern const ClassSpec batch_solve_result_spec;
extern const ClassSpec cg_spec;
extern const ClassSpec gmres_spec;
extern const ClassSpec additive_schwarz_spec;
extern const ClassSpec additive_schwarz_diagnostics_spec;
extern const ClassSpec multiplicative_schwarz_spec;
extern const ClassSpec reduction_strategy_spec;
extern const ClassSpec operator_repr_spec;
extern const ClassSpec preconditioner_spec;
extern const ClassSpec nimbra_config_spec;
extern const ClassSpec approx_schur_config_spec;
extern const ClassSpec schur_complement_spec;
extern const ClassSpec fe_preconditioner_spec;
extern const ClassSpec solver_spec;

// The type object of a class, made at the first need (borrowed; null with
// an exception pending when it cannot be made).
PyTypeObject* type_object(Cls cls) noexcept;
// The type object if it has been made, else null (no instance can exist
// before its type). Instances of a class are exactly the objects of this
// type, since no class can be subclassed.
PyTypeObject* made_type(Cls cls) noexcept;

inline bool is_instance(PyObject* o, Cls cls) noexcept {
  PyTypeObject* t = made_type(cls);
  return t != nullptr && Py_TYPE(o) == t;
}

// ---- Instance layout -------------------------------------------------------
// Every instance is `struct PyX { PyObject_HEAD; Payload value; }` where the
// payload is an ordinary C++ value, constructed in place after tp_alloc and
// destroyed in tp_dealloc.

template <class Py>
Py* as(PyObject* self) noexcept {
  return reinterpret_cast<Py*>(self);
}

template <class Py>
auto& payload(PyObject* self) noexcept {
  return as<Py>(self)->value;
}

template <class Py, class Payload>
PyObject* make_instance_of(PyTypeObject* type, Payload&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    ::new (static_cast<void*>(&as<Py>(self)->value)) decltype(Py::value)(std::forward<Payload>(value));
  } catch (...) {
    // The payload was not made: free the bare object without destroying it.
    PyTypeObject* t = Py_TYPE(self);
    t->tp_free(self);
    Py_DECREF(t);
    throw;
  }
  return self;
}

// A new instance of `cls` holding `value`; null with an exception pending.
template <class Py, class Payload>
PyObject* make_instance(Cls cls, Payload&& value) {
  PyTypeObject* type = type_object(cls);
  if (type == nullptr) return nullptr;
  return make_instance_of<Py>(type, std::forward<Payload>(value));
}

template <class Py>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  using Payload = decltype(Py::value);
  as<Py>(self)->value.~Payload();
  type->tp_free(self);
  Py_DECREF(type);
}

// tp_dealloc of a class whose instances hold only plain values.
inline void dealloc_plain(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Glue for the slot tables: every getter, method and special method runs
// through the call wrapper (not noexcept, like the wrapper: a thread ended at
// finalisation unwinds through them).
template <PyObject* (*F)(PyObject*)>
PyObject* get_slot(PyObject* self, void*) {
  return guarded([&] { return F(self); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* unary_slot(PyObject* self) {
  return guarded([&] { return F(self); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* noargs_method(PyObject* self, PyObject*) {
  return guarded([&] { return F(self); });
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] { return F(self, args, nargsf, kwnames); });
}

template <PyObject* (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return F(type, args, kwargs); });
}

// Casts a function to the void* a PyType_Slot carries.
template <class F>
void* slot_fn(F* f) noexcept {
  return reinterpret_cast<void*>(f);
}

// Python int/float/bool from C++ values.
inline PyObject* py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* py_f64(double v) { return PyFloat_FromDouble(v); }
inline PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }

}  // namespace _tesmar
