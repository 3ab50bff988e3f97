#pragma once
// Block elimination of a subdomain's two-block system and the Schur
// complement of the kept block, exact or sampled.
//
// The subdomain matrix is [[Da, C], [C', Db]] with diagonal Da, Db (the
// weighted level counts) and the cross table C. The larger diagonal block is
// eliminated; the complement of the other one,
//   S = diag(kept) - C_ke diag(1 / elim) C_ek,
// comes out as a CSR matrix. The exact complement keeps S as it is; the
// sampled one replaces every eliminated vertex's clique by random edges and
// assembles the result as a graph Laplacian (zero row sums).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tesmar/error.hpp"
#include "tesmar/operator/csr_block.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace tesmar::operator_::schur_complement {

// Which block is eliminated, its inverse diagonal and borrowed views of the
// blocks. It borrows from the cross table it was made from, which must
// outlive it.
struct Elimination {
  std::vector<double> inv_diag;       // 1 / d per eliminated level
  std::span<const double> elim_diag;  // the eliminated block's diagonal
  std::span<const double> kept_diag;  // the kept block's diagonal
  const csr_block::CsrBlock* kept_to_elim = nullptr;  // C: kept rows, eliminated columns
  const csr_block::CsrBlock* elim_to_kept = nullptr;  // C': eliminated rows, kept columns
  std::uint64_t n_kept = 0;                           // min(n_a, n_b)
  std::uint64_t n_elim = 0;                           // max(n_a, n_b)
  bool eliminate_first = false;                       // the first factor's block is eliminated

  // Eliminates the first factor's block when n_a >= n_b, else the second's.
  // The first eliminated diagonal entry that is not > 0 (0, negative, NaN)
  // fails with ZeroDiagonal ("q (elim)" / "r (elim)", its index); the kept
  // diagonal is not inspected. A table whose blocks and diagonals do not
  // agree in shape is an internal failure.
  static error::Result<Elimination> create(const gramian::cross_tab::CrossTab& cross);
};

// The reduced system in CSR form (columns ascending inside each row) and what
// the local solver keeps of the elimination.
struct SchurResult {
  std::vector<std::uint32_t> indptr;  // dim + 1 running totals (u32, wrapping)
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
  std::uint64_t dim = 0;  // n_kept
  std::vector<double> inv_diag;
  bool eliminate_first = false;
};

// One sampled edge (r < c) of the sampled complement with its weight.
struct SchurTriplet {
  std::uint32_t r = 0;
  std::uint32_t c = 0;
  double w = 0.0;
  friend bool operator==(const SchurTriplet&, const SchurTriplet&) = default;
};

// Row i of the exact complement, appended to cols / vals. `scratch` has
// n_kept entries, all 0.0 on entry and on return; `touched` is reused.
void exact_schur_row_task(const Elimination& elim, std::size_t i, std::span<double> scratch,
                          std::vector<std::uint32_t>& touched, std::vector<std::uint32_t>& cols,
                          std::vector<double>& vals);

// S = diag(kept) - C diag(inv_diag) C' row by row on the pool; the diagonal
// is always stored, off-diagonal sums that are exactly 0 are not. Takes the
// inverse diagonal over.
SchurResult exact_schur_complement(Elimination elim);

// Sorts by (r, c) ascending; entries with equal (r, c) keep their order.
void sort_schur_triplets(std::vector<SchurTriplet>& edges);

// Merges two (r, c)-sorted lists without repeats; a pair on both sides gets
// left weight + right weight.
std::vector<SchurTriplet> merge_sampled_edges(std::vector<SchurTriplet> left, std::vector<SchurTriplet> right);

// The sampled edges of eliminated vertices [begin, end): each vertex with at
// least two kept neighbours has its star sorted by weight and sampled with a
// generator seeded with seed + e (wrapping); the list comes back sorted with
// equal pairs collapsed into one summed entry.
std::vector<SchurTriplet> sampled_schur_task(const Elimination& elim, std::uint64_t seed, std::uint32_t split,
                                             std::size_t begin, std::size_t end);

// The sampled complement as a Laplacian of dimension n_kept: each row holds
// its lower entries, its diagonal (the sum of its edge weights, always
// stored) and its upper entries, columns ascending, -w off the diagonal. The
// eliminated vertices are cut into fixed pieces merged in piece order, so the
// result has the same bits at every thread count. Takes the inverse diagonal
// over.
SchurResult sampled_schur_complement(Elimination elim, std::uint64_t seed, std::uint32_t split);

}  // namespace tesmar::operator_::schur_complement
