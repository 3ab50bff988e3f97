/*
 * Implements three enum classes whose instances carry one byte value. At class setup add_members
 * makes one instance per name and stores it in the class dictionary, the name's index being its
 * value. repr looks the name up by value, int() returns the value, and equality compares values
 * with a member of the same type or with any integer. new_enum_member allocates a fresh instance
 * on each call, so members with equal values compare equal without being the same object.
 */
#include "enums.hpp"

#include <cstddef>

namespace _tesmar {

namespace {

struct EnumInfo {
  Cls cls;
  const char* const* members;  // member names, by value
  std::size_t count;
};

constexpr const char* operator_repr_members[] = {"Implicit", "Explicit"};
constexpr const char* preconditioner_members[] = {"Additive", "Multiplicative", "Off"};
constexpr const char* reduction_members[] = {"Auto", "AtomicScatter", "ParallelReduction"};

constexpr EnumInfo operator_repr_info{Cls::OperatorRepr, operator_repr_members, 2};
constexpr EnumInfo preconditioner_info{Cls::Preconditioner, preconditioner_members, 3};
constexpr EnumInfo reduction_info{Cls::ReductionStrategy, reduction_members, 3};

template <const EnumInfo& Info>
PyObject* enum_repr(PyObject* self) {
  const std::uint8_t v = enum_value(self);
  // A value with no name, which new_member_of does not prevent, prints as "?" instead of indexing
  // past the array.
  const char* member = v < Info.count ? Info.members[v] : "?";
  return PyUnicode_FromFormat("%s.%s", bare_type_name(Py_TYPE(self)), member);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(enum_value(self)); }

PyObject* enum_richcompare_body(PyObject* self, PyObject* other, int op) {
  const long va = enum_value(self);
  long vb = 0;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    vb = enum_value(other);
  } else {
    // An object of any other type is read as an integer, so Preconditioner.Off == 2 is true; if
    // that fails, the error is dropped and NotImplemented lets Python try the other operand.
    vb = PyLong_AsLong(other);
    if (vb == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  if (op == Py_EQ) return py_bool(va == vb);
  if (op == Py_NE) return py_bool(va != vb);
  // Only == and != are defined; ordering comparisons return NotImplemented.
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guarded([&] { return enum_richcompare_body(self, other, op); });
}

template <Cls C>
PyObject* new_member_of(PyTypeObject* type, std::uint8_t value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyEnum<C>*>(self)->value = value;
  return self;
}

// Makes every member once and stores it in the class dictionary.
template <const EnumInfo& Info>
bool add_members(PyTypeObject* type) {
  for (std::size_t v = 0; v < Info.count; ++v) {
    PyObject* member = new_member_of<Info.cls>(type, static_cast<std::uint8_t>(v));
    if (member == nullptr) return false;
    // The dictionary keeps its own reference, so the one from new_member_of is dropped whether or
    // not the store succeeded.
    const int rc = PyDict_SetItemString(type->tp_dict, Info.members[v], member);
    Py_DECREF(member);
    if (rc < 0) return false;
  }
  // The class dictionary was changed directly, so the type's attribute caches must be told.
  PyType_Modified(type);
  return true;
}

template <const EnumInfo& Info>
const PyType_Slot* enum_slots() {
  // The array is static because the ClassSpec keeps only a pointer to it.
  static const PyType_Slot slots[] = {
      {Py_tp_repr, slot_fn(&unary_slot<&enum_repr<Info>>)},
      {Py_nb_int, slot_fn(&unary_slot<&enum_int>)},
      {Py_tp_richcompare, slot_fn(&enum_richcompare)},
      {0, nullptr},
  };
  return slots;
}

}  // namespace

PyObject* new_enum_member(Cls cls, std::uint8_t value) {
  PyTypeObject* type = type_object(cls);
  if (type == nullptr) return nullptr;
  switch (cls) {
    case Cls::OperatorRepr: return new_member_of<Cls::OperatorRepr>(type, value);
    case Cls::Preconditioner: return new_member_of<Cls::Preconditioner>(type, value);
    case Cls::ReductionStrategy: return new_member_of<Cls::ReductionStrategy>(type, value);
    default: platform::internal_failure("new_enum_member: not an enum class");
  }
}

const char* reduction_strategy_text(std::uint8_t value) noexcept {
  // 3 is the length of reduction_members; any larger value gives "?".
  return value < 3 ? reduction_members[value] : "?";
}

const ClassSpec reduction_strategy_spec{
    "ReductionStrategy", "builtins", "", "", sizeof(PyReductionStrategy), nullptr,
    &dealloc_plain, enum_slots<reduction_info>(), &add_members<reduction_info>};
const ClassSpec operator_repr_spec{
    "OperatorRepr", "builtins", "", "", sizeof(PyOperatorRepr), nullptr,
    &dealloc_plain, enum_slots<operator_repr_info>(), &add_members<operator_repr_info>};
const ClassSpec preconditioner_spec{
    "Preconditioner",
    "builtins",
    "",
    "Preconditioner selection for CG / GMRES solvers.\n\n"
    "- ``Preconditioner.Additive`` \u2014 additive Schwarz (default, symmetric)\n"
    "- ``Preconditioner.Multiplicative`` \u2014 multiplicative Schwarz (GMRES only)\n"
    "- ``Preconditioner.Off`` \u2014 no preconditioner",
    sizeof(PyPreconditioner),
    nullptr,
    &dealloc_plain,
    enum_slots<preconditioner_info>(),
    &add_members<preconditioner_info>};

}  // namespace _tesmar
