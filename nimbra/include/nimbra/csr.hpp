#pragma once
// Checked CSR input of the factorisation.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nimbra/lib.hpp"

namespace nimbra::csr {

// Copies an index slice. With u32 input it cannot fail; `failure` is the error
// a narrowing conversion would report.
std::expected<std::vector<std::uint32_t>, CsrError> cast_slice(std::span<const std::uint32_t> source,
                                                               CsrError failure);

// The six structural checks, in order, first failure wins:
// 1 len(row_ptrs) = n + 1, 2 len(col_indices) = len(values), 3 row_ptrs[0] = 0,
// 4 row_ptrs[n] = nnz, 5 row_ptrs non-decreasing, 6 every column < n.
// Values are never inspected.
std::expected<void, CsrError> validate_csr(std::span<const std::uint32_t> row_ptrs,
                                           std::span<const std::uint32_t> col_indices,
                                           std::span<const double> values, std::uint64_t n);

// Checks 5 and 6 alone; they assume check 1 holds.
std::expected<void, CsrError> validate_csr_ranges(std::span<const std::uint32_t> row_ptrs,
                                                  std::span<const std::uint32_t> col_indices,
                                                  std::uint64_t n);

// A square CSR matrix that has passed validate_csr. It can only be made
// through the checks, so every holder may rely on the structure.
class OwnedCsr {
 public:
  // Copies the three arrays, then validates the copies.
  static std::expected<OwnedCsr, Error> create(std::span<const std::uint32_t> row_ptrs,
                                               std::span<const std::uint32_t> col_indices,
                                               std::span<const double> values, std::uint64_t n);
  // Takes the arrays over, then validates them.
  static std::expected<OwnedCsr, Error> from_vectors(std::vector<std::uint32_t> row_ptrs,
                                                     std::vector<std::uint32_t> col_indices,
                                                     std::vector<double> values, std::uint64_t n);

  const std::vector<std::uint32_t>& row_ptrs() const { return row_ptrs_; }
  const std::vector<std::uint32_t>& col_indices() const { return col_indices_; }
  const std::vector<double>& values() const { return values_; }
  std::uint64_t n() const { return n_; }
  std::uint64_t nnz() const { return values_.size(); }

 private:
  OwnedCsr() = default;

  std::vector<std::uint32_t> row_ptrs_;
  std::vector<std::uint32_t> col_indices_;
  std::vector<double> values_;
  std::uint64_t n_ = 0;
};

}  // namespace nimbra::csr
