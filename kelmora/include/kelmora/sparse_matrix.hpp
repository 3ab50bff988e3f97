#pragma once
// A square compressed-sparse-row matrix of f64 with a parallel product.
// The structure is proven once by create(); afterwards the matrix is
// read-only, so any number of threads may read or apply one instance.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::sparse_matrix {

class SparseMatrix {
 public:
  // Proves the structure: nrows + 1 row pointers starting at 0,
  // non-decreasing, the last equal to indices.size() == values.size(), and
  // every column below nrows. Rows may be unsorted; explicit zeros are kept.
  static std::expected<SparseMatrix, std::string> create(std::vector<std::uint32_t> indptr,
                                                         std::vector<std::uint32_t> indices,
                                                         std::vector<double> values, std::uint64_t nrows);

  std::span<const std::uint32_t> indptr() const noexcept { return indptr_; }
  std::span<const std::uint32_t> indices() const noexcept { return indices_; }
  std::span<const double> values() const noexcept { return values_; }
  std::uint64_t nrows() const noexcept { return nrows_; }

  // y = A x, rows in pieces on the worker pool above the pool's serial limit
  // (platform::pool::kSerialLimit, kPieceLength). Clears all of y first
  // (entries past nrows too); y shorter than
  // nrows is an internal failure (after the clearing), as is an x too short
  // for the largest stored column. Each row sums from 0.0 in storage order,
  // so the serial and the parallel modes agree bitwise. Allocates nothing.
  void matvec(std::span<const double> x, std::span<double> y) const;

  // The operator interface (kelmora::Operator); the product cannot fail.
  void apply(std::span<const double> x, std::span<double> y) const { matvec(x, y); }

 private:
  SparseMatrix(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices, std::vector<double> values,
               std::uint64_t nrows, std::uint64_t column_bound)
      : indptr_(std::move(indptr)),
        indices_(std::move(indices)),
        values_(std::move(values)),
        nrows_(nrows),
        column_bound_(column_bound) {}

  // Rows [begin, end) of y = A x, without checks (proven by the caller).
  void rows(const double* x, double* y, std::uint64_t begin, std::uint64_t end) const noexcept;

  std::vector<std::uint32_t> indptr_;
  std::vector<std::uint32_t> indices_;
  std::vector<double> values_;
  std::uint64_t nrows_ = 0;
  // One past the largest stored column (0 with no entries): x needs at
  // least this many entries.
  std::uint64_t column_bound_ = 0;
};

}  // namespace kelmora::sparse_matrix
