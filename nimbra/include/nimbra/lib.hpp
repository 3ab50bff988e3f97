#pragma once
// Error types and factorisation settings of the approximate Cholesky package.
// Every fallible call returns std::expected with one of these errors; the
// message texts are fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nimbra {

// A CSR input that cannot be factorised. Arguments a, b, c are filled in the
// order the message names them; cases without arguments leave them 0.
struct CsrError {
  enum class Kind : std::uint8_t {
    RowPtrsLength,            // (n, len(row_ptrs)): printed as n + 1, without wrapping
    LengthMismatch,           // (len(col_indices), len(values))
    RowPtrUnrepresentable,    // (position)
    ColIndexUnrepresentable,  // (position)
    RowPtrsStart,             // (row_ptrs[0])
    RowPtrsEnd,               // (row_ptrs[n], nnz)
    RowPtrsDecreasing,        // (row, row_ptrs[row], row_ptrs[row + 1])
    ColumnOutOfBounds,        // (position, column, n)
    RowOutOfBounds,           // (row, bound)
    RowPtrExceedsU32,
    ColIndexExceedsU32,
    DimensionExceedsTarget,   // (n)
    DimensionExceedsU32,      // (vertex count)
    RowPtrExceedsTarget,
    ColIndexExceedsTarget,
    NotCsr,
    NotSquare,                // (rows, columns)
    GraphTooLarge,            // (n + 1)
    InputConversionFailed,
  };

  Kind kind = Kind::RowPtrsLength;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;

  static CsrError make(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
    return CsrError{kind, a, b, c};
  }

  std::string to_string() const;
  friend bool operator==(const CsrError&, const CsrError&) = default;
};

// The one configuration error: a split count of zero.
struct ConfigError {
  std::uint32_t split_merge = 0;  // the rejected value

  // "split_merge must be >= 1 (got {})"
  std::string to_string() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

struct Error {
  std::variant<CsrError, ConfigError> kind;

  static Error csr(CsrError e) { return Error{e}; }
  static Error config(ConfigError e) { return Error{e}; }

  bool is_csr() const { return kind.index() == 0; }
  bool is_config() const { return kind.index() == 1; }

  // "invalid CSR matrix: {}" or "invalid factorization config: {}".
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Settings of one factorisation. split_merge absent: the single-edge variant;
// k >= 1: the split-merge variant with every edge split into k copies (k = 1
// still runs the split-merge code); 0 is rejected by factorize.
struct FactorizationConfig {
  std::optional<std::uint32_t> split_merge;
  std::uint64_t seed = 0;
};

}  // namespace nimbra
