#include "kelmora/sparse_matrix.hpp"

#include <bit>
#include <cstddef>

#include "platform/checked.hpp"
#include "platform/pool.hpp"

namespace kelmora::sparse_matrix {

std::expected<SparseMatrix, std::string> SparseMatrix::create(std::vector<std::uint32_t> indptr,
                                                              std::vector<std::uint32_t> indices,
                                                              std::vector<double> values, std::uint64_t nrows) {
  if (indptr.empty() || indptr.size() - 1 != nrows) {
    return std::unexpected("sparse matrix: " + std::to_string(indptr.size()) + " row pointers for " +
                           std::to_string(nrows) + " rows");
  }
  if (indptr[0] != 0) {
    return std::unexpected("sparse matrix: first row pointer is " + std::to_string(indptr[0]) + ", not 0");
  }
  for (std::size_t i = 0; i + 1 < indptr.size(); ++i) {
    if (indptr[i + 1] < indptr[i]) {
      return std::unexpected("sparse matrix: row pointers decrease at row " + std::to_string(i));
    }
  }
  const std::uint64_t nnz = indptr.back();
  if (indices.size() != nnz || values.size() != nnz) {
    return std::unexpected("sparse matrix: last row pointer " + std::to_string(nnz) + " but " +
                           std::to_string(indices.size()) + " indices and " + std::to_string(values.size()) +
                           " values");
  }
  std::uint64_t bound = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::uint64_t c = indices[k];
    if (c >= nrows) {
      return std::unexpected("sparse matrix: column " + std::to_string(c) + " at position " + std::to_string(k) +
                             " is not below " + std::to_string(nrows));
    }
    if (c + 1 > bound) bound = c + 1;
  }
  return SparseMatrix(std::move(indptr), std::move(indices), std::move(values), nrows, bound);
}

namespace {

// t, or +0.0 when `keep` is false, without a branch.
inline double masked(double t, bool keep) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(t) & (std::uint64_t{0} - std::uint64_t{keep}));
}

}  // namespace

void SparseMatrix::rows(const double* x, double* y, std::uint64_t begin, std::uint64_t end) const noexcept {
  const std::uint32_t* ptr = indptr_.data();
  const std::uint32_t* col = indices_.data();
  const double* val = values_.data();
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint32_t b = ptr[i];
    const std::uint32_t e = ptr[i + 1];
    const std::uint32_t len = e - b;
    double sum = 0.0;
    if (len - 1u < 4u) {
      // Rows of 1 to 4 entries (the worker rows of a Gramian) take a fixed
      // four-term path: varying short lengths would mispredict the loop exit
      // on every row. Terms past the row repeat its last position (always in
      // range) and are masked to +0.0. The sum starts at +0.0 and so is never
      // -0.0; adding +0.0 leaves it unchanged bit for bit (NaN and infinity
      // included), so the result equals the plain loop in storage order.
      const std::uint32_t last = e - 1;
      const std::uint32_t k1 = b + 1 < last ? b + 1 : last;
      const std::uint32_t k2 = b + 2 < last ? b + 2 : last;
      const std::uint32_t k3 = b + 3 < last ? b + 3 : last;
      const double t0 = val[b] * x[col[b]];
      const double t1 = val[k1] * x[col[k1]];
      const double t2 = val[k2] * x[col[k2]];
      const double t3 = val[k3] * x[col[k3]];
      sum += t0;
      sum += masked(t1, len > 1);
      sum += masked(t2, len > 2);
      sum += masked(t3, len > 3);
    } else {
      for (std::uint32_t k = b; k < e; ++k) sum += val[k] * x[col[k]];
    }
    y[i] = sum + y[i];
  }
}

void SparseMatrix::matvec(std::span<const double> x, std::span<double> y) const {
  for (double& v : y) v = 0.0;
  platform::check_min_size("sparse matrix product: y", y.size(), nrows_);
  // Every stored column is below column_bound_, so an x of that length
  // covers every read of the row loops.
  platform::check_min_size("sparse matrix product: x", x.size(), column_bound_);
  const double* xp = x.data();
  double* yp = y.data();
  if (nrows_ <= platform::pool::kSerialLimit) {
    rows(xp, yp, 0, nrows_);
    return;
  }
  platform::pool::for_each_piece(nrows_, platform::pool::kPieceLength,
                                 [&](std::size_t, std::size_t b, std::size_t e) { rows(xp, yp, b, e); });
}

}  // namespace kelmora::sparse_matrix
