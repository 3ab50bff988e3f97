#pragma once
// The assembled normal-equation matrix G = D'WD: a shared, immutable handle
// of one square sparse matrix. Copies share the matrix. Every Gramian made
// here stores both triangles with equal values, keeps each row strictly
// ascending by column and leaves the rows of inactive levels empty.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kelmora/lib.hpp"
#include "kelmora/sparse_matrix.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/error.hpp"
#include "tesmar/operator/gramian/explicit.hpp"

namespace tesmar::operator_::gramian {

class Gramian {
 public:
  using SparseMatrix = kelmora::sparse_matrix::SparseMatrix;

  // Takes over a matrix (a null pointer is an internal failure).
  explicit Gramian(std::shared_ptr<const SparseMatrix> matrix);
  explicit Gramian(SparseMatrix matrix);

  // G from the observations: sequential up to 100000 observations, else one
  // task per pool thread. Only kept sums > 0.0 are stored. Fails with
  // NumericOverflow when the entries do not fit u32 row pointers.
  template <class Design>
  static error::Result<Gramian> build(const Design& design) {
    return build_with_tasks(design, platform::pool::num_threads());
  }

  // The same with a given task count for the parallel observation pass
  // (0 counts as 1); pair sums depend on it, never on the schedule.
  template <class Design>
  static error::Result<Gramian> build_with_tasks(const Design& design, std::size_t tasks) {
    auto full = explicit_::build_full_matrix(design, tasks);
    auto csr = explicit_::build_symmetric_csr(full);
    if (!csr) return std::unexpected(std::move(csr.error()));
    full = explicit_::FullMatrix{};
    explicit_::sort_rows(*csr);
    return from_arrays(std::move(*csr), design.n_dofs());
  }

  // G from the pair cross tables (blocks in pair order), sequential: each
  // factor's DOFs and diagonal come from the first block naming it, every
  // stored table entry is kept, rows come out sorted. A factor that no block
  // names keeps empty rows. Fails with NumericOverflow (row nnz, then
  // cumulative pointer) before anything is allocated.
  static error::Result<Gramian> from_pair_blocks(std::span<const domain::factor_pairs::PairBlockData> blocks,
                                                 std::uint64_t n_factors, std::uint64_t n_dofs);

  const SparseMatrix& matrix() const noexcept { return *matrix_; }
  const std::shared_ptr<const SparseMatrix>& shared() const noexcept { return matrix_; }
  std::uint64_t nrows() const noexcept { return matrix_->nrows(); }

  // The operator interface: y = G x.
  void apply(std::span<const double> x, std::span<double> y) const { matrix_->matvec(x, y); }

 private:
  static error::Result<Gramian> from_arrays(explicit_::CsrArrays csr, std::uint64_t n_dofs);

  std::shared_ptr<const SparseMatrix> matrix_;
};

static_assert(kelmora::Operator<Gramian>);

}  // namespace tesmar::operator_::gramian
