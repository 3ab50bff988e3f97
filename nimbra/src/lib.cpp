/*
 * Turns the library's error values into readable messages. CsrError::to_string picks a text for
 * each kind and fills in its a, b and c fields. Error::to_string prefixes the message of whichever
 * error its variant holds.
 */
#include "nimbra/lib.hpp"

#include <limits>
#include <string>

#include "platform/text.hpp"

namespace nimbra {
namespace {

using platform::text::num;

// v + 1 in decimal, also for the largest u64.
std::string dec_plus_one(std::uint64_t v) {
  // At the largest u64, v + 1 would wrap to 0, so that case returns the decimal text of its
  // successor directly.
  if (v == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
  return std::to_string(v + 1);
}

}  // namespace

std::string CsrError::to_string() const {
  switch (kind) {
    case Kind::RowPtrsLength:
      // a is n and b is the actual length, as validate_csr records them, so the expected value
      // printed is n + 1.
      return "row_ptrs length != n + 1 (expected " + dec_plus_one(a) + ", got " + num(b) + ")";
    case Kind::LengthMismatch:
      return "col_indices and values have different lengths (" + num(a) + " != " + num(b) + ")";
    case Kind::RowPtrUnrepresentable:
      return "row_ptr value at position " + num(a) + " cannot be represented as usize";
    case Kind::ColIndexUnrepresentable:
      return "column index at position " + num(a) + " cannot be represented as usize";
    case Kind::RowPtrsStart:
      return "row_ptrs[0] must be 0 (got " + num(a) + ")";
    case Kind::RowPtrsEnd:
      return "row_ptrs[n] must equal nnz (" + num(a) + " != " + num(b) + ")";
    case Kind::RowPtrsDecreasing:
      // a is the row, and b and c are the two consecutive row_ptrs entries that decrease.
      return "row_ptrs is not non-decreasing at row " + num(a) + ": " + num(b) + " > " + num(c);
    case Kind::ColumnOutOfBounds:
      return "column index out of bounds at position " + num(a) + ": " + num(b) + " >= " + num(c);
    case Kind::RowOutOfBounds:
      return "row index out of bounds: " + num(a) + " >= " + num(b);
    case Kind::RowPtrExceedsU32:
      return "row_ptr exceeds u32::MAX";
    case Kind::ColIndexExceedsU32:
      return "col_index exceeds u32::MAX";
    case Kind::DimensionExceedsTarget:
      return "n exceeds target index type (n=" + num(a) + ")";
    case Kind::DimensionExceedsU32:
      return "n exceeds u32::MAX (n=" + num(a) + ")";
    case Kind::RowPtrExceedsTarget:
      return "row_ptr exceeds target index type";
    case Kind::ColIndexExceedsTarget:
      return "col_index exceeds target index type";
    case Kind::NotCsr:
      return "expected CSR matrix, got CSC";
    case Kind::NotSquare:
      return "expected square matrix (got " + num(a) + "x" + num(b) + ")";
    case Kind::GraphTooLarge:
      // The ground-vertex path passes n + 1 here, the size the graph would have reached.
      return "matrix dimension exceeds u32::MAX (n=" + num(a) + ")";
    case Kind::InputConversionFailed:
      return "input conversion panicked";
  }
  // Reached only for a kind value outside the enumerators listed above.
  return "";
}

std::string ConfigError::to_string() const {
  return "split_merge must be >= 1 (got " + std::to_string(split_merge) + ")";
}

std::string Error::to_string() const {
  if (const auto* e = std::get_if<CsrError>(&kind)) return "invalid CSR matrix: " + e->to_string();
  // Any value that is not a CsrError is read as a ConfigError.
  return "invalid factorization config: " + std::get<ConfigError>(kind).to_string();
}

}  // namespace nimbra
