#include "tesmar/operator/gramian/cross_tab.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"

namespace tesmar::operator_::gramian::cross_tab {
namespace {

using csr_block::detail::Builder;
using error::TesmarError;
using observation::ArrayStore;
using observation::FactorMajorStore;
using observation::StridedColumn;

using platform::text::num;

// Code of observation i in a column whose codes are below `bound` (proven
// for stores with fixed codes, checked on each load otherwise).
template <class S>
inline std::uint32_t code_at(StridedColumn col, std::uint64_t i, std::uint64_t bound) {
  if constexpr (S::kFixedCodes) {
    (void)bound;
    return col.data[static_cast<std::int64_t>(i) * col.step];
  } else {
    const std::uint32_t c = S::read_code(col.data + static_cast<std::int64_t>(i) * col.step);
    if (c >= bound) {
      platform::internal_failure("observation code " + num(c) + " at observation " + num(i) +
                                 " is not below its factor's " + num(bound) + " levels");
    }
    return c;
  }
}

// A build found codes that differ from an earlier read of them: their owner
// rewrote them during the call.
[[noreturn]] void codes_changed(std::uint64_t fa, std::uint64_t fb) {
  platform::internal_failure("cross table of factor pair (" + num(fa) + ", " + num(fb) +
                             "): the observation codes changed while it was built");
}

// Which compact levels one pass over the observations met, kept only for a
// store whose codes may change. With fixed codes every level flagged active
// is met; otherwise a level that no observation of the pass has means the
// codes changed since the flags were taken, and the table would hold a level
// without observations, which no coding gives (its diagonal would be 0.0).
template <class S>
class LevelsMet {
 public:
  LevelsMet(std::uint64_t n_a, std::uint64_t n_b) {
    if constexpr (!S::kFixedCodes) {
      a_.assign(n_a, 0);
      b_.assign(n_b, 0);
    }
  }
  void meet(std::uint32_t ca, std::uint32_t cb) {
    if constexpr (!S::kFixedCodes) {
      a_[ca] = 1;
      b_[cb] = 1;
    }
  }
  void check(std::uint64_t fa, std::uint64_t fb) const {
    if constexpr (!S::kFixedCodes) {
      if (std::find(a_.begin(), a_.end(), 0) != a_.end() || std::find(b_.begin(), b_.end(), 0) != b_.end()) {
        codes_changed(fa, fb);
      }
    }
  }

 private:
  std::vector<std::uint8_t> a_, b_;
};

// f(ca, cb, w) for every contributing observation, in observation order.
template <class S, class F>
void for_pair_observations(const domain::WeightedDesign<S>& design, std::uint64_t fa, std::uint64_t fb,
                           const CompactMapping& m, F&& f) {
  const S& store = design.store();
  const std::uint64_t n = design.n_obs();
  const StridedColumn col_a = store.strided_column(fa);
  const StridedColumn col_b = store.strided_column(fb);
  const std::uint64_t bound_a = design.factors()[fa].n_levels;
  const std::uint64_t bound_b = design.factors()[fb].n_levels;
  const auto w = store.weights();
  if (w) platform::check_size("cross table: weights", w->size(), n);
  const double* wp = w ? w->data() : nullptr;
  const std::uint32_t* ma = m.map_a.data();
  const std::uint32_t* mb = m.map_b.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t ca = ma[code_at<S>(col_a, i, bound_a)];
    const std::uint32_t cb = mb[code_at<S>(col_b, i, bound_b)];
    if (ca == kInactive || cb == kInactive) continue;
    f(ca, cb, wp != nullptr ? wp[i] : 1.0);
  }
}

}  // namespace

std::expected<CrossTab, std::string> CrossTab::create(CsrBlock ab, CsrBlock ba, std::vector<double> diag_a,
                                                      std::vector<double> diag_b) {
  if (ab.nrows() != diag_a.size() || ab.ncols() != diag_b.size()) {
    return std::unexpected("ab is " + num(ab.nrows()) + " x " + num(ab.ncols()) + " but the diagonals have " +
                           num(diag_a.size()) + " and " + num(diag_b.size()) + " entries");
  }
  if (ba.nrows() != ab.ncols() || ba.ncols() != ab.nrows() || ba.nnz() != ab.nnz()) {
    return std::unexpected("ba is " + num(ba.nrows()) + " x " + num(ba.ncols()) + " with " + num(ba.nnz()) +
                           " entries, not the transpose shape of ab (" + num(ab.nrows()) + " x " + num(ab.ncols()) +
                           ", " + num(ab.nnz()) + " entries)");
  }
  return CrossTab(std::move(ab), std::move(ba), std::move(diag_a), std::move(diag_b));
}

template <observation::ObservationStore S>
ActiveLevels find_all_active_levels(const domain::WeightedDesign<S>& design) {
  ActiveLevels active;
  active.reserve(design.n_factors());
  for (std::uint64_t f = 0; f < design.n_factors(); ++f) {
    const std::uint64_t n_levels = design.factors()[f].n_levels;
    std::vector<std::uint8_t> flags(n_levels, 0);
    std::uint8_t* fp = flags.data();
    domain::detail::for_codes<S>(design.store().strided_column(f), 0, design.n_obs(), n_levels,
                                 [fp](std::uint64_t, std::uint32_t c) { fp[c] = 1; });
    active.push_back(std::move(flags));
  }
  return active;
}

std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> active_a,
                                                    std::span<const std::uint8_t> active_b,
                                                    std::uint64_t n_levels_a, std::uint64_t offset_a,
                                                    std::uint64_t n_levels_b, std::uint64_t offset_b) {
  if (active_a.size() != n_levels_a || active_b.size() != n_levels_b || offset_a > domain::kMaxDofs ||
      n_levels_a > domain::kMaxDofs - offset_a || offset_b > domain::kMaxDofs ||
      n_levels_b > domain::kMaxDofs - offset_b) {
    platform::internal_failure("build_compact_mapping: flags of " + num(active_a.size()) + " / " +
                               num(active_b.size()) + " levels for factors of " + num(n_levels_a) + " / " +
                               num(n_levels_b) + " levels at offsets " + num(offset_a) + " / " + num(offset_b));
  }
  CompactMapping m;
  const auto number = [](std::span<const std::uint8_t> active, std::vector<std::uint32_t>& map) {
    map.assign(active.size(), kInactive);
    std::uint64_t counter = 0;
    for (std::uint64_t l = 0; l < active.size(); ++l) {
      if (active[l] != 0) map[l] = static_cast<std::uint32_t>(counter++);
    }
    return counter;
  };
  m.n_a = number(active_a, m.map_a);
  m.n_b = number(active_b, m.map_b);
  if (m.n_a == 0 || m.n_b == 0) return std::nullopt;
  m.dofs.reserve(m.n_a + m.n_b);
  for (std::uint64_t l = 0; l < n_levels_a; ++l) {
    if (active_a[l] != 0) m.dofs.push_back(static_cast<std::uint32_t>(offset_a + l));
  }
  for (std::uint64_t l = 0; l < n_levels_b; ++l) {
    if (active_b[l] != 0) m.dofs.push_back(static_cast<std::uint32_t>(offset_b + l));
  }
  return m;
}

template <observation::ObservationStore S>
error::Result<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>> CrossTab::build_for_pair_with_active(
    const domain::WeightedDesign<S>& design, std::uint64_t fa, std::uint64_t fb, const ActiveLevels& active) {
  if (fa >= design.n_factors() || fb >= design.n_factors() || fa >= active.size() || fb >= active.size()) {
    platform::internal_failure("build_for_pair_with_active: pair (" + num(fa) + ", " + num(fb) + ") outside " +
                               num(design.n_factors()) + " factors / " + num(active.size()) + " flag vectors");
  }
  const auto& meta = design.factors();
  std::optional<CompactMapping> mapping = build_compact_mapping(
      active[fa], active[fb], meta[fa].n_levels, meta[fa].offset, meta[fb].n_levels, meta[fb].offset);
  if (!mapping) return std::nullopt;
  const std::uint64_t n_a = mapping->n_a;
  const std::uint64_t n_b = mapping->n_b;
  std::vector<double> diag_a(n_a, 0.0);
  std::vector<double> diag_b(n_b, 0.0);
  double* da = diag_a.data();
  double* db = diag_b.data();
  CsrBlock ab;
  if (n_a * n_b <= kDenseCells) {
    std::vector<double> table = platform::memory::hinted_vector<double>(n_a * n_b, 0.0);
    double* t = table.data();
    // Observations go through in batches: the first loop updates the
    // diagonals and lists each batch's cells, the second adds the batch into
    // the table, a tight loop whose cache misses overlap. Every sum still
    // receives its weights in observation order.
    constexpr std::size_t kBatch = 2048;
    std::uint32_t cell[kBatch];
    double wt[kBatch];
    std::size_t m = 0;
    const auto flush = [&] {
      for (std::size_t k = 0; k < m; ++k) t[cell[k]] += wt[k];
      m = 0;
    };
    LevelsMet<S> met(n_a, n_b);
    for_pair_observations(design, fa, fb, *mapping, [&](std::uint32_t ca, std::uint32_t cb, double w) {
      met.meet(ca, cb);
      da[ca] += w;
      db[cb] += w;
      cell[m] = static_cast<std::uint32_t>(std::uint64_t(ca) * n_b + cb);
      wt[m] = w;
      if (++m == kBatch) flush();
    });
    flush();
    met.check(fa, fb);
    ab = CsrBlock::from_dense_table(table, n_a, n_b);
  } else {
    // Two passes: the first counts each row's observations, the second
    // stores them in their rows' buckets and sums the diagonals, so that the
    // diagonals and the table come from the same reads of the codes.
    std::vector<std::uint64_t> start(n_a + 1, 0);
    std::uint64_t* sp = start.data();
    for_pair_observations(design, fa, fb, *mapping,
                          [&](std::uint32_t ca, std::uint32_t, double) { ++sp[std::uint64_t(ca) + 1]; });
    for (std::uint64_t r = 0; r < n_a; ++r) start[r + 1] += start[r];
    const std::uint64_t total = start[n_a];
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(TesmarError(TesmarError::NumericOverflow{
          "cross table indptr exceeds u32 for factor pair (" + num(fa) + ", " + num(fb) + ")"}));
    }
    std::vector<std::uint32_t> bucket_col = platform::memory::hinted_vector<std::uint32_t>(total);
    std::vector<double> bucket_w = platform::memory::hinted_vector<double>(total);
    std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
    std::uint64_t* cp = cursor.data();
    std::uint32_t* bc = bucket_col.data();
    double* bw = bucket_w.data();
    LevelsMet<S> met(n_a, n_b);
    for_pair_observations(design, fa, fb, *mapping, [&](std::uint32_t ca, std::uint32_t cb, double w) {
      met.meet(ca, cb);
      da[ca] += w;
      db[cb] += w;
      const std::uint64_t pos = cp[ca]++;
      if constexpr (!S::kFixedCodes) {
        // The owner of the codes may have rewritten them since the count:
        // never write past the buckets, and below prove that every row got
        // exactly its count (each row then wrote only its own bucket).
        if (pos >= total) codes_changed(fa, fb);
      }
      bc[pos] = cb;
      bw[pos] = w;
    });
    if constexpr (!S::kFixedCodes) {
      for (std::uint64_t r = 0; r < n_a; ++r) {
        if (cp[r] != start[r + 1]) codes_changed(fa, fb);
      }
    }
    met.check(fa, fb);
    cursor = {};
    std::vector<std::uint32_t> indptr(n_a + 1, 0);
    std::vector<std::uint32_t> indices;
    std::vector<double> values;
    std::vector<double> scratch(n_b, 0.0);
    std::vector<std::uint32_t> touched;
    for (std::uint64_t r = 0; r < n_a; ++r) {
      for (std::uint64_t k = start[r]; k < start[r + 1]; ++k) {
        const std::uint32_t cb = bc[k];
        if (scratch[cb] == 0.0) touched.push_back(cb);
        scratch[cb] = scratch[cb] + bw[k];
      }
      // The row's entries are its touched columns whose sum is not 0.0, in
      // ascending order (an untouched column holds 0.0). Sort the touched
      // list, or, when sorting would cost more than a pass over the row,
      // sweep the scratch in column order: the same entries either way.
      const std::size_t k = touched.size();
      if (k > 64 && k * static_cast<std::size_t>(std::bit_width(k)) > n_b) {
        for (std::uint64_t cb = 0; cb < n_b; ++cb) {
          if (scratch[cb] != 0.0) {
            indices.push_back(static_cast<std::uint32_t>(cb));
            values.push_back(scratch[cb]);
            scratch[cb] = 0.0;
          }
        }
      } else {
        std::sort(touched.begin(), touched.end());
        for (const std::uint32_t cb : touched) {
          if (scratch[cb] != 0.0) {
            indices.push_back(cb);
            values.push_back(scratch[cb]);
          }
          scratch[cb] = 0.0;
        }
      }
      touched.clear();
      indptr[r + 1] = static_cast<std::uint32_t>(indices.size());
    }
    ab = Builder::trusted(std::move(indptr), std::move(indices), std::move(values), n_a, n_b);
  }
  CsrBlock ba = ab.transpose();
  std::pair<CrossTab, std::vector<std::uint32_t>> out{
      CrossTab(std::move(ab), std::move(ba), std::move(diag_a), std::move(diag_b)), std::move(mapping->dofs)};
  return std::optional(std::move(out));
}

ComponentList CrossTab::component_list() const {
  const std::uint64_t n_a = ab_.nrows();
  const std::uint64_t n_b = ab_.ncols();
  const std::uint64_t nodes = n_a + n_b;
  ComponentList out;
  if (nodes == 0) return out;
  out.a_levels.reserve(n_a);
  out.b_levels.reserve(n_b);
  const std::uint32_t* aip = ab_.indptr().data();
  const std::uint32_t* aix = ab_.indices().data();
  const std::uint32_t* bip = ba_.indptr().data();
  const std::uint32_t* bix = ba_.indices().data();
  std::vector<std::uint8_t> visited(nodes, 0);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t start = 0; start < nodes; ++start) {
    if (visited[start] != 0) continue;
    visited[start] = 1;
    stack.push_back(start);
    const std::size_t a0 = out.a_levels.size();
    const std::size_t b0 = out.b_levels.size();
    while (!stack.empty()) {
      const std::uint64_t node = stack.back();
      stack.pop_back();
      if (node < n_a) {
        out.a_levels.push_back(node);
        for (std::uint32_t k = aip[node]; k < aip[node + 1]; ++k) {
          const std::uint64_t next = n_a + aix[k];
          if (visited[next] == 0) {
            visited[next] = 1;
            stack.push_back(next);
          }
        }
      } else {
        const std::uint64_t b = node - n_a;
        out.b_levels.push_back(b);
        for (std::uint32_t k = bip[b]; k < bip[b + 1]; ++k) {
          const std::uint64_t next = bix[k];
          if (visited[next] == 0) {
            visited[next] = 1;
            stack.push_back(next);
          }
        }
      }
    }
    std::sort(out.a_levels.begin() + static_cast<std::ptrdiff_t>(a0), out.a_levels.end());
    std::sort(out.b_levels.begin() + static_cast<std::ptrdiff_t>(b0), out.b_levels.end());
    out.a_start.push_back(out.a_levels.size());
    out.b_start.push_back(out.b_levels.size());
  }
  return out;
}

std::vector<BipartiteComponent> CrossTab::bipartite_connected_components() const {
  const ComponentList list = component_list();
  std::vector<BipartiteComponent> out(list.size());
  for (std::uint64_t k = 0; k < list.size(); ++k) {
    out[k].a_levels.assign(list.a(k).begin(), list.a(k).end());
    out[k].b_levels.assign(list.b(k).begin(), list.b(k).end());
  }
  return out;
}

CrossTab CrossTab::extract_component(const BipartiteComponent& component) const {
  ComponentMaps maps;
  return extract_component(component, maps);
}

CrossTab CrossTab::extract_component(const BipartiteComponent& component, ComponentMaps& maps) const {
  return extract_component(component.a_levels, component.b_levels, maps);
}

CrossTab CrossTab::extract_component(std::span<const std::uint64_t> al, std::span<const std::uint64_t> bl,
                                     ComponentMaps& maps) const {
  const std::uint64_t n_a = ab_.nrows();
  const std::uint64_t n_b = ab_.ncols();
  if (maps.pos_a.size() != n_a) maps.pos_a.assign(n_a, kInactive);
  if (maps.pos_b.size() != n_b) maps.pos_b.assign(n_b, kInactive);
  for (const std::uint64_t a : al) {
    if (a >= n_a) platform::internal_failure("extract_component: level " + num(a) + " of " + num(n_a));
  }
  for (const std::uint64_t b : bl) {
    if (b >= n_b) platform::internal_failure("extract_component: level " + num(b) + " of " + num(n_b));
  }
  std::uint32_t* pa = maps.pos_a.data();
  std::uint32_t* pb = maps.pos_b.data();
  for (std::size_t i = 0; i < al.size(); ++i) pa[al[i]] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < bl.size(); ++i) pb[bl[i]] = static_cast<std::uint32_t>(i);

  std::vector<double> diag_a(al.size());
  std::vector<double> diag_b(bl.size());
  for (std::size_t i = 0; i < al.size(); ++i) diag_a[i] = diag_a_[al[i]];
  for (std::size_t i = 0; i < bl.size(); ++i) diag_b[i] = diag_b_[bl[i]];

  // Rows `rows` of `src`, columns renumbered through `pos` (columns mapping
  // to kInactive dropped). `pos` is increasing on the kept columns, so each
  // row stays ascending.
  const auto restrict_rows = [](const CsrBlock& src, std::span<const std::uint64_t> rows, const std::uint32_t* pos,
                                std::uint64_t ncols) {
    const std::uint32_t* ip = src.indptr().data();
    const std::uint32_t* ix = src.indices().data();
    const double* vx = src.values().data();
    std::uint64_t count = 0;
    for (const std::uint64_t r : rows) count += ip[r + 1] - ip[r];
    std::vector<std::uint32_t> indptr(rows.size() + 1);
    std::vector<std::uint32_t> indices(count);
    std::vector<double> values(count);
    std::uint32_t at = 0;
    indptr[0] = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::uint64_t r = rows[k];
      for (std::uint32_t e = ip[r]; e < ip[r + 1]; ++e) {
        const std::uint32_t m = pos[ix[e]];
        if (m == kInactive) continue;
        indices[at] = m;
        values[at] = vx[e];
        ++at;
      }
      indptr[k + 1] = at;
    }
    indices.resize(at);
    values.resize(at);
    return Builder::trusted(std::move(indptr), std::move(indices), std::move(values), rows.size(), ncols);
  };
  CsrBlock ab = restrict_rows(ab_, al, pb, bl.size());
  // `ba` restricted the same way: an entry (a, b) survives in both blocks
  // exactly when a is in the first list and b in the second, so this is the
  // transpose of the new `ab` (ba being the transpose of ab, as in every
  // table), without a transposition pass.
  CsrBlock ba = restrict_rows(ba_, bl, pa, al.size());
  for (const std::uint64_t a : al) pa[a] = kInactive;
  for (const std::uint64_t b : bl) pb[b] = kInactive;

  return CrossTab(std::move(ab), std::move(ba), std::move(diag_a), std::move(diag_b));
}

template ActiveLevels find_all_active_levels(const domain::WeightedDesign<FactorMajorStore>&);
template ActiveLevels find_all_active_levels(const domain::WeightedDesign<ArrayStore>&);
template error::Result<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>>
CrossTab::build_for_pair_with_active(const domain::WeightedDesign<FactorMajorStore>&, std::uint64_t, std::uint64_t,
                                     const ActiveLevels&);
template error::Result<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>>
CrossTab::build_for_pair_with_active(const domain::WeightedDesign<ArrayStore>&, std::uint64_t, std::uint64_t,
                                     const ActiveLevels&);

}  // namespace tesmar::operator_::gramian::cross_tab
