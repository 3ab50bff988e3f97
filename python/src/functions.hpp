#pragma once
// The module functions solve and solve_batch.

#include "types.hpp"

namespace _tesmar {

// Their method definitions (static storage; the module body makes the
// function objects from them).
extern PyMethodDef solve_def;
extern PyMethodDef solve_batch_def;

}  // namespace _tesmar
