#pragma once
// The approximate factor: columns recorded in elimination order, and its
// application to a vector.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "nimbra/nimbra/clique_tree.hpp"

namespace nimbra::nimbra::decomposition {

// Invariants, proven wherever a sequence is made (recorded or decoded):
// len(colptr) = len(pivots) + 1, colptr[0] = 0, colptr non-decreasing,
// colptr.back() = len(rowval) = len(fval), len(dinv) = len(pivots), every pivot
// and row < vertex_count(). solve_in_place then only compares len(x).
class EliminationSequence {
 public:
  EliminationSequence() : colptr_{0} {}

  // Empty sequence over n vertices (the bound of every pivot and row), with
  // room for n pivots and nnz entries.
  static EliminationSequence with_capacity(std::uint64_t n, std::uint64_t nnz);

  // Rebuilds a sequence from its five arrays (decoding), checking every
  // invariant; the message names the first one broken.
  static std::expected<EliminationSequence, std::string> create(std::vector<std::uint32_t> pivots,
                                                                std::vector<std::uint32_t> colptr,
                                                                std::vector<std::uint32_t> rowval,
                                                                std::vector<double> fval, std::vector<double> dinv,
                                                                std::uint64_t vertex_count);

  // Appends one column: the pivot, dinv (1 / remaining_diag, 0 when its
  // magnitude is <= 1e-14 or NaN), the entries, the new colptr. An index at or
  // above vertex_count() or more than 4294967295 entries is an internal
  // failure.
  void record_column(std::uint32_t pivot, const clique_tree::SampledColumn& column);
  // A column without entries whose remaining diagonal is `diag`.
  void record_empty_column(std::uint32_t pivot, double diag);

  // Makes solve_in_place apply c times what it applied, so that the factor
  // of A / c comes from the one of A: every dinv times c, a dinv of 0 (which
  // passes its value through) becomes c, and every vertex that is no pivot
  // (after a factorisation, the one left at the end) gets an empty column
  // with dinv c. With c a power of two the result is exact, short of
  // underflow to subnormals.
  void rescale(double c);

  // Forward pass with diagonal scaling, then backward pass, in place.
  // len(x) < vertex_count() is an internal failure. Read-only on the sequence.
  void solve_in_place(std::span<double> x) const;

  const std::vector<std::uint32_t>& pivots() const { return pivots_; }
  const std::vector<std::uint32_t>& colptr() const { return colptr_; }
  const std::vector<std::uint32_t>& rowval() const { return rowval_; }
  const std::vector<double>& fval() const { return fval_; }
  const std::vector<double>& dinv() const { return dinv_; }
  // Bound of every pivot and row: the vertex count of the factorised graph.
  std::uint64_t vertex_count() const { return vertex_count_; }

  friend bool operator==(const EliminationSequence&, const EliminationSequence&) = default;

 private:
  std::vector<std::uint32_t> pivots_;
  std::vector<std::uint32_t> colptr_;
  std::vector<std::uint32_t> rowval_;
  std::vector<double> fval_;
  std::vector<double> dinv_;
  std::uint64_t vertex_count_ = 0;
};

}  // namespace nimbra::nimbra::decomposition
