/*
 * Builds the Python SolveResult and BatchSolveResult objects from core solve results and exposes
 * their fields as read-only attributes. into_py_result and into_py_batch_result turn the core
 * vectors into arrays, fill a fields struct and pass it to new_solve_result or
 * new_batch_solve_result. The getset tables bind each attribute name, with no setter, to a getter
 * that reads the stored payload. Arrays are handed out as new references to the stored objects,
 * while scalars and per-column lists are built fresh on every attribute read.
 */
#include "results.hpp"

#include <string>

#include "arrays.hpp"
#include "platform/failure.hpp"

namespace _tesmar {

namespace {

// PyList_SET_ITEM takes over each item's reference. If make fails, the partly filled list, whose
// other slots start null, is released, and null is returned with make's exception pending.
template <class T, class Make>
PyObject* new_list(const std::vector<T>& values, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

const SolveResultFields& sr(PyObject* self) { return payload<PySolveResult>(self); }
const BatchSolveResultFields& br(PyObject* self) { return payload<PyBatchSolveResult>(self); }

PyObject* sr_x(PyObject* self) { return sr(self).x.new_ref_or_none(); }
PyObject* sr_demeaned(PyObject* self) { return sr(self).demeaned.new_ref_or_none(); }
PyObject* sr_converged(PyObject* self) { return py_bool(sr(self).converged); }
PyObject* sr_iterations(PyObject* self) { return py_u64(sr(self).iterations); }
PyObject* sr_residual(PyObject* self) { return py_f64(sr(self).residual); }
PyObject* sr_time_total(PyObject* self) { return py_f64(sr(self).time_total); }
PyObject* sr_time_setup(PyObject* self) { return py_f64(sr(self).time_setup); }
PyObject* sr_time_solve(PyObject* self) { return py_f64(sr(self).time_solve); }

// Each setter is null, so assigning to these attributes raises; the all-null row ends the table.
PyGetSetDef solve_result_getset[] = {
    {"x", &get_slot<&sr_x>, nullptr, nullptr, nullptr},
    {"demeaned", &get_slot<&sr_demeaned>, nullptr, nullptr, nullptr},
    {"converged", &get_slot<&sr_converged>, nullptr, nullptr, nullptr},
    {"iterations", &get_slot<&sr_iterations>, nullptr, nullptr, nullptr},
    {"residual", &get_slot<&sr_residual>, nullptr, nullptr, nullptr},
    {"time_total", &get_slot<&sr_time_total>, nullptr, nullptr, nullptr},
    {"time_setup", &get_slot<&sr_time_setup>, nullptr, nullptr, nullptr},
    {"time_solve", &get_slot<&sr_time_solve>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* br_x(PyObject* self) { return br(self).x.new_ref_or_none(); }
PyObject* br_demeaned(PyObject* self) { return br(self).demeaned.new_ref_or_none(); }
PyObject* br_converged(PyObject* self) {
  return new_list(br(self).converged, [](bool v) { return py_bool(v); });
}
// Each read builds a new list, so changes to the returned list do not reach the result object.
PyObject* br_iterations(PyObject* self) { return new_list(br(self).iterations, py_u64); }
PyObject* br_residual(PyObject* self) { return new_list(br(self).residual, py_f64); }
PyObject* br_time_solve(PyObject* self) { return new_list(br(self).time_solve, py_f64); }
PyObject* br_time_total(PyObject* self) { return py_f64(br(self).time_total); }

PyGetSetDef batch_result_getset[] = {
    {"x", &get_slot<&br_x>, nullptr, nullptr, nullptr},
    {"demeaned", &get_slot<&br_demeaned>, nullptr, nullptr, nullptr},
    {"converged", &get_slot<&br_converged>, nullptr, nullptr, nullptr},
    {"iterations", &get_slot<&br_iterations>, nullptr, nullptr, nullptr},
    {"residual", &get_slot<&br_residual>, nullptr, nullptr, nullptr},
    {"time_solve", &get_slot<&br_time_solve>, nullptr, nullptr, nullptr},
    {"time_total", &get_slot<&br_time_total>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot solve_result_slots[] = {{Py_tp_getset, solve_result_getset}, {0, nullptr}};
const PyType_Slot batch_result_slots[] = {{Py_tp_getset, batch_result_getset}, {0, nullptr}};

}  // namespace

PyObject* into_py_result(tesmar::orchestrate::SolveResult&& result) {
  SolveResultFields f;
  f.x = Ref::steal(array_from_vector(std::move(result.x)));
  if (!f.x) return nullptr;
  f.demeaned = Ref::steal(array_from_vector(std::move(result.demeaned)));
  // On this failure the Ref in f.x releases the array already made for x.
  if (!f.demeaned) return nullptr;
  f.iterations = result.iterations;
  f.residual = result.residual;
  f.time_total = result.time_total;
  f.time_setup = result.time_setup;
  f.time_solve = result.time_solve;
  f.converged = result.converged;
  return new_solve_result(std::move(f));
}

namespace {

// Example: rows 3 and k 2 need exactly 6 values, and k 0 needs 0. The division test stops the
// product from wrapping to a value that could match len by chance.
void check_shape(const char* what, std::size_t len, std::uint64_t rows, std::uint64_t k) {
  // rows * k without wrap-around: a product that wraps cannot equal a length.
  const bool fits = k == 0 || rows <= UINT64_MAX / k;
  if (!fits || len != rows * k) {
    platform::internal_failure(std::string(what) + " shape mismatch: " + std::to_string(len) + " values for " +
                               std::to_string(rows) + " x " + std::to_string(k));
  }
}

}  // namespace

PyObject* into_py_batch_result(tesmar::orchestrate::BatchSolveResult&& result, std::uint64_t x_rows,
                               std::uint64_t demeaned_rows) {
  // Each converged flag stands for one column, so its length is the column count for both arrays.
  const std::uint64_t k = result.converged.size();
  check_shape("x", result.x.size(), x_rows, k);
  check_shape("demeaned", result.demeaned.size(), demeaned_rows, k);
  BatchSolveResultFields f;
  // Unlike into_py_result, this copies the buffer into a column-major (x_rows, k) array.
  f.x = Ref::steal(column_major_copy(result.x, x_rows, k));
  if (!f.x) return nullptr;
  f.demeaned = Ref::steal(column_major_copy(result.demeaned, demeaned_rows, k));
  if (!f.demeaned) return nullptr;
  f.converged = std::move(result.converged);
  f.iterations = std::move(result.iterations);
  f.residual = std::move(result.residual);
  f.time_solve = std::move(result.time_solve);
  f.time_total = result.time_total;
  return new_batch_solve_result(std::move(f));
}

const ClassSpec solve_result_spec{"SolveResult", "builtins", "", "", sizeof(PySolveResult), nullptr,
                                  &dealloc<PySolveResult>, solve_result_slots, nullptr};
const ClassSpec batch_solve_result_spec{"BatchSolveResult", "builtins", "", "", sizeof(PyBatchSolveResult), nullptr,
                                        &dealloc<PyBatchSolveResult>, batch_result_slots, nullptr};

}  // namespace _tesmar
