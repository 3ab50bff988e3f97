// Module initialisation: the once-per-process module object, the type
// objects of the fifteen classes and the module body that registers them.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "functions.hpp"
#include "module.hpp"
#include "types.hpp"

namespace _tesmar {

namespace {

const ClassSpec* const class_specs[class_count] = {
    &solve_result_spec,
    &batch_solve_result_spec,
    &cg_spec,
    &gmres_spec,
    &additive_schwarz_spec,
    &additive_schwarz_diagnostics_spec,
    &multiplicative_schwarz_spec,
    &reduction_strategy_spec,
    &operator_repr_spec,
    &preconditioner_spec,
    &nimbra_config_spec,
    &approx_schur_config_spec,
    &schur_complement_spec,
    &fe_preconditioner_spec,
    &solver_spec,
};

// One once-cell per class, filled under the interpreter lock.
PyTypeObject* type_cells[class_count] = {};

PyObject* refuse_construction_body(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", bare_type_name(type));
  return nullptr;
}

// The composed docstring and dotted name of each class, kept for the
// process's lifetime beside its type.
std::string doc_cells[class_count];
std::string name_cells[class_count];

PyTypeObject* make_type(int index) {
  const ClassSpec& spec = *class_specs[index];
  // Docstring: name + text signature + "\n--\n\n" + class docstring, or the
  // class docstring alone; none when that is empty.
  std::string& doc = doc_cells[index];
  doc.clear();
  if (spec.text_signature[0] != '\0') {
    doc = spec.name;
    doc += spec.text_signature;
    doc += "\n--\n\n";
  }
  doc += spec.doc;
  std::string& qualified = name_cells[index];
  qualified = std::string(spec.module) + "." + spec.name;

  std::vector<PyType_Slot> slots;
  for (const PyType_Slot* s = spec.slots; s != nullptr && s->slot != 0; ++s) slots.push_back(*s);
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({Py_tp_new, spec.tp_new != nullptr ? slot_fn(spec.tp_new)
                                                     : slot_fn(&new_slot<&refuse_construction_body>)});
  slots.push_back({Py_tp_dealloc, slot_fn(spec.tp_dealloc)});
  slots.push_back({0, nullptr});

  // No BASETYPE (no subclassing), no GC, no dict or weakref slot; the type
  // itself is immutable, so its enum members cannot be replaced.
  PyType_Spec type_spec{qualified.c_str(), spec.basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  if (spec.finish != nullptr && !spec.finish(t)) {
    Py_DECREF(type);
    return nullptr;
  }
  return t;
}

// Adds `obj` to the module under `name` and appends the name to __all__.
bool add(PyObject* module, const char* name, PyObject* obj) {
  PyObject* dict = PyModule_GetDict(module);
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyObject* fresh = PyList_New(0);
    if (fresh == nullptr) return false;
    const int rc = PyDict_SetItemString(dict, "__all__", fresh);
    Py_DECREF(fresh);
    if (rc < 0) return false;
    all = fresh;  // kept alive by the module dictionary
  }
  PyObject* n = PyUnicode_FromString(name);
  if (n == nullptr) return false;
  const int rc = PyList_Append(all, n);
  Py_DECREF(n);
  if (rc < 0) return false;
  return PyModule_AddObjectRef(module, name, obj) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* f = PyCFunction_NewEx(def, nullptr, module_name);
  Py_DECREF(module_name);
  if (f == nullptr) return false;
  const bool ok = add(module, def->ml_name, f);
  Py_DECREF(f);
  return ok;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tesmar",
    "",
    0,  // no per-module state; -1 would let the interpreter copy the module past PyInit__tesmar
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> module_interpreter{-1};
PyObject* module_cell = nullptr;  // once-cell, filled under the interpreter lock

}  // namespace

PyTypeObject* type_object(Cls cls) noexcept {
  const int i = static_cast<int>(cls);
  if (type_cells[i] == nullptr) {
    try {
      type_cells[i] = make_type(i);
    } catch (...) {
      detail::raise_from_current_exception();
      return nullptr;
    }
  }
  return type_cells[i];
}

PyTypeObject* made_type(Cls cls) noexcept { return type_cells[static_cast<int>(cls)]; }

bool _tesmar(PyObject* module) {
  for (int i = 0; i < class_count; ++i) {
    PyTypeObject* type = type_object(static_cast<Cls>(i));
    if (type == nullptr) return false;
    if (!add(module, class_specs[i]->name, reinterpret_cast<PyObject*>(type))) return false;
  }
  return add_function(module, &solve_def) && add_function(module, &solve_batch_def);
}

PyObject* init_module() noexcept {
  return guarded([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    if (!module_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "tesmar._tesmar does not support sub-interpreters: it can be imported only by the "
                      "interpreter that imported it first");
      return nullptr;
    }
    if (module_cell != nullptr) return Py_NewRef(module_cell);
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (!_tesmar(module)) {
      Py_DECREF(module);
      return nullptr;
    }
    module_cell = module;
    return Py_NewRef(module);
  });
}

}  // namespace _tesmar

PyMODINIT_FUNC PyInit__tesmar(void) { return _tesmar::init_module(); }
