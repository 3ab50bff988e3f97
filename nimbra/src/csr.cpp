/*
 * Checks CSR matrix arrays and takes ownership of them. create copies the caller's spans into
 * vectors and passes them to from_vectors. from_vectors runs validate_csr and only then moves the
 * vectors into a new OwnedCsr. validate_csr checks the array lengths and the two end points of
 * row_ptrs, then leaves row monotonicity and column bounds to validate_csr_ranges. Each failure
 * returns the first CsrError found, carrying the offending position and values.
 */
#include "nimbra/csr.hpp"

#include <algorithm>
#include <utility>

namespace nimbra::csr {

// The failure argument is not used, so the result always holds a copy of source.
std::expected<std::vector<std::uint32_t>, CsrError> cast_slice(std::span<const std::uint32_t> source,
                                                               CsrError /*failure*/) {
  // Every u32 fits the target width: the copy cannot fail.
  return std::vector<std::uint32_t>(source.begin(), source.end());
}

std::expected<void, CsrError> validate_csr_ranges(std::span<const std::uint32_t> row_ptrs,
                                                  std::span<const std::uint32_t> col_indices,
                                                  std::uint64_t n) {
  // Check 5 reads row_ptrs[0 .. n]; never past the slice, whatever n says.
  const std::uint64_t rows = row_ptrs.empty() ? 0 : std::min<std::uint64_t>(n, row_ptrs.size() - 1);
  // Example: row_ptrs {0, 2, 1, 3} with n = 3 stops at r = 1 and records the values 2 and 1.
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (row_ptrs[r] > row_ptrs[r + 1]) {
      return std::unexpected(CsrError::make(CsrError::Kind::RowPtrsDecreasing, r, row_ptrs[r], row_ptrs[r + 1]));
    }
  }
  for (std::uint64_t p = 0; p < col_indices.size(); ++p) {
    // Any index equal to n or above fails, so with n = 0 every stored column is rejected.
    if (col_indices[p] >= n) {
      return std::unexpected(CsrError::make(CsrError::Kind::ColumnOutOfBounds, p, col_indices[p], n));
    }
  }
  return {};
}

std::expected<void, CsrError> validate_csr(std::span<const std::uint32_t> row_ptrs,
                                           std::span<const std::uint32_t> col_indices,
                                           std::span<const double> values, std::uint64_t n) {
  // 1: len(row_ptrs) = n + 1, compared without forming n + 1 (n may be the
  // largest u64).
  if (row_ptrs.empty() || row_ptrs.size() - 1 != n) {
    return std::unexpected(CsrError::make(CsrError::Kind::RowPtrsLength, n, row_ptrs.size()));
  }
  if (col_indices.size() != values.size()) {
    return std::unexpected(CsrError::make(CsrError::Kind::LengthMismatch, col_indices.size(), values.size()));
  }
  if (row_ptrs[0] != 0) return std::unexpected(CsrError::make(CsrError::Kind::RowPtrsStart, row_ptrs[0]));
  // Reading row_ptrs[n] stays in range only because the length check above has already held.
  if (row_ptrs[n] != col_indices.size()) {
    return std::unexpected(CsrError::make(CsrError::Kind::RowPtrsEnd, row_ptrs[n], col_indices.size()));
  }
  return validate_csr_ranges(row_ptrs, col_indices, n);
}

std::expected<OwnedCsr, Error> OwnedCsr::from_vectors(std::vector<std::uint32_t> row_ptrs,
                                                      std::vector<std::uint32_t> col_indices,
                                                      std::vector<double> values, std::uint64_t n) {
  // Validation runs before any vector is moved, so a rejected input never yields a partly built
  // OwnedCsr.
  if (auto ok = validate_csr(row_ptrs, col_indices, values, n); !ok) return std::unexpected(Error::csr(ok.error()));
  OwnedCsr m;
  m.row_ptrs_ = std::move(row_ptrs);
  m.col_indices_ = std::move(col_indices);
  m.values_ = std::move(values);
  m.n_ = n;
  return m;
}

std::expected<OwnedCsr, Error> OwnedCsr::create(std::span<const std::uint32_t> row_ptrs,
                                                std::span<const std::uint32_t> col_indices,
                                                std::span<const double> values, std::uint64_t n) {
  auto rows = cast_slice(row_ptrs, CsrError::make(CsrError::Kind::RowPtrExceedsU32));
  if (!rows) return std::unexpected(Error::csr(rows.error()));
  auto cols = cast_slice(col_indices, CsrError::make(CsrError::Kind::ColIndexExceedsU32));
  if (!cols) return std::unexpected(Error::csr(cols.error()));
  // The values are copied into a fresh vector here, while the row and column copies are moved on.
  return from_vectors(std::move(*rows), std::move(*cols), std::vector<double>(values.begin(), values.end()), n);
}

}  // namespace nimbra::csr
