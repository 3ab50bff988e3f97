/*
 * Builds the explicit Gramian as CSR arrays from per-factor-pair cell sums. PairAccumulator holds
 * one pair's sums, in a dense vector when n_a * n_b fits kDenseCellLimit and in a hash map
 * otherwise; merge_from expects both sides to use the same kind of storage. build_symmetric_csr
 * counts each row's entries, turns the counts into u32 row pointers with row_pointers, and then
 * writes the positive diagonal and both mirrored copies of each positive cell. Each row is left in
 * write order, diagonal first, and sort_rows then puts its columns in ascending order.
 */
#include "tesmar/operator/gramian/explicit.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tesmar::operator_::gramian::explicit_ {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The row number is appended to `what`, so the text must end ready for it, as in "row nnz exceeds
// u32 at row 7".
error::TesmarError overflow(const char* what, std::size_t row) {
  return error::TesmarError::NumericOverflow{std::string(what) + std::to_string(row)};
}

}  // namespace

// Uses the same test as the constructor, so a caller can tell in advance which storage a pair
// gets; a product that overflows u64 counts as not dense.
bool PairAccumulator::dense_for(std::uint64_t n_a, std::uint64_t n_b) noexcept {
  const auto cells = platform::checked_mul(n_a, n_b);
  return cells && *cells <= kDenseCellLimit;
}

PairAccumulator::PairAccumulator(std::uint64_t n_a, std::uint64_t n_b, std::uint64_t hint) : n_a_(n_a), n_b_(n_b) {
  const auto cells = platform::checked_mul(n_a, n_b);
  if (cells && *cells <= kDenseCellLimit) {
    platform::memory::assign_zeroed(storage_.emplace<Dense>(), static_cast<std::size_t>(*cells));
  } else {
    // Keys are a * n_b + b < n_a * n_b, so an overflowing product cannot be
    // reached by any cell that passes the range check of add().
    if (!cells) platform::internal_failure("gramian: pair level product exceeds u64");
    auto& map = storage_.emplace<Hash>();
    // Reserves no more slots than there are cells; a hint of 0 reserves nothing.
    const std::uint64_t room = std::min(*cells, hint);
    if (room > 0) map.reserve(static_cast<std::size_t>(room));
  }
}

PairAccumulator::PairAccumulator(PairAccumulator&&) noexcept = default;
PairAccumulator& PairAccumulator::operator=(PairAccumulator&&) noexcept = default;
PairAccumulator::PairAccumulator(const PairAccumulator&) = default;
PairAccumulator& PairAccumulator::operator=(const PairAccumulator&) = default;
PairAccumulator::~PairAccumulator() = default;

void PairAccumulator::out_of_range(std::uint64_t a, std::uint64_t b) const {
  platform::internal_failure("gramian: pair cell (" + std::to_string(a) + ", " + std::to_string(b) +
                             ") outside the table of " + std::to_string(n_a_) + " x " + std::to_string(n_b_));
}

// Dense sums add element by element and hash sums add key by key, so the result depends on the
// order of merges only through floating-point rounding.
void PairAccumulator::merge_from(const PairAccumulator& other) {
  if (auto* mine = std::get_if<Hash>(&storage_)) {
    const auto* theirs = other.hash();
    if (theirs == nullptr) {
      platform::internal_failure(
          "internal error: entered unreachable code: storage type determined by factor dimensions, same for all "
          "threads");
    }
    for (const auto& [key, v] : *theirs) (*mine)[key] += v;
    return;
  }
  auto& mine = std::get<Dense>(storage_);
  const auto* theirs = other.dense();
  if (theirs == nullptr) {
    platform::internal_failure(
        "internal error: entered unreachable code: storage type determined by factor dimensions, same for all "
        "threads");
  }
  const std::size_t n = std::min(mine.size(), theirs->size());
  for (std::size_t k = 0; k < n; ++k) mine[k] += (*theirs)[k];
}

// For 3 factors this gives (0,1), (0,2), (1,2), with i < j each time; fewer than 2 factors gives
// an empty list.
std::vector<FactorPair> factor_pairs(std::uint64_t n_factors) {
  std::vector<FactorPair> pairs;
  if (n_factors >= 2) pairs.reserve(static_cast<std::size_t>(n_factors * (n_factors - 1) / 2));
  for (std::uint64_t i = 0; i < n_factors; ++i) {
    for (std::uint64_t j = i + 1; j < n_factors; ++j) pairs.push_back({i, j});
  }
  return pairs;
}

// chunk is ceil(n / tasks). For n = 10 and tasks = 4, chunk = 3 and tasks 0..3 get [0,3), [3,6),
// [6,9), [9,10). A task past the end gets begin = end = n, and saturating_mul keeps t * chunk from
// wrapping.
std::pair<std::uint64_t, std::uint64_t> task_range(std::uint64_t n, std::uint64_t tasks, std::uint64_t t) {
  if (tasks == 0) tasks = 1;
  const std::uint64_t chunk = n / tasks + (n % tasks != 0 ? 1 : 0);
  const std::uint64_t begin = std::min(platform::saturating_mul(t, chunk), n);
  const std::uint64_t end = (n - begin < chunk) ? n : begin + chunk;
  return {begin, end};
}

// Counts [2, 0, 3] give [0, 2, 2, 5]. Any count that fails the row test also fails the cumulative
// one, so check_row_nnz only chooses which message is reported.
error::Result<std::vector<std::uint32_t>> row_pointers(std::span<const std::uint64_t> counts, bool check_row_nnz) {
  // Checked before anything is allocated.
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    if (check_row_nnz && counts[r] > kU32Max) return std::unexpected(overflow("row nnz exceeds u32 at row ", r));
    // Written as a subtraction so the sum is never formed and so cannot wrap.
    if (counts[r] > kU32Max - total) return std::unexpected(overflow("cumulative indptr exceeds u32 at row ", r));
    total += counts[r];
  }
  std::vector<std::uint32_t> ptr(counts.size() + 1);
  ptr[0] = 0;
  std::uint64_t run = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    run += counts[r];
    ptr[r + 1] = static_cast<std::uint32_t>(run);
  }
  return ptr;
}

error::Result<CsrArrays> build_symmetric_csr(const FullMatrix& full) {
  const std::size_t n_dofs = full.diagonal.size();
  const std::size_t n_factors = full.offsets.size();
  platform::check_size("gramian: the level counts", full.n_levels.size(), n_factors);
  platform::check_size("gramian: the accumulators", full.accumulators.size(), full.pairs.size());
  // Every DOF written below is offset + level with level < n_levels, so one
  // check per factor and per accumulator keeps all of them inside the rows.
  for (std::size_t f = 0; f < n_factors; ++f) {
    const std::uint64_t end = full.offsets[f] + full.n_levels[f];
    if (end < full.offsets[f] || end > n_dofs) platform::internal_failure("gramian: factor outside the DOF range");
  }
  for (std::size_t k = 0; k < full.pairs.size(); ++k) {
    const auto& p = full.pairs[k];
    const auto& acc = full.accumulators[k];
    if (p.fa >= n_factors || p.fb >= n_factors || acc.n_a() != full.n_levels[p.fa] ||
        acc.n_b() != full.n_levels[p.fb]) {
      platform::internal_failure("gramian: accumulator does not match its factor pair");
    }
  }

  std::vector<std::uint64_t> counts;
  platform::memory::assign_zeroed(counts, n_dofs);
  for (std::size_t d = 0; d < n_dofs; ++d) {
    // Counting and writing must use the same test (> 0.0). Otherwise a row's cursor would run into
    // the next row or leave entries zeroed.
    if (full.diagonal[d] > 0.0) counts[d] += 1;
  }
  for (std::size_t k = 0; k < full.pairs.size(); ++k) {
    const std::uint64_t oa = full.offsets[full.pairs[k].fa];
    const std::uint64_t ob = full.offsets[full.pairs[k].fb];
    // Each positive cell fills one entry in row oa + a and one in row ob + b.
    full.accumulators[k].for_each_cell([&](std::uint64_t a, std::uint64_t b, double v) {
      if (v > 0.0) {
        counts[oa + a] += 1;
        counts[ob + b] += 1;
      }
    });
  }
  auto ptr = row_pointers(counts, false);
  if (!ptr) return std::unexpected(std::move(ptr.error()));
  // Swapping with an empty vector frees the counts before the entry arrays are allocated.
  std::vector<std::uint64_t>().swap(counts);

  CsrArrays csr;
  csr.indptr = std::move(*ptr);
  const std::size_t nnz = csr.indptr[n_dofs];
  platform::memory::assign_zeroed(csr.indices, nnz);
  platform::memory::assign_zeroed(csr.values, nnz);
  // cursor[r] is the next free slot of row r; it starts at indptr[r].
  std::vector<std::uint32_t> cursor(csr.indptr.begin(), csr.indptr.end() - 1);
  auto write = [&](std::uint64_t row, std::uint64_t col, double v) {
    const std::uint32_t pos = cursor[row]++;
    if (pos >= nnz) platform::internal_failure("gramian: entry position outside the entry arrays");
    csr.indices[pos] = static_cast<std::uint32_t>(col);
    csr.values[pos] = v;
  };
  // Diagonals go in first, so each row's entries start with its diagonal before sort_rows.
  for (std::size_t d = 0; d < n_dofs; ++d) {
    if (full.diagonal[d] > 0.0) write(d, d, full.diagonal[d]);
  }
  for (std::size_t k = 0; k < full.pairs.size(); ++k) {
    const std::uint64_t oa = full.offsets[full.pairs[k].fa];
    const std::uint64_t ob = full.offsets[full.pairs[k].fb];
    full.accumulators[k].for_each_cell([&](std::uint64_t a, std::uint64_t b, double v) {
      if (v > 0.0) {
        write(oa + a, ob + b, v);
        write(ob + b, oa + a, v);
      }
    });
  }
  return csr;
}

// std::sort is not stable, so entries with equal columns may come out in either order.
void sort_row_positions(std::vector<std::uint32_t>& positions, std::span<const std::uint32_t> columns) {
  for (const auto p : positions) {
    if (p >= columns.size()) platform::internal_failure("gramian: row position outside the row");
  }
  std::sort(positions.begin(), positions.end(),
            [&](std::uint32_t x, std::uint32_t y) { return columns[x] < columns[y]; });
}

void sort_rows(CsrArrays& csr) {
  if (csr.indptr.empty()) return;
  const std::size_t n = csr.indptr.size() - 1;
  platform::check_min_size("gramian: column indices", csr.indices.size(), csr.indptr[n]);
  platform::check_size("gramian: values", csr.values.size(), csr.indices.size());
  // Reused across long rows so the sort allocates only when a row is longer
  // than every earlier one.
  std::vector<std::uint32_t> perm;
  std::vector<std::uint8_t> visited;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t begin = csr.indptr[r];
    const std::size_t end = csr.indptr[r + 1];
    if (end < begin || end > csr.indices.size()) platform::internal_failure("gramian: row pointers decrease");
    const std::size_t len = end - begin;
    // A row of 0 or 1 entries is already sorted.
    if (len < 2) continue;
    std::uint32_t* cols = csr.indices.data() + begin;
    double* vals = csr.values.data() + begin;
    // Insertion sort moves each column together with its value, and keeps equal columns in their
    // original order.
    if (len <= kInsertionSortMax) {
      for (std::size_t i = 1; i < len; ++i) {
        const std::uint32_t c = cols[i];
        const double v = vals[i];
        std::size_t j = i;
        while (j > 0 && cols[j - 1] > c) {
          cols[j] = cols[j - 1];
          vals[j] = vals[j - 1];
          --j;
        }
        cols[j] = c;
        vals[j] = v;
      }
      continue;
    }
    // Longer rows sort a permutation of positions and then apply it in place. For cols [5,1,3],
    // perm becomes [1,2,0]. Cycle from 0: keep 5, cols[0] = 1, cols[1] = 3, and perm[2] = 0 ends
    // the cycle with cols[2] = 5, giving [1,3,5].
    perm.resize(len);
    for (std::size_t i = 0; i < len; ++i) perm[i] = static_cast<std::uint32_t>(i);
    sort_row_positions(perm, std::span<const std::uint32_t>(cols, len));
    // Sorted position x takes the couple from perm[x]; follow each cycle once.
    visited.assign(len, 0);
    for (std::size_t s = 0; s < len; ++s) {
      // A position already visited belongs to a cycle that was applied; a fixed point needs no
      // move.
      if (visited[s] != 0 || perm[s] == s) continue;
      const std::uint32_t keep_c = cols[s];
      const double keep_v = vals[s];
      visited[s] = 1;
      std::size_t x = s;
      while (perm[x] != s) {
        const std::size_t from = perm[x];
        cols[x] = cols[from];
        vals[x] = vals[from];
        visited[from] = 1;
        x = from;
      }
      cols[x] = keep_c;
      vals[x] = keep_v;
    }
  }
}

}  // namespace tesmar::operator_::gramian::explicit_
