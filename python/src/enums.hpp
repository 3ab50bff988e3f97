#pragma once
// The three integer-valued enums OperatorRepr, Preconditioner and
// ReductionStrategy. Each member is one object made when its type is made
// and stored as a class attribute; attributes of enum kind hand out a new
// member object on every read.

#include <cstdint>

#include "types.hpp"

namespace _tesmar {

template <Cls C>
struct PyEnum {
  PyObject_HEAD
  std::uint8_t value;
};

using PyOperatorRepr = PyEnum<Cls::OperatorRepr>;
using PyPreconditioner = PyEnum<Cls::Preconditioner>;
using PyReductionStrategy = PyEnum<Cls::ReductionStrategy>;

// Preconditioner member values.
inline constexpr std::uint8_t preconditioner_additive = 0;
inline constexpr std::uint8_t preconditioner_multiplicative = 1;
inline constexpr std::uint8_t preconditioner_off = 2;

// A new member object of enum `cls` with `value` (equal to, but not the
// same object as, the class attribute). Null with an exception pending.
PyObject* new_enum_member(Cls cls, std::uint8_t value);

// The value of a member; `o` must be an instance of one of the enums.
inline std::uint8_t enum_value(PyObject* o) noexcept { return reinterpret_cast<PyOperatorRepr*>(o)->value; }

// The bare texts "Auto", "AtomicScatter", "ParallelReduction".
const char* reduction_strategy_text(std::uint8_t value) noexcept;

}  // namespace _tesmar
