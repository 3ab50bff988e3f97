#pragma once
// Assembly of the normal-equation matrix G = D'WD straight from the
// observations: an observation pass that sums the diagonal and one
// co-occurrence table per factor pair, then a CSR pass that keeps the
// positive sums in both triangles and sorts every row by column.

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/atomic.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/error.hpp"
#include "tesmar/observation.hpp"

namespace tesmar::operator_::gramian::explicit_ {

// Pairs whose level product is at most this many cells use a dense table.
inline constexpr std::uint64_t kDenseCellLimit = 5'000'000;
// Up to this many observations the observation pass runs on one thread.
inline constexpr std::uint64_t kSequentialObsLimit = 100'000;
// Rows longer than this are sorted through a permutation of positions.
inline constexpr std::size_t kInsertionSortMax = 64;

// Weighted co-occurrence sums of one factor pair (first factor fa < fb).
// Dense: cell (a, b) at a * n_b + b. Hash: the same number as key.
class PairAccumulator {
 public:
  using Dense = std::vector<double>;
  using Hash = absl::flat_hash_map<std::uint64_t, double, absl::Hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                                   platform::memory::LargeArrayAllocator<std::pair<const std::uint64_t, double>>>;

  // Dense when n_a * n_b <= kDenseCellLimit (zeros, nothing allocated for a
  // product of 0); else an empty map with room for min(n_a * n_b, hint)
  // entries (nothing allocated for hint 0).
  PairAccumulator(std::uint64_t n_a, std::uint64_t n_b, std::uint64_t hint);
  // Out of line: keeps the storage's destruction out of inlined callers.
  PairAccumulator(PairAccumulator&&) noexcept;
  PairAccumulator& operator=(PairAccumulator&&) noexcept;
  PairAccumulator(const PairAccumulator&);
  PairAccumulator& operator=(const PairAccumulator&);
  ~PairAccumulator();

  static bool dense_for(std::uint64_t n_a, std::uint64_t n_b) noexcept;

  // Adds w to cell (a, b); a cell outside n_a x n_b is an internal failure.
  void add(std::uint64_t a, std::uint64_t b, double w) {
    if (a >= n_a_ || b >= n_b_) out_of_range(a, b);
    const std::uint64_t key = a * n_b_ + b;
    if (auto* d = std::get_if<Dense>(&storage_)) {
      if (key >= d->size()) out_of_range(a, b);
      (*d)[key] += w;
    } else {
      std::get<Hash>(storage_)[key] += w;
    }
  }

  // Adds every cell of `other` into this one. Both must be of one kind.
  void merge_from(const PairAccumulator& other);

  bool is_dense() const noexcept { return std::holds_alternative<Dense>(storage_); }
  const Dense* dense() const noexcept { return std::get_if<Dense>(&storage_); }
  Dense* dense() noexcept { return std::get_if<Dense>(&storage_); }
  const Hash* hash() const noexcept { return std::get_if<Hash>(&storage_); }
  std::uint64_t n_a() const noexcept { return n_a_; }
  std::uint64_t n_b() const noexcept { return n_b_; }

  // f(a, b, value) for every cell: dense a then b ascending, a map in its
  // own iteration order (the same on every call while it is unchanged).
  template <class F>
  void for_each_cell(F&& f) const {
    if (const auto* d = dense()) {
      std::size_t k = 0;
      for (std::uint64_t a = 0; a < n_a_; ++a) {
        for (std::uint64_t b = 0; b < n_b_; ++b, ++k) f(a, b, (*d)[k]);
      }
    } else {
      for (const auto& [key, v] : std::get<Hash>(storage_)) f(key / n_b_, key % n_b_, v);
    }
  }

 private:
  [[noreturn]] void out_of_range(std::uint64_t a, std::uint64_t b) const;

  std::variant<Dense, Hash> storage_;
  std::uint64_t n_a_;
  std::uint64_t n_b_;
};

struct FactorPair {
  std::uint64_t fa = 0;
  std::uint64_t fb = 0;
};

// Result of the observation pass.
struct FullMatrix {
  std::vector<FactorPair> pairs;  // (i, j), i < j, by i then j
  std::vector<double> diagonal;   // one weighted count per DOF
  std::vector<PairAccumulator> accumulators;  // one per pair, in pair order
  std::vector<std::uint64_t> offsets;  // DOF of level 0, per factor
  std::vector<std::uint64_t> n_levels;  // per factor
};

// The three arrays of a CSR matrix before it is wrapped.
struct CsrArrays {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
};

// Every (i, j) with i < j < n_factors, ordered by i, then j.
std::vector<FactorPair> factor_pairs(std::uint64_t n_factors);

// Observation range [begin, end) of task t of T over n observations: chunk =
// ceil(n / T); starts past n are clamped to n, so trailing tasks are empty.
std::pair<std::uint64_t, std::uint64_t> task_range(std::uint64_t n, std::uint64_t tasks, std::uint64_t t);

// Row pointers from per-row counts, in u32: ptr[0] = 0, ptr[r + 1] = ptr[r] +
// counts[r]. The first row that leaves u32 gives NumericOverflow
// "cumulative indptr exceeds u32 at row {r}"; with check_row_nnz a row count
// above u32 is reported first as "row nnz exceeds u32 at row {r}".
error::Result<std::vector<std::uint32_t>> row_pointers(std::span<const std::uint64_t> counts, bool check_row_nnz);

// The CSR pass: kept cells are those > 0.0, diagonal first, then every pair
// cell and its mirror. Rows are not sorted yet.
error::Result<CsrArrays> build_symmetric_csr(const FullMatrix& full);

// Sorts `positions` (entry positions of one row, relative to `columns`) by
// the column found at each position. Unstable; columns are distinct.
void sort_row_positions(std::vector<std::uint32_t>& positions, std::span<const std::uint32_t> columns);

// Sorts every row of `csr` by column: insertion sort up to kInsertionSortMax
// entries, else a position sort applied in place along its cycles.
void sort_rows(CsrArrays& csr);

namespace detail {

// Code of observation i in a column; loaded once, so the value checked
// against a bound is the value used even when the store's owner may write.
template <observation::ObservationStore S>
inline std::uint32_t code_at(const observation::StridedColumn& c, std::uint64_t i) noexcept {
  return S::read_code(c.data + static_cast<std::int64_t>(i) * c.step);
}

// Accumulates observations [begin, end) into one accumulator per pair, and
// the diagonal through add_diag(dof, w). The loops run factor by factor and
// pair by pair, each over the observations in ascending order, so every
// cell receives its terms in observation order, exactly as one loop over the
// observations would give them.
template <observation::ObservationStore S, class AddDiag>
std::vector<PairAccumulator> accumulate_range(const domain::WeightedDesign<S>& design, const FullMatrix& shape,
                                              std::uint64_t begin, std::uint64_t end, std::uint64_t hint,
                                              AddDiag&& add_diag) {
  const auto& store = design.store();
  const auto weights = store.weights();
  const double* w = weights ? weights->data() : nullptr;
  if (end > store.n_obs()) platform::internal_failure("gramian: observation range outside the store");
  if (weights) platform::check_min_size("gramian: weights", weights->size(), end);
  const std::uint64_t n_factors = shape.offsets.size();
  platform::check_size("gramian: the store's factors", store.n_factors(), n_factors);
  std::vector<observation::StridedColumn> cols;
  cols.reserve(n_factors);
  for (std::uint64_t f = 0; f < n_factors; ++f) cols.push_back(store.strided_column(f));
  for (std::uint64_t f = 0; f < n_factors; ++f) {
    const auto col = cols[f];
    const std::uint64_t n_levels = shape.n_levels[f];
    const std::uint64_t offset = shape.offsets[f];
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t code = code_at<S>(col, i);
      if (code >= n_levels) platform::internal_failure("gramian: code outside its factor's level count");
      add_diag(offset + code, w ? w[i] : 1.0);
    }
  }
  std::vector<PairAccumulator> accs;
  accs.reserve(shape.pairs.size());
  for (const auto& p : shape.pairs) {
    PairAccumulator acc(shape.n_levels[p.fa], shape.n_levels[p.fb], hint);
    const auto ca = cols[p.fa];
    const auto cb = cols[p.fb];
    for (std::uint64_t i = begin; i < end; ++i) acc.add(code_at<S>(ca, i), code_at<S>(cb, i), w ? w[i] : 1.0);
    accs.push_back(std::move(acc));
  }
  return accs;
}

}  // namespace detail

// The observation pass with `task_count` tasks above kSequentialObsLimit
// observations (at least one task); Gramian::build passes the pool's thread
// count. Pair sums depend on the task count, never on the schedule.
template <observation::ObservationStore S>
FullMatrix build_full_matrix(const domain::WeightedDesign<S>& design, std::size_t task_count) {
  FullMatrix full;
  const std::uint64_t n_factors = design.factors().size();
  full.pairs = factor_pairs(n_factors);
  full.offsets.reserve(n_factors);
  full.n_levels.reserve(n_factors);
  for (const auto& meta : design.factors()) {
    full.offsets.push_back(meta.offset);
    full.n_levels.push_back(meta.n_levels);
    if (meta.offset + meta.n_levels > design.n_dofs() || meta.offset + meta.n_levels < meta.offset) {
      platform::internal_failure("gramian: factor levels outside the DOF range");
    }
  }
  const std::uint64_t n_dofs = design.n_dofs();
  const std::uint64_t n_obs = design.n_obs();
  if (n_obs <= kSequentialObsLimit) {
    full.diagonal.assign(n_dofs, 0.0);
    auto& diag = full.diagonal;
    full.accumulators = detail::accumulate_range(design, full, 0, n_obs, n_obs,
                                                 [&](std::uint64_t dof, double w) { diag[dof] += w; });
    return full;
  }
  const std::uint64_t tasks = task_count == 0 ? 1 : task_count;
  std::vector<std::uint64_t> shared_diag(n_dofs, std::bit_cast<std::uint64_t>(0.0));
  auto per_task = platform::pool::map_collect(tasks, [&](std::size_t t) {
    const auto [begin, end] = task_range(n_obs, tasks, t);
    // An empty range contributes nothing and allocates nothing.
    if (begin == end) return std::vector<PairAccumulator>{};
    return detail::accumulate_range(design, full, begin, end, end - begin, [&](std::uint64_t dof, double w) {
      platform::atomic::add_f64_bits(shared_diag[dof], w);
    });
  });
  full.diagonal.resize(n_dofs);
  for (std::uint64_t d = 0; d < n_dofs; ++d) full.diagonal[d] = std::bit_cast<double>(shared_diag[d]);
  std::vector<std::uint64_t>().swap(shared_diag);
  full.accumulators = std::move(per_task[0]);
  platform::check_size("gramian: the first task's accumulators", full.accumulators.size(), full.pairs.size());
  for (std::size_t t = 1; t < per_task.size(); ++t) {
    if (!per_task[t].empty()) {
      platform::check_size("gramian: a task's accumulators", per_task[t].size(), full.pairs.size());
    }
  }
  // Pair k absorbs the tasks in task order, so every cell is summed in task
  // order; pairs are independent of each other and merge side by side.
  platform::pool::for_each_index(full.pairs.size(), [&](std::size_t k) {
    for (std::size_t t = 1; t < per_task.size(); ++t) {
      if (per_task[t].empty()) continue;
      full.accumulators[k].merge_from(per_task[t][k]);
      per_task[t][k] = PairAccumulator(0, 0, 0);  // released once absorbed
    }
  });
  return full;
}

}  // namespace tesmar::operator_::gramian::explicit_
