#pragma once
// The module's initialisation entry points.

#include "binding.hpp"

namespace _tesmar {

// The module body: registers the classes and functions in order; false
// with the first error pending.
bool _tesmar(PyObject* module);

// PyInit__tesmar's body: a new reference to the process's module object.
PyObject* init_module() noexcept;

}  // namespace _tesmar

extern "C" PyObject* PyInit__tesmar(void);
