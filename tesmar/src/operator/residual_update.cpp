/*
 * For each (row, correction) pair, subtracts the correction times that row of a stored sparse
 * matrix from the residual, scattering into the row's column positions. The matrix must be present
 * from construction on.
 */
#include "tesmar/operator/residual_update.hpp"

#include <string>

#include "platform/checked.hpp"
#include "platform/failure.hpp"

namespace tesmar::operator_::residual_update {

GramianResidualUpdater::GramianResidualUpdater(std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> matrix)
    : matrix_(std::move(matrix)) {
  if (!matrix_) platform::internal_failure("residual update: no matrix");
}

void GramianResidualUpdater::update(std::span<double> residual, std::span<const std::uint32_t> indices,
                                    std::span<const double> correction) const {
  const auto& g = *matrix_;
  const std::uint64_t n = g.nrows();
  // The matrix proved every column below n when it was made, so a residual
  // of n entries covers every write of the row loops.
  platform::check_min_size("residual update: residual", residual.size(), n);
  // One correction per index; a duplicated index applies its row once per occurrence.
  platform::check_size("residual update: corrections", correction.size(), indices.size());
  const std::uint32_t* ptr = g.indptr().data();
  const std::uint32_t* col = g.indices().data();
  const double* val = g.values().data();
  double* r = residual.data();
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::uint32_t row = indices[k];
    // Each row is checked, because ptr[row + 1] is read for it.
    if (row >= n) {
      platform::internal_failure("residual update: row " + std::to_string(row) + " is not below " +
                                 std::to_string(n));
    }
    const double d = correction[k];
    // Zero corrections, including -0.0, are skipped; NaN compares unequal to zero and is still
    // applied.
    if (d == 0.0) continue;
    const std::uint32_t stop = ptr[row + 1];
    for (std::uint32_t p = ptr[row]; p < stop; ++p) r[col[p]] = r[col[p]] - d * val[p];
  }
}

}  // namespace tesmar::operator_::residual_update
