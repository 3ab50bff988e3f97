/*
 * Turns NumPy arrays passed to entry points into ArrayArg views and builds new result arrays.
 * borrow_table loads NumPy's C API on first use, then the shared borrow table. take_array calls it
 * before any array check, checks the dimension count and dtype, and registers a read borrow over
 * the bytes that array_span computes. It then records the data pointer, byte strides, item size
 * and layout flags. The readers (f64_values, f64_copy, extract_columns, code_layout, u32_column)
 * use that memory in place or gather elements one by one through at() and load().
 * array_from_vector and column_major_copy go the other way, wrapping or copying C++ values into
 * new arrays.
 */
#include "arrays.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>

namespace _tesmar {

namespace {

// NumPy's C API table, loaded at the first need (under the interpreter lock).
bool numpy_ready() {
  // Set only after a successful import, so a failed import is tried again on the next call.
  static bool ready = false;
  if (ready) return true;
  if (_import_array() < 0) {
    // _import_array can fail without setting an exception; this ImportError makes sure callers
    // always find one pending.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "numpy could not be imported");
    return false;
  }
  ready = true;
  return true;
}

// The module that names NumPy's C API to extension modules (it carries the
// _ARRAY_API capsule): where the borrow table is shared.
#if NPY_ABI_VERSION >= 0x02000000
constexpr const char* api_modules[] = {"numpy._core.multiarray", "numpy.core.multiarray"};
#else
// Older NumPy ABIs only have the legacy module name; newer ones try the relocated name first.
constexpr const char* api_modules[] = {"numpy.core.multiarray"};
#endif

// Returns a new reference to the first module that imports and clears each failed import's error;
// returns null with nothing pending when none imports.
PyObject* api_module() {
  for (const char* name : api_modules) {
    if (PyObject* m = PyImport_ImportModule(name)) return m;
    PyErr_Clear();
  }
  return nullptr;
}

const char* dtype_name(Dtype d) { return d == Dtype::U32 ? "uint32" : "float64"; }

// Always returns false with a TypeError pending. An array argument gets its actual dimension count
// and dtype in the message (%S formats the descriptor with str()); any other object gets its bare
// type name.
bool refuse(PyObject* o, const char* name, int ndim, Dtype dtype) {
  if (PyArray_Check(o)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a %d-D NumPy array of dtype %s, got a %d-D array of dtype %S",
                 name, ndim, dtype_name(dtype), PyArray_NDIM(arr), reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
  } else {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a %d-D NumPy array of dtype %s, got '%s'", name, ndim,
                 dtype_name(dtype), bare_type_name(Py_TYPE(o)));
  }
  return false;
}

// Reads through memcpy, so unaligned addresses inside byte views are read without a typed
// dereference.
template <class T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The address of element i along axis 0 (and j along axis 1).
const char* at(const ArrayArg& a, std::int64_t i, std::int64_t j = 0) noexcept {
  // For a 1-D argument strides[1] stays 0, so j has no effect there.
  return a.data + i * a.strides[0] + j * a.strides[1];
}

void destroy_vector(PyObject* capsule) {
  // The capsule name must match the one passed to PyCapsule_New in array_from_vector, or the
  // pointer lookup fails.
  delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "tesmar._tesmar.vector"));
}

}  // namespace

const ArrayBorrowTable* borrow_table() {
  static const ArrayBorrowTable* cell = nullptr;  // once-cell, filled under the interpreter lock
  if (cell != nullptr) return cell;
  // NumPy must be loaded before its API module is looked up. On failure the exception from
  // numpy_ready stays pending and the cell stays empty, so a later call tries again.
  if (!numpy_ready()) return nullptr;
  const Ref module = Ref::steal(api_module());
  cell = borrow::table(module.get());
  // A null table is reported as MemoryError.
  if (cell == nullptr) PyErr_NoMemory();
  return cell;
}

borrow::Span array_span(PyObject* o) noexcept {
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  // The owner: follow the bases while they are arrays.
  PyObject* owner = o;
  // The walk stops at the first base that is not an array and takes it as the owner; an array with
  // no base owns itself.
  for (PyObject* base = PyArray_BASE(arr); base != nullptr;) {
    owner = base;
    if (!PyArray_Check(base)) break;
    base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(base));
  }
  borrow::Span span;
  span.owner = reinterpret_cast<std::uintptr_t>(owner);
  const int ndim = PyArray_NDIM(arr);
  // Lowest and highest element offsets in bytes; nothing for no elements.
  std::intptr_t lo = 0;
  std::intptr_t hi = 0;
  // Each axis adds stride*(n-1): a negative product lowers the start and a positive one raises the
  // end. Example: 3 float64 items with stride -8 give lo = -16 and hi = 0, so the span runs from
  // data-16 to data+8.
  for (int d = 0; d < ndim; ++d) {
    const npy_intp n = PyArray_DIM(arr, d);
    // A zero-length axis means there are no elements, so the span is returned with only its owner
    // set.
    if (n == 0) return span;
    const npy_intp step = PyArray_STRIDE(arr, d) * (n - 1);
    if (step < 0) lo += step;
    else hi += step;
  }
  const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(arr));
  span.start = data + static_cast<std::uintptr_t>(lo);
  // The end is exclusive: the highest element offset plus one item.
  span.end = data + static_cast<std::uintptr_t>(hi) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(arr));
  return span;
}

bool ArrayArg::element_addressable() const noexcept {
  if (!aligned) return false;
  // Axes of length 0 or 1 are never stepped along, so their strides need not be multiples of the
  // item size.
  const auto it = static_cast<std::int64_t>(item);
  for (int d = 0; d < 2; ++d) {
    if (shape[d] > 1 && strides[d] % it != 0) return false;
  }
  return true;
}

PyResult<ArrayArg> take_array(PyObject* o, const char* name, int ndim, Dtype dtype) {
  // Getting the table also loads NumPy's C API, which PyArray_Check below needs, so this must come
  // first.
  const ArrayBorrowTable* table = borrow_table();
  if (table == nullptr) return py_err();
  if (!PyArray_Check(o)) {
    refuse(o, name, ndim, dtype);
    return py_err();
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  // PyArray_DescrFromType returns a new reference, which is released right after the comparison.
  PyArray_Descr* want = PyArray_DescrFromType(dtype == Dtype::U32 ? NPY_UINT32 : NPY_FLOAT64);
  if (want == nullptr) return py_err();
  const bool same = PyArray_NDIM(arr) == ndim && PyArray_EquivTypes(PyArray_DESCR(arr), want);
  Py_DECREF(want);
  if (!same) {
    refuse(o, name, ndim, dtype);
    return py_err();
  }
  ArrayArg a;
  // The borrow is registered before any field of `a` is filled, so a refused argument returns with
  // nothing else set.
  switch (borrow::Borrow::read(table, array_span(o), a.borrow)) {
    case borrow::Taken::Yes:
      break;
    case borrow::Taken::Conflict:
      PyErr_Format(PyExc_TypeError, "argument '%s': the array is borrowed for writing elsewhere", name);
      return py_err();
    case borrow::Taken::NoMemory:
      PyErr_NoMemory();
      return py_err();
  }
  a.array = Ref::borrow(o);
  a.data = static_cast<const char*>(PyArray_DATA(arr));
  // The item size follows from the checked dtype: 4 for uint32, 8 for float64. Axes past ndim keep
  // shape 1 and stride 0.
  a.item = dtype == Dtype::U32 ? 4 : 8;
  for (int d = 0; d < ndim; ++d) {
    a.shape[d] = PyArray_DIM(arr, d);
    a.strides[d] = PyArray_STRIDE(arr, d);
  }
  // Only the base pointer is checked for alignment here; element_addressable checks the strides.
  a.aligned = reinterpret_cast<std::uintptr_t>(a.data) % a.item == 0;
  a.c_contiguous = PyArray_IS_C_CONTIGUOUS(arr);
  a.f_contiguous = PyArray_IS_F_CONTIGUOUS(arr);
  return a;
}

bool warn_unless_column_major(std::uint64_t step) {
  // Steps 0 and 1 pass without a warning; a negative step, cast to u64, becomes huge and warns.
  if (step <= 1) return true;
  return PyErr_WarnEx(PyExc_UserWarning,
                      "categories array is not F-contiguous (column-major). Use np.asfortranarray(categories) for "
                      "faster solves.",
                      1) == 0;
}

std::span<const double> f64_values(const ArrayArg& a, std::vector<double>& store) {
  const std::int64_t n = a.shape[0];
  // With n < 2 at most data[0] is read, so the stride doesn't matter. Otherwise only a dense
  // 8-byte stride is used in place, so negative or wider strides are gathered.
  if (a.aligned && (n < 2 || a.strides[0] == 8)) {
    return {reinterpret_cast<const double*>(a.data), static_cast<std::size_t>(n)};
  }
  store = f64_copy(a);
  return store;
}

std::vector<double> f64_copy(const ArrayArg& a) {
  const std::int64_t n = a.shape[0];
  std::vector<double> out(static_cast<std::size_t>(n));
  // Copying the whole run with memcpy needs no alignment; single-element and strided arrays take
  // the per-element loop.
  if (n >= 2 && a.strides[0] == 8) {
    std::memcpy(out.data(), a.data, static_cast<std::size_t>(n) * 8);
  } else {
    for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = load<double>(at(a, i));
  }
  return out;
}

std::vector<std::vector<double>> extract_columns(const ArrayArg& a) {
  const std::int64_t rows = a.shape[0];
  const std::int64_t cols = a.shape[1];
  std::vector<std::vector<double>> out;
  out.reserve(static_cast<std::size_t>(cols));
  for (std::int64_t j = 0; j < cols; ++j) {
    std::vector<double> col(static_cast<std::size_t>(rows));
    // A column's rows are dense only when the row stride is 8 (column-major layout); a C-ordered
    // matrix with several columns is gathered element by element.
    if (rows >= 2 && a.strides[0] == 8) {
      std::memcpy(col.data(), at(a, 0, j), static_cast<std::size_t>(rows) * 8);
    } else {
      for (std::int64_t i = 0; i < rows; ++i) col[static_cast<std::size_t>(i)] = load<double>(at(a, i, j));
    }
    out.push_back(std::move(col));
  }
  return out;
}

CodeLayout code_layout(const ArrayArg& a, std::vector<std::uint32_t>& store) {
  const std::int64_t n = a.shape[0];
  const std::int64_t k = a.shape[1];
  if (a.element_addressable()) {
    // Steps of length-1 axes are set to 0 because their strides were not checked. Example: a
    // C-contiguous (3, 2) array has byte strides (8, 4), which give row_step 2 and col_step 1.
    return {reinterpret_cast<const std::uint32_t*>(a.data), n > 1 ? a.element_step(0) : 0,
            k > 1 ? a.element_step(1) : 0};
  }
  // The copy is column-major: element (i, f) sits at f*n + i, which is why the result is row_step
  // 1 and col_step n.
  store.assign(static_cast<std::size_t>(n * k), 0);
  for (std::int64_t f = 0; f < k; ++f) {
    std::uint32_t* col = store.data() + f * n;
    for (std::int64_t i = 0; i < n; ++i) col[i] = load<std::uint32_t>(at(a, i, f));
  }
  return {store.data(), 1, n};
}

std::vector<std::uint32_t> u32_column(const ArrayArg& a, std::int64_t f) {
  const std::int64_t n = a.shape[0];
  std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
  // Column f is contiguous only when the row stride is 4, as in a Fortran-ordered array.
  if (n >= 2 && a.strides[0] == 4) {
    std::memcpy(out.data(), at(a, 0, f), static_cast<std::size_t>(n) * 4);
  } else {
    for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = load<std::uint32_t>(at(a, i, f));
  }
  return out;
}

PyObject* array_from_vector(std::vector<double>&& values) {
  if (!numpy_ready()) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  // An empty input gets a freshly allocated empty array, and the vector is not kept.
  if (values.empty()) return PyArray_SimpleNew(1, dims, NPY_FLOAT64);
  // The vector moves to the heap so the array can point at its buffer; until the capsule owns it,
  // each failure path deletes it.
  auto* owned = new std::vector<double>(std::move(values));
  PyObject* arr = PyArray_SimpleNewFromData(1, dims, NPY_FLOAT64, owned->data());
  if (arr == nullptr) {
    delete owned;
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(owned, "tesmar._tesmar.vector", &destroy_vector);
  if (capsule == nullptr) {
    // The array does not own its data, so releasing it leaves the vector to be deleted here.
    Py_DECREF(arr);
    delete owned;
    return nullptr;
  }
  // Steals the capsule, also on failure (then the capsule frees the vector).
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

PyObject* column_major_copy(std::span<const double> values, std::uint64_t rows, std::uint64_t cols) {
  if (!numpy_ready()) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  // A null data pointer together with the Fortran flag makes NumPy allocate column-major storage,
  // which matches the column-after-column order of values.
  PyObject* arr = PyArray_New(&PyArray_Type, 2, dims, NPY_FLOAT64, nullptr, nullptr, 0, NPY_ARRAY_F_CONTIGUOUS,
                              nullptr);
  if (arr == nullptr) return nullptr;
  // The copy length comes from values.size(), so this relies on values holding rows*cols entries.
  // The empty case skips memcpy, whose source pointer may be null then.
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), values.data(), values.size() * sizeof(double));
  }
  return arr;
}

}  // namespace _tesmar
