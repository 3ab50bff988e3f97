#pragma once
// NumPy arrays in and out. NumPy is imported at the first array an entry
// point takes or makes, never when the module loads. This is the only file
// that calls the NumPy C API.
//
// Intake: an argument must be an ndarray of the exact number of dimensions
// and a dtype equivalent to the wanted one, byte order included (">f8" is
// refused, never read natively). Its strides are kept in bytes: an array is
// read in place only when it is aligned and its strides are multiples of the
// item size; anything else (structured-field views, unaligned buffers) is
// gathered element by element with memcpy.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binding.hpp"
#include "borrow.hpp"

namespace _tesmar {

enum class Dtype { U32, F64 };

// A borrowed view of one argument; the reference keeps the array alive for
// the call, and a read borrow in the shared borrow table covers its memory
// until done_reading() or the end of the call. Shapes and strides of
// missing dimensions are 1 and 0.
struct ArrayArg {
  Ref array;
  borrow::Borrow borrow;
  const char* data = nullptr;
  std::int64_t shape[2] = {1, 1};
  std::int64_t strides[2] = {0, 0};  // bytes
  bool aligned = false;
  bool c_contiguous = false;
  bool f_contiguous = false;
  std::size_t item = 0;

  // Every stride a multiple of the item size and the data aligned: element
  // steps describe it.
  bool element_addressable() const noexcept;
  // Stride of axis `axis` in elements (truncated toward zero).
  std::int64_t element_step(int axis) const noexcept { return strides[axis] / static_cast<std::int64_t>(item); }
  std::uint64_t len() const noexcept { return static_cast<std::uint64_t>(shape[0]); }
  // The call reads the array no more (it was copied): its borrow ends.
  void done_reading() noexcept { borrow.release(); }
};

// The argument `o` (named `name` in errors) as an `ndim`-D array of `dtype`,
// borrowed for reading; else TypeError "argument '<name>': ...", also when
// its memory is borrowed for writing elsewhere.
PyResult<ArrayArg> take_array(PyObject* o, const char* name, int ndim, Dtype dtype);

// The borrow table in use (the shared one, made at the first need). Null
// with an exception pending when NumPy cannot be loaded.
const ArrayBorrowTable* borrow_table();
// The memory an array covers, as the borrow table keys it. `o` must be an
// ndarray.
borrow::Span array_span(PyObject* o) noexcept;

// The layout warning: warns when the step between successive observations,
// read as u64, exceeds 1. False with the filter's exception pending when a
// warning filter turned it into an error.
bool warn_unless_column_major(std::uint64_t step);

// The step between successive observations of a code array, in elements,
// as the layout warning reads it (negative steps wrap to huge values).
inline std::uint64_t observation_step(const ArrayArg& codes) noexcept {
  return static_cast<std::uint64_t>(codes.element_step(0));
}

// A 1-D float64 argument in index order: in place when possible, else
// gathered into `store`.
std::span<const double> f64_values(const ArrayArg& a, std::vector<double>& store);
// Always gathered.
std::vector<double> f64_copy(const ArrayArg& a);
// One vector per column of a 2-D float64 argument, each in row order.
std::vector<std::vector<double>> extract_columns(const ArrayArg& a);

// The codes of a 2-D uint32 argument as a base pointer and element steps:
// in place when element-addressable, else one aligned column-major copy in
// `store`.
struct CodeLayout {
  const std::uint32_t* base = nullptr;
  std::int64_t row_step = 1;
  std::int64_t col_step = 1;
};
CodeLayout code_layout(const ArrayArg& a, std::vector<std::uint32_t>& store);
// Column f of a 2-D uint32 argument, in row order.
std::vector<std::uint32_t> u32_column(const ArrayArg& a, std::int64_t f);

// A new 1-D float64 array that owns `values` (no copy: the vector moves into
// a capsule that is the array's base). Null with an exception pending.
PyObject* array_from_vector(std::vector<double>&& values);
// A new (rows, cols) column-major float64 array holding a copy of `values`
// (rows * cols entries, column after column).
PyObject* column_major_copy(std::span<const double> values, std::uint64_t rows, std::uint64_t cols);

}  // namespace _tesmar
