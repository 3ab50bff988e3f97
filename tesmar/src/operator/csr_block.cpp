/*
 * Holds a compressed sparse row block with 32-bit row offsets and column indices. It offers
 * validated construction, conversion from a dense row-major table, a transpose, and out = base + A
 * x computed serially or in row pieces on the pool. The invariant is that indptr has nrows + 1
 * non-decreasing entries, starting at 0 and ending at nnz, with every column below ncols.
 */
#include "tesmar/operator/csr_block.hpp"

#include <algorithm>
#include <limits>

#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"
#include "platform/text.hpp"

namespace tesmar::operator_::csr_block {
namespace {
using platform::text::num;
}  // namespace

std::expected<void, std::string> CsrBlock::check(std::span<const std::uint32_t> indptr,
                                                 std::span<const std::uint32_t> indices,
                                                 std::span<const double> values, std::uint64_t nrows,
                                                 std::uint64_t ncols) {
  // The size test comes first so indptr[0] and indptr[nrows] are in range. The max test keeps
  // nrows + 1 from wrapping to 0.
  if (nrows == std::numeric_limits<std::uint64_t>::max() || indptr.size() != nrows + 1) {
    return std::unexpected("indptr has " + num(indptr.size()) + " entries, expected nrows + 1 = " + num(nrows) +
                           " + 1");
  }
  if (indptr[0] != 0) return std::unexpected("indptr[0] is " + num(indptr[0]) + ", expected 0");
  for (std::uint64_t r = 0; r < nrows; ++r) {
    if (indptr[r + 1] < indptr[r]) {
      return std::unexpected("indptr decreases at row " + num(r) + " (" + num(indptr[r]) + " > " +
                             num(indptr[r + 1]) + ")");
    }
  }
  if (indptr[nrows] != indices.size() || indices.size() != values.size()) {
    return std::unexpected("indptr ends at " + num(indptr[nrows]) + " but there are " + num(indices.size()) +
                           " indices and " + num(values.size()) + " values");
  }
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= ncols) {
      return std::unexpected("column " + num(indices[k]) + " at entry " + num(k) + " is not below ncols " +
                             num(ncols));
    }
  }
  return {};
}

std::expected<CsrBlock, std::string> CsrBlock::create(std::vector<std::uint32_t> indptr,
                                                      std::vector<std::uint32_t> indices, std::vector<double> values,
                                                      std::uint64_t nrows, std::uint64_t ncols) {
  if (auto ok = check(indptr, indices, values, nrows, ncols); !ok) return std::unexpected(std::move(ok.error()));
  // Only input that passed check reaches the constructor.
  return CsrBlock(std::move(indptr), std::move(indices), std::move(values), nrows, ncols);
}

// Uses two passes: the first counts each row's nonzeros into indptr, and the second fills indices
// and values.
CsrBlock CsrBlock::from_dense_table(std::span<const double> table, std::uint64_t nrows, std::uint64_t ncols) {
  const auto cells = platform::checked_mul(nrows, ncols);
  if (!cells) platform::internal_failure("from_dense_table: " + num(nrows) + " x " + num(ncols) + " cells overflow");
  platform::check_min_size("from_dense_table: table", table.size(), *cells);
  std::vector<std::uint32_t> indptr(nrows + 1, 0);
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < nrows; ++r) {
    const double* row = table.data() + r * ncols;
    std::uint64_t count = 0;
    for (std::uint64_t c = 0; c < ncols; ++c) count += row[c] != 0.0 ? 1 : 0;
    total += count;
    // The total is capped at the 32-bit maximum because indptr stores 32-bit offsets.
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      platform::internal_failure("from_dense_table: more than 4294967295 entries");
    }
    indptr[r + 1] = static_cast<std::uint32_t>(total);
  }
  // Branch-free fill: every cell is written at the cursor, which moves on
  // only past a kept value; one slack slot takes the last overwrite.
  std::vector<std::uint32_t> indices = platform::memory::hinted_vector<std::uint32_t>(total + 1);
  std::vector<double> values = platform::memory::hinted_vector<double>(total + 1);
  std::uint32_t* ix = indices.data();
  double* vx = values.data();
  std::uint64_t at = 0;
  // The row [0, 3, 0] writes column 0 at slot 0 and stays, writes 3 at slot 0 and moves to 1, then
  // writes column 2's zero into slot 1. Since 0.0 == -0.0, both are dropped, while NaN compares
  // unequal to 0.0 and is kept.
  for (std::uint64_t r = 0; r < nrows; ++r) {
    const double* row = table.data() + r * ncols;
    for (std::uint64_t c = 0; c < ncols; ++c) {
      const double v = row[c];
      ix[at] = static_cast<std::uint32_t>(c);
      vx[at] = v;
      at += v != 0.0 ? 1 : 0;
    }
  }
  // Dropping the slack slot leaves exactly total entries.
  indices.pop_back();
  values.pop_back();
  return CsrBlock(std::move(indptr), std::move(indices), std::move(values), nrows, ncols);
}

CsrBlock CsrBlock::transpose() const {
  const std::size_t nnz = indices_.size();
  std::vector<std::uint32_t> indptr(ncols_ + 1, 0);
  std::uint32_t* ip = indptr.data();
  // Counts land one slot ahead and become row starts; the fill then moves
  // each start to its row's end, which the final shift turns back into
  // starts (no cursor array).
  for (std::size_t k = 0; k < nnz; ++k) ++ip[std::size_t(indices_[k]) + 1];
  for (std::uint64_t c = 0; c < ncols_; ++c) ip[c + 1] += ip[c];
  std::vector<std::uint32_t> indices = platform::memory::hinted_vector<std::uint32_t>(nnz);
  std::vector<double> values = platform::memory::hinted_vector<double>(nnz);
  for (std::uint64_t r = 0; r < nrows_; ++r) {
    for (std::uint32_t k = indptr_[r]; k < indptr_[r + 1]; ++k) {
      const std::uint32_t pos = ip[indices_[k]]++;
      indices[pos] = static_cast<std::uint32_t>(r);
      values[pos] = values_[k];
    }
  }
  for (std::uint64_t c = ncols_; c > 0; --c) ip[c] = ip[c - 1];
  ip[0] = 0;
  // Rows and columns swap.
  return CsrBlock(std::move(indptr), std::move(indices), std::move(values), ncols_, nrows_);
}

void CsrBlock::spmv_assign_add(std::span<const double> x, std::span<const double> base, std::span<double> out,
                               bool parallel) const {
  // Each row writes base[i] plus the dot product of row i with x.
  platform::check_min_size("spmv_assign_add: out", out.size(), nrows_);
  platform::check_min_size("spmv_assign_add: base", base.size(), nrows_);
  platform::check_min_size("spmv_assign_add: x", x.size(), ncols_);
  const std::uint32_t* ip = indptr_.data();
  const std::uint32_t* ix = indices_.data();
  const double* v = values_.data();
  const double* xp = x.data();
  const double* bp = base.data();
  double* op = out.data();
  // Four rows at a time, each its own chain of additions in stored order
  // (the same sums as one row after another): a long row's chain is bound by
  // the latency of its additions, and four chains hide it.
  const auto rows = [=](std::uint64_t b, std::uint64_t e) {
    std::uint64_t i = b;
    for (; i + 4 <= e; i += 4) {
      // Reading ip[i + 4] stays in range because i + 4 <= e <= nrows and indptr has nrows + 1
      // entries.
      const std::uint32_t p0 = ip[i], p1 = ip[i + 1], p2 = ip[i + 2], p3 = ip[i + 3], p4 = ip[i + 4];
      // The four rows run in step over their common length, then each finishes its own tail.
      // Lengths 5, 2, 7 and 3 give a shared length of 2 and tails of 3, 0, 5 and 1.
      const std::uint32_t len = std::min(std::min(p1 - p0, p2 - p1), std::min(p3 - p2, p4 - p3));
      double a0 = bp[i], a1 = bp[i + 1], a2 = bp[i + 2], a3 = bp[i + 3];
      for (std::uint32_t t = 0; t < len; ++t) {
        a0 = a0 + v[p0 + t] * xp[ix[p0 + t]];
        a1 = a1 + v[p1 + t] * xp[ix[p1 + t]];
        a2 = a2 + v[p2 + t] * xp[ix[p2 + t]];
        a3 = a3 + v[p3 + t] * xp[ix[p3 + t]];
      }
      for (std::uint32_t k = p0 + len; k < p1; ++k) a0 = a0 + v[k] * xp[ix[k]];
      for (std::uint32_t k = p1 + len; k < p2; ++k) a1 = a1 + v[k] * xp[ix[k]];
      for (std::uint32_t k = p2 + len; k < p3; ++k) a2 = a2 + v[k] * xp[ix[k]];
      for (std::uint32_t k = p3 + len; k < p4; ++k) a3 = a3 + v[k] * xp[ix[k]];
      op[i] = a0;
      op[i + 1] = a1;
      op[i + 2] = a2;
      op[i + 3] = a3;
    }
    // Handles the rows left over when the range is not a multiple of four.
    for (; i < e; ++i) {
      double acc = bp[i];
      for (std::uint32_t k = ip[i]; k < ip[i + 1]; ++k) acc = acc + v[k] * xp[ix[k]];
      op[i] = acc;
    }
  };
  if (!parallel || nrows_ <= platform::pool::kSerialLimit) {
    rows(0, nrows_);
    return;
  }
  // nrows_ exceeds kSerialLimit here, so the division is by a positive count.
  const std::uint64_t d = nnz() / nrows_;
  // Sizes pieces to about 32768 entries. An average of 16 per row gives 2048 rows, 0 or 1 clamps
  // to 8192, and 1000 clamps to 256.
  const std::uint64_t c = std::clamp<std::uint64_t>(32768 / std::max<std::uint64_t>(d, 1), 256, 8192);
  platform::pool::for_each_piece(nrows_, c, [&](std::size_t, std::size_t b, std::size_t e) { rows(b, e); });
}

}  // namespace tesmar::operator_::csr_block
