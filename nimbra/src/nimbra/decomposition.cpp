/*
 * Holds a factor as columns, one per pivot: pivots_ and dinv_ per column, and colptr_ bounding
 * each column's run of rowval_ rows and fval_ fractions. A sequence is grown column by column
 * after with_capacity, or built whole by create from arrays it checks first. rescale scales the
 * inverses and adds every unpivoted vertex; solve_in_place applies the columns forward in pivot
 * order, then back in reverse.
 */
#include "nimbra/nimbra/decomposition.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"

namespace nimbra::nimbra::decomposition {
namespace {

// Magnitudes up to 1e-14 are stored as 0, which solve_in_place reads as leaving the pivot unscaled
// and rescale turns into c.
double inverse_or_zero(double d) { return std::fabs(d) > 1e-14 ? 1.0 / d : 0.0; }

// Room for at least n elements in a buffer with the huge-page hint: the new
// buffer is hinted before anything is written to it, so a long factor is
// faulted in 2 MiB pages rather than 4 KiB ones.
template <class T>
void reserve_hinted(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> fresh;
  fresh.reserve(n);
  platform::memory::advise_huge_pages(fresh.data(), fresh.capacity() * sizeof(T));
  fresh.insert(fresh.end(), v.begin(), v.end());
  v.swap(fresh);
}

using platform::text::num;

}  // namespace

// Reserves room only: n pivots and inverses, n + 1 column bounds and nnz entries; no column is
// recorded.
EliminationSequence EliminationSequence::with_capacity(std::uint64_t n, std::uint64_t nnz) {
  EliminationSequence s;
  s.vertex_count_ = n;
  reserve_hinted(s.pivots_, n);
  reserve_hinted(s.dinv_, n);
  reserve_hinted(s.colptr_, n + 1);
  reserve_hinted(s.rowval_, nnz);
  reserve_hinted(s.fval_, nnz);
  return s;
}

// Accepts the arrays only when colptr starts at 0, never decreases, ends at the entry count and
// has one bound per pivot plus one, dinv matches pivots, rowval matches fval, and every pivot and
// row is below vertex_count; otherwise returns the first failing check as text.
std::expected<EliminationSequence, std::string> EliminationSequence::create(
    std::vector<std::uint32_t> pivots, std::vector<std::uint32_t> colptr, std::vector<std::uint32_t> rowval,
    std::vector<double> fval, std::vector<double> dinv, std::uint64_t vertex_count) {
  const std::uint64_t k = pivots.size();
  if (colptr.size() != k + 1) {
    return std::unexpected("elimination sequence: colptr has " + num(colptr.size()) + " entries, expected " +
                           num(k + 1));
  }
  if (dinv.size() != k) {
    return std::unexpected("elimination sequence: dinv has " + num(dinv.size()) + " entries, expected " + num(k));
  }
  if (rowval.size() != fval.size()) {
    return std::unexpected("elimination sequence: rowval and fval lengths differ (" + num(rowval.size()) +
                           " != " + num(fval.size()) + ")");
  }
  if (colptr[0] != 0) return std::unexpected("elimination sequence: colptr[0] is " + num(colptr[0]) + ", not 0");
  for (std::uint64_t j = 0; j < k; ++j) {
    if (colptr[j] > colptr[j + 1]) {
      return std::unexpected("elimination sequence: colptr decreases at column " + num(j) + " (" +
                             num(colptr[j]) + " > " + num(colptr[j + 1]) + ")");
    }
  }
  if (colptr[k] != rowval.size()) {
    return std::unexpected("elimination sequence: colptr ends at " + num(colptr[k]) + ", not at the " +
                           num(rowval.size()) + " entries");
  }
  for (std::uint64_t j = 0; j < k; ++j) {
    if (pivots[j] >= vertex_count) {
      return std::unexpected("elimination sequence: pivot " + num(pivots[j]) + " of column " + num(j) +
                             " is not below " + num(vertex_count));
    }
  }
  for (std::uint64_t q = 0; q < rowval.size(); ++q) {
    if (rowval[q] >= vertex_count) {
      return std::unexpected("elimination sequence: row " + num(rowval[q]) + " at entry " + num(q) +
                             " is not below " + num(vertex_count));
    }
  }
  EliminationSequence s;
  s.pivots_ = std::move(pivots);
  s.colptr_ = std::move(colptr);
  s.rowval_ = std::move(rowval);
  s.fval_ = std::move(fval);
  s.dinv_ = std::move(dinv);
  s.vertex_count_ = vertex_count;
  return s;
}

void EliminationSequence::record_column(std::uint32_t pivot, const clique_tree::SampledColumn& column) {
  const std::size_t len = column.indices.size();
  platform::check_size("nimbra sequence: column fractions", column.fractions.size(), len);
  if (pivot >= vertex_count_) {
    platform::internal_failure("nimbra sequence: pivot " + num(pivot) + " not below " + num(vertex_count_));
  }
  for (const std::uint32_t r : column.indices) {
    if (r >= vertex_count_) {
      platform::internal_failure("nimbra sequence: row " + num(r) + " not below " + num(vertex_count_));
    }
  }
  // Summed in 64 bits so the check below sees a total past the u32 range before the cast into
  // colptr_.
  const std::uint64_t end = static_cast<std::uint64_t>(rowval_.size()) + len;
  if (end > 0xffffffffULL) {
    platform::internal_failure("nimbra sequence: " + num(end) + " entries exceed the u32 column pointers");
  }
  if (end > rowval_.capacity()) {
    // Doubling keeps the copies of a long factor to about its own length.
    const std::size_t room = std::max<std::size_t>(end, 2 * rowval_.capacity());
    reserve_hinted(rowval_, room);
    reserve_hinted(fval_, room);
  }
  pivots_.push_back(pivot);
  dinv_.push_back(inverse_or_zero(column.remaining_diag));
  rowval_.insert(rowval_.end(), column.indices.begin(), column.indices.end());
  fval_.insert(fval_.end(), column.fractions.begin(), column.fractions.end());
  colptr_.push_back(static_cast<std::uint32_t>(end));
}

void EliminationSequence::record_empty_column(std::uint32_t pivot, double diag) {
  if (pivot >= vertex_count_) {
    platform::internal_failure("nimbra sequence: pivot " + num(pivot) + " not below " + num(vertex_count_));
  }
  pivots_.push_back(pivot);
  dinv_.push_back(inverse_or_zero(diag));
  colptr_.push_back(colptr_.back());
}

void EliminationSequence::rescale(double c) {
  // A stored 0 becomes c and any other inverse is multiplied by c: inverses 0.5 and 0 with c = 2
  // become 1 and 2.
  for (double& d : dinv_) d = d == 0.0 ? c : d * c;
  std::vector<bool> pivot(vertex_count_, false);
  for (const std::uint32_t p : pivots_) pivot[p] = true;
  // Each vertex no column has as pivot is appended as an empty column with inverse c, so
  // afterwards every vertex has a column.
  for (std::uint64_t v = 0; v < vertex_count_; ++v) {
    if (pivot[v]) continue;
    pivots_.push_back(static_cast<std::uint32_t>(v));
    dinv_.push_back(c);
    colptr_.push_back(colptr_.back());
  }
}

void EliminationSequence::solve_in_place(std::span<double> x) const {
  platform::check_min_size("nimbra sequence: x", x.size(), vertex_count_);
  const std::size_t k = pivots_.size();
  if (k == 0) return;
  const std::uint32_t* rows = rowval_.data();
  const double* fr = fval_.data();
  double* v = x.data();

  // Forward pass: the pivot's value y runs down its column, each row but the last taking y·f and
  // leaving y·(1 − f), the last taking the rest, and the pivot keeping d·y; e.g. v[p] = 4 with
  // fractions 0.25 and 1 gives the rows 1 and 3 and the pivot 3d. The last fraction is never read.
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint32_t p = pivots_[j];
    const double d = dinv_[j];
    const std::uint32_t s = colptr_[j];
    const std::uint32_t e = colptr_[j + 1];
    if (s < e) {
      double y = v[p];
      for (std::uint32_t q = s; q + 1 < e; ++q) {
        const double f = fr[q];
        v[rows[q]] += y * f;
        y = y * (1.0 - f);
      }
      v[rows[e - 1]] += y;
      v[p] = d == 0.0 ? y : d * y;
    } else if (d != 0.0) {
      v[p] = d * v[p];
    }
  }

  // Backward pass: the pivot gathers its own value and the last row's, then folds in earlier rows
  // from the back as y·(1 − f) + f·v[row]; with fractions 0.25 and 1, v[p] becomes 0.75·(v[p] +
  // v[last]) + 0.25·v[first].
  for (std::size_t j = k; j-- > 0;) {
    const std::uint32_t s = colptr_[j];
    const std::uint32_t e = colptr_[j + 1];
    if (s == e) continue;
    const std::uint32_t p = pivots_[j];
    double y = v[p] + v[rows[e - 1]];
    for (std::uint32_t q = e - 1; q-- > s;) {
      const double f = fr[q];
      y = y * (1.0 - f) + f * v[rows[q]];
    }
    v[p] = y;
  }
}

}  // namespace nimbra::nimbra::decomposition
