#pragma once
// The residual update of the multiplicative Schwarz sweep over the assembled
// Gramian: after a subdomain's correction d, residual -= G[:, g] d, read as
// rows of G (the matrix is symmetric, both triangles stored).

#include <cstdint>
#include <memory>
#include <span>

#include "kelmora/local_solve.hpp"
#include "kelmora/sparse_matrix.hpp"

namespace tesmar::operator_::residual_update {

class GramianResidualUpdater {
 public:
  // A null matrix is an internal failure.
  explicit GramianResidualUpdater(std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> matrix);

  // For k in order with d = correction[k]: skipped when d == 0.0 (-0.0 too,
  // NaN not), else residual[j] -= d * v over the stored entries (j, v) of row
  // indices[k], in stored order. The residual must hold every column of the
  // matrix, one correction per index, each index a row of the matrix;
  // anything else is an internal failure.
  void update(std::span<double> residual, std::span<const std::uint32_t> indices,
              std::span<const double> correction) const;

  const std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix>& matrix() const noexcept { return matrix_; }
  std::uint64_t nrows() const noexcept { return matrix_->nrows(); }

 private:
  std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> matrix_;
};

static_assert(kelmora::ResidualUpdater<GramianResidualUpdater>);
static_assert(kelmora::ResidualUpdater<const GramianResidualUpdater>);

}  // namespace tesmar::operator_::residual_update
