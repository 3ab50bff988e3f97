// CSR blocks and weighted cross tables of factor pairs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/failure.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/operator/csr_block.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace {

using tesmar::domain::WeightedDesign;
using tesmar::observation::ArrayStore;
using tesmar::observation::FactorMajorStore;
using tesmar::operator_::csr_block::CsrBlock;
using namespace tesmar::operator_::gramian::cross_tab;
using V = std::vector<std::uint32_t>;
using Row = std::vector<std::pair<std::uint32_t, double>>;

// Doubles are compared through their bit patterns, so +0.0 and -0.0 count as different and a NaN
// matches only a NaN with the same bits; plain EXPECT_EQ on doubles gives neither.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Copies row r as (column, value) pairs in stored order, walking entries indptr[r] up to indptr[r
// + 1].
Row row_of(const CsrBlock& b, std::uint64_t r) {
  Row out;
  for (std::uint32_t k = b.indptr()[r]; k < b.indptr()[r + 1]; ++k) out.emplace_back(b.indices()[k], b.values()[k]);
  return out;
}

// Same columns and the same bit patterns.
void expect_row(const Row& got, const Row& want, const std::string& what) {
  // Sizes must match first, so the loop below never indexes past the shorter row.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].first, want[k].first) << what << " entry " << k;
    EXPECT_EQ(bits(got[k].second), bits(want[k].second)) << what << " entry " << k;
  }
}

// Linear search of row r; nullopt means the column is not stored at all, which tells a dropped
// cell apart from a stored 0.0.
std::optional<double> cell(const CsrBlock& b, std::uint64_t r, std::uint32_t c) {
  for (const auto& [col, v] : row_of(b, r)) {
    if (col == c) return v;
  }
  return std::nullopt;
}

// Shape, row pointers, column indices and value bits must all be identical.
void expect_blocks_bitwise(const CsrBlock& a, const CsrBlock& b) {
  ASSERT_EQ(a.nrows(), b.nrows());
  ASSERT_EQ(a.ncols(), b.ncols());
  EXPECT_TRUE(std::equal(a.indptr().begin(), a.indptr().end(), b.indptr().begin(), b.indptr().end()));
  EXPECT_TRUE(std::equal(a.indices().begin(), a.indices().end(), b.indices().begin(), b.indices().end()));
  ASSERT_EQ(a.values().size(), b.values().size());
  for (std::size_t k = 0; k < a.values().size(); ++k) EXPECT_EQ(bits(a.values()[k]), bits(b.values()[k])) << k;
}

WeightedDesign<FactorMajorStore> design_of(std::vector<V> codes, std::optional<std::vector<double>> w) {
  // The observation count comes from the first factor's length; with no factors it is 0.
  const std::uint64_t n = codes.empty() ? 0 : codes[0].size();
  return *WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create(std::move(codes), std::move(w), n));
}

template <class S>
std::pair<CrossTab, V> build(const WeightedDesign<S>& d, std::uint64_t fa, std::uint64_t fb) {
  // Builds the table of factors fa and fb from the active levels of every factor; the result must
  // hold a value whose inner optional is engaged, and the table comes back with its vector of DOF
  // ids.
  auto r = CrossTab::build_for_pair_with_active(d, fa, fb, find_all_active_levels(d));
  EXPECT_TRUE(r.has_value() && r->has_value());
  return std::move(**r);
}

TEST(CrossTab, ThreeObservationExample) {
  // Factor 0 is a filler so the pair's offsets are not both 0.
  const std::vector<V> codes = {V{1, 0, 1}, V{0, 0, 2}, V{0, 1, 1}};
  const std::vector<double> w = {1, 2, 3};
  auto fm = design_of(codes, w);
  // The same observations through a row-major borrowed array.
  std::vector<std::uint32_t> rows = {1, 0, 0, 0, 0, 1, 1, 2, 1};
  // The row-major array holds observations {1,0,0}, {0,0,1} and {1,2,1}, read with a row step of 3
  // and a factor step of 1.
  auto ad = *WeightedDesign<ArrayStore>::create(*ArrayStore::create(rows.data(), 3, 3, 3, 1, std::span<const double>(w)));
  for (int which = 0; which < 2; ++which) {
    // Traced for factor 1 (codes 0, 0, 2) and factor 2 (codes 0, 1, 1) with weights 1, 2, 3:
    // factor 1 has 3 levels but uses only 0 and 2, which compact to rows 0 and 1; diag_a is 1+2 =
    // 3 and 3, diag_b is 1 and 2+3 = 5, and the cells are (0,0)=1, (0,1)=2, (1,1)=3. Both stores
    // must give this same table.
    auto [t, dofs] = which == 0 ? build(fm, 1, 2) : build(ad, 1, 2);
    EXPECT_EQ(dofs, (V{2, 4, 5, 6}));  // offsets: factor 1 at 2, factor 2 at 5
    EXPECT_EQ(std::vector<double>(t.diag_a().begin(), t.diag_a().end()), (std::vector<double>{3, 3}));
    EXPECT_EQ(std::vector<double>(t.diag_b().begin(), t.diag_b().end()), (std::vector<double>{1, 5}));
    expect_row(row_of(t.ab(), 0), Row{{0, 1}, {1, 2}}, "ab 0");
    expect_row(row_of(t.ab(), 1), Row{{1, 3}}, "ab 1");
    expect_row(row_of(t.ba(), 0), Row{{0, 1}}, "ba 0");
    expect_row(row_of(t.ba(), 1), Row{{0, 2}, {1, 3}}, "ba 1");
  }
  // Levels 0 and 5 of the first flag vector are active, so they map to compact ids 0 and 1 and
  // every other level to kInactive; each DOF id is the level plus its offset, 0 and 5 here and 6
  // for the one level of the second factor.
  const std::vector<std::uint8_t> a = {1, 0, 0, 0, 0, 1}, b = {1};
  const auto m = build_compact_mapping(a, b, 6, 0, 1, 6);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->map_a, (V{0, kInactive, kInactive, kInactive, kInactive, 1}));
  EXPECT_EQ(m->dofs, (V{0, 5, 6}));
  const std::vector<std::uint8_t> none = {0, 0};
  // A second factor with no active level yields no mapping at all.
  EXPECT_FALSE(build_compact_mapping(a, none, 6, 0, 2, 6).has_value());
}

TEST(CrossTab, CancellingWeightsKeepDiagonalsAndDropTheCell) {
  // (0,0) twice with +1 and -1; (1,1) once with weight 0.0.
  auto d = design_of({V{0, 0, 1}, V{0, 0, 1}}, std::vector<double>{1.0, -1.0, 0.0});
  const auto active = find_all_active_levels(d);
  // Activity follows whether a level occurs, not its weight: level 1 counts as active although its
  // only weight is 0.0.
  EXPECT_EQ(active[0], (std::vector<std::uint8_t>{1, 1}));  // weight 0.0 still active
  auto [t, dofs] = build(d, 0, 1);
  // Both cells sum to exactly 0.0 ((0,0) is 1.0 + -1.0, (1,1) is 0.0), so neither block stores
  // them.
  EXPECT_EQ(t.ab().nnz(), 0u);
  EXPECT_EQ(t.ba().nnz(), 0u);
  // The diagonals still keep those zero sums, as +0.0.
  EXPECT_EQ(bits(t.diag_a()[0]), bits(0.0));
  EXPECT_EQ(bits(t.diag_b()[1]), bits(0.0));
}

// 2500 x 2000 active levels take the dense path, 2500 x 2001 the sparse one.
// Design 2 is design 1 plus one last observation at the new column 2000, so
// both tables must agree bit for bit everywhere else.
TEST(CrossTab, DenseAndSparsePathsAgreeBitwise) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 3.0);
  V a, b;
  std::vector<double> w;
  const auto add = [&](std::uint32_t x, std::uint32_t y, double v) {
    a.push_back(x);
    b.push_back(y);
    w.push_back(v);
  };
  // Every row 0..2499 gets an observation here and every column 0..1999 in the next loop, so all
  // levels are active.
  for (std::uint32_t x = 0; x < 2500; ++x) add(x, x % 2000, u(rng));
  for (std::uint32_t y = 0; y < 2000; ++y) add(y % 2400, y, u(rng));
  // Random cells stay in rows below 2400, leaving rows 2400..2499 to the hand-placed cells.
  for (int k = 0; k < 60000; ++k) add(static_cast<std::uint32_t>(rng() % 2400), static_cast<std::uint32_t>(rng() % 2000), u(rng));
  // Special cells in rows no random observation reaches.
  add(2401, 1, 1.0), add(2401, 1, -1.0);                   // cancels: not stored
  add(2402, 2, 0.0), add(2402, 2, 2.0);                    // 0.0 then 2.0
  add(2403, 3, std::numeric_limits<double>::quiet_NaN());  // NaN stored
  add(2404, 4, 1.0), add(2404, 4, -1.0), add(2404, 4, 0.5);  // back to 0.0, then 0.5
  // A full row: the sparse path sweeps its scratch instead of sorting.
  for (std::uint32_t y = 0; y < 2000; ++y) {
    if (y != 7) add(2405, y, u(rng));
  }
  // Column 7 of the full row cancels to 0.0, so the row touches every column but stores one fewer.
  add(2405, 7, 1.0), add(2405, 7, -1.0);
  // Column 9 already holds a value, so adding NaN makes its stored sum NaN.
  add(2405, 9, std::numeric_limits<double>::quiet_NaN());
  // Reference: every cell summed in observation order.
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> cells;
  for (std::size_t i = 0; i < a.size(); ++i) cells[{a[i], b[i]}] += w[i];

  auto d1 = design_of({a, b}, w);
  // The extra observation comes after all others and uses a new column, so it only lifts n_b to
  // 2001 and adds one cell in row 7.
  add(7, 2000, 0.75);
  auto d2 = design_of({a, b}, w);
  auto [t1, dofs1] = build(d1, 0, 1);
  auto [t2, dofs2] = build(d2, 0, 1);
  ASSERT_EQ(t1.n_b(), 2000u);
  ASSERT_EQ(t2.n_b(), 2001u);
  for (std::uint64_t r = 0; r < 2500; ++r) {
    Row want;
    // lower_bound on (r, 0) walks row r's cells in column order; sums equal to 0.0 are skipped as
    // the build drops them, while NaN passes because NaN != 0.0.
    for (auto it = cells.lower_bound({r, 0}); it != cells.end() && it->first.first == r; ++it) {
      if (it->second != 0.0) want.emplace_back(it->first.second, it->second);
    }
    expect_row(row_of(t1.ab(), r), want, "dense row " + std::to_string(r));
    // Column 2000 sorts after every other column, so the new cell ends row 7.
    if (r == 7) want.emplace_back(2000, 0.75);
    expect_row(row_of(t2.ab(), r), want, "sparse row " + std::to_string(r));
  }
  for (const CrossTab* t : {&t1, &t2}) {
    EXPECT_FALSE(cell(t->ab(), 2401, 1).has_value());
    EXPECT_EQ(cell(t->ab(), 2402, 2), 2.0);
    EXPECT_TRUE(std::isnan(cell(t->ab(), 2403, 3).value_or(0.0)));
    EXPECT_EQ(cell(t->ab(), 2404, 4), 0.5);
    EXPECT_FALSE(cell(t->ab(), 2405, 7).has_value());
    EXPECT_TRUE(std::isnan(cell(t->ab(), 2405, 9).value_or(0.0)));
  }
  for (std::uint64_t r = 0; r < 2500; ++r) {
    // Row 7's diagonal gains 0.75 as the last term of its sum, so its bits are those of the old
    // sum plus 0.75.
    EXPECT_EQ(bits(t2.diag_a()[r]), bits(r == 7 ? t1.diag_a()[r] + 0.75 : t1.diag_a()[r])) << r;
  }
  for (std::uint64_t c = 0; c < 2000; ++c) {
    EXPECT_EQ(bits(t2.diag_b()[c]), bits(t1.diag_b()[c])) << c;
    expect_row(row_of(t2.ba(), c), row_of(t1.ba(), c), "ba row " + std::to_string(c));
  }
  expect_row(row_of(t2.ba(), 2000), Row{{7, 0.75}}, "ba new row");
  // 2500 active rows plus 2000 active columns.
  EXPECT_EQ(dofs1.size(), 4500u);
  // The last DOF is column 2000 of the second factor, whose offset is 2500 because the first
  // factor's 2500 levels come before it.
  EXPECT_EQ(dofs2.back(), 2500u + 2000u);
}

TEST(CsrBlock, DenseTableTransposeAndCheck) {
  // Row 0 holds -0.0 and 0.0 beside 2.0; both zeros are left out while row 2's NaN is stored,
  // giving indptr {0, 1, 1, 3} and columns {2, 0, 2}.
  const std::vector<double> table = {0.0, -0.0, 2.0, 0.0,  //
                                     0.0, 0.0,  0.0, 0.0,  //
                                     std::nan(""), 0.0, 1.0, 0.0};
  const CsrBlock b = CsrBlock::from_dense_table(table, 3, 4);
  EXPECT_EQ(V(b.indptr().begin(), b.indptr().end()), (V{0, 1, 1, 3}));
  EXPECT_EQ(V(b.indices().begin(), b.indices().end()), (V{2, 0, 2}));
  const CsrBlock t = b.transpose();
  EXPECT_EQ(t.nrows(), 4u);
  // Transposed, column 0 holds only the NaN and column 2 holds 2.0 and 1.0, so rows 1 and 3 are
  // empty.
  EXPECT_EQ(V(t.indptr().begin(), t.indptr().end()), (V{0, 1, 1, 3, 3}));  // empty rows 1 and 3
  expect_row(row_of(t, 2), Row{{0, 2.0}, {2, 1.0}}, "transposed row");
  // Transposing twice must restore the block bit for bit.
  expect_blocks_bitwise(t.transpose(), b);
  // A 3 x 0 table gives three empty rows; its transpose has no rows.
  const CsrBlock none = CsrBlock::from_dense_table({}, 3, 0);
  EXPECT_EQ(V(none.indptr().begin(), none.indptr().end()), (V{0, 0, 0, 0}));
  EXPECT_EQ(none.transpose().nrows(), 0u);

  struct Case {
    V indptr, indices;
    std::size_t values;
    std::uint64_t nrows, ncols;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{0, 1}, {0}, 1, 2, 1, "indptr has 2 entries, expected nrows + 1 = 2 + 1"},
      {{1, 1}, {0}, 1, 1, 1, "indptr[0] is 1, expected 0"},
      {{0, 2, 1}, {0, 0}, 2, 2, 1, "indptr decreases at row 1 (2 > 1)"},
      {{0, 1}, {0, 0}, 2, 1, 1, "indptr ends at 1 but there are 2 indices and 2 values"},
      {{0, 1}, {0}, 2, 1, 1, "indptr ends at 1 but there are 1 indices and 2 values"},
      {{0, 2}, {0, 3}, 2, 1, 3, "column 3 at entry 1 is not below ncols 3"},
  };
  // Each case breaks one rule and keeps the rest, so the refusal and its exact text can be
  // matched; values is given only as a count, filled with 1.0.
  for (const auto& c : cases) {
    auto r = CsrBlock::create(c.indptr, c.indices, std::vector<double>(c.values, 1.0), c.nrows, c.ncols);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Columns within a row need not ascend: row 0 lists column 1 before column 0.
  auto ok = CsrBlock::create({0, 2, 2}, {1, 0}, {1.0, 2.0}, 2, 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->nnz(), 2u);
}

// Pieces on the pool or one loop: the same bits, 10000 and 10001 rows.
TEST(CsrBlockThreads, SpmvAssignAddIsModeIndependent) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::uint64_t nrows : {std::uint64_t(10000), std::uint64_t(10001)}) {
    const std::uint64_t ncols = 700;
    V indptr{0}, indices;
    std::vector<double> values;
    for (std::uint64_t r = 0; r < nrows; ++r) {
      // Rows 3, 8, 13 and so on stay empty.
      if (r % 5 != 3) {  // every fifth row empty
        // Columns start below 10 and step by 1 to 40, so each row's indices ascend and stay below
        // ncols.
        for (std::uint32_t c = static_cast<std::uint32_t>(rng() % 10); c < ncols; c += 1 + static_cast<std::uint32_t>(rng() % 40)) {
          indices.push_back(c);
          values.push_back(u(rng));
        }
      }
      indptr.push_back(static_cast<std::uint32_t>(indices.size()));
    }
    const CsrBlock blk = *CsrBlock::create(indptr, indices, values, nrows, ncols);
    std::vector<double> x(ncols), base(nrows);
    for (auto& v : x) v = u(rng);
    for (auto& v : base) v = u(rng);
    // Two extra slots prefilled with 7.0 show that only the first nrows entries are written.
    std::vector<double> serial(nrows + 2, 7.0), parallel(nrows + 2, 7.0);
    // The last argument picks the single loop (false) or the pool (true); both outputs must match
    // bit for bit.
    blk.spmv_assign_add(x, base, serial, false);
    blk.spmv_assign_add(x, base, parallel, true);
    for (std::uint64_t i = 0; i < nrows + 2; ++i) ASSERT_EQ(bits(serial[i]), bits(parallel[i])) << i;
    EXPECT_EQ(serial[nrows], 7.0);  // past nrows: untouched
    EXPECT_EQ(bits(serial[3]), bits(base[3]));  // empty row
    double want = base[0];
    // Each row starts from base and adds value times x one term at a time in stored order.
    for (std::uint32_t k = indptr[0]; k < indptr[1]; ++k) want = want + values[k] * x[indices[k]];
    EXPECT_EQ(bits(serial[0]), bits(want));
    // Every row is its own sum in stored order, whatever rows run beside it.
    for (std::uint64_t r = 0; r < nrows; ++r) {
      double row = base[r];
      for (std::uint32_t k = indptr[r]; k < indptr[r + 1]; ++k) row = row + values[k] * x[indices[k]];
      ASSERT_EQ(bits(serial[r]), bits(row)) << r;
    }
    std::vector<double> short_out(nrows - 1);
    // An output shorter than nrows, or an x shorter than ncols, is refused with an
    // InternalFailure.
    EXPECT_THROW(blk.spmv_assign_add(x, base, short_out, true), platform::InternalFailure);
    EXPECT_THROW(blk.spmv_assign_add(std::span<const double>(x).first(ncols - 1), base, serial, true),
                 platform::InternalFailure);
  }
}

TEST(CrossTab, CreateChecksShapesAndChangedCodesFail) {
  const CsrBlock ab = CsrBlock::from_dense_table(std::vector<double>{1.0, 0.0}, 1, 2);
  // The diagonals must match ab's row and column counts, 1 and 2 here; a 0.0 diagonal entry is
  // accepted.
  EXPECT_TRUE(CrossTab::create(ab, ab.transpose(), {1.0}, {1.0, 0.0}).has_value());
  // A diag_b of length 1 does not match ab's 2 columns.
  EXPECT_FALSE(CrossTab::create(ab, ab.transpose(), {1.0}, {1.0}).has_value());
  // ab in the ba place has shape 1 x 2 instead of 2 x 1.
  EXPECT_FALSE(CrossTab::create(ab, ab, {1.0}, {1.0, 0.0}).has_value());

  // A borrowed array written after the layout: refused, never read past.
  std::vector<std::uint32_t> codes = {0, 1, 2, 0, 1, 2};  // column-major, 3 x 2
  // Row step 1 and factor step 3: both factors hold 0, 1, 2.
  auto d = *WeightedDesign<ArrayStore>::create(*ArrayStore::create(codes.data(), 3, 2, 1, 3));
  const auto active = find_all_active_levels(d);
  // Observation 1 of factor 1 becomes 3, beyond the 3 levels fixed when the design was laid out.
  codes[4] = 3;
  EXPECT_THROW((void)find_all_active_levels(d), platform::InternalFailure);
  EXPECT_THROW((void)CrossTab::build_for_pair_with_active(d, 0, 1, active), platform::InternalFailure);
  // Factor 2 does not exist among the two factors, which is also an InternalFailure.
  EXPECT_THROW((void)CrossTab::build_for_pair_with_active(d, 0, 2, active), platform::InternalFailure);
}

// A thread rewrites the first factor's codes (between two valid codings with
// the same levels) while a pair's table is built: the sparse path, which
// counts and then fills its buckets, and the dense path over levels used
// about twice each, which the writer leaves unused for a while. Every build
// ends in a table or an internal failure; a table that comes back is the
// table of one reading of the codes: `ba` is the transpose of `ab`, each
// diagonal entry is the sum of its row (all weights 1.0) and none is 0.0.
TEST(CrossTab, BuildUnderARacingWriterFailsOrStaysConsistent) {
  struct Case {
    std::uint32_t n, na, nb;
  };
  for (const Case& k : {Case{30000, 3000, 2000}, Case{6000, 3000, 50}}) {
    SCOPED_TRACE(std::to_string(k.na) + " x " + std::to_string(k.nb));
    std::mt19937_64 rng(11);
    V first(k.n), b(k.n);
    for (std::uint32_t i = 0; i < k.n; ++i) {
      // The first na and nb observations use each level once, so every level of both factors is
      // active under either coding.
      first[i] = i < k.na ? i : static_cast<std::uint32_t>(rng() % k.na);
      b[i] = i < k.nb ? i : static_cast<std::uint32_t>(rng() % k.nb);
    }
    // The reversed vector holds the same codes in another order, so each level keeps its count.
    const V second(first.rbegin(), first.rend());
    std::vector<std::uint32_t> codes(first);  // column-major, n x 2
    codes.insert(codes.end(), b.begin(), b.end());
    // Row step 1 and factor step n: the first n codes are factor 0, the next n factor 1.
    auto d = *WeightedDesign<ArrayStore>::create(*ArrayStore::create(codes.data(), k.n, 2, 1, k.n));
    const auto active = find_all_active_levels(d);

    // Stopped and joined on every way out of the case, failed assertions too.
    struct Writer {
      std::atomic<bool> stop{false};
      std::thread thread;
      ~Writer() {
        stop = true;
        thread.join();
      }
    } writer;
    // The writer copies the other coding over factor 0 element by element, alternating until stop,
    // so a build may read a mix of both; each relaxed atomic store writes a whole code.
    writer.thread = std::thread([&] {
      for (int r = 0; !writer.stop.load(std::memory_order_relaxed); ++r) {
        const V& from = r % 2 == 0 ? second : first;
        for (std::uint32_t i = 0; i < k.n; ++i) __atomic_store_n(&codes[i], from[i], __ATOMIC_RELAXED);
      }
    });
    int failures = 0, tables = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Builds repeat until there is at least one failure and 40 builds in all, or for at most 10
    // seconds.
    while ((failures == 0 || failures + tables < 40) && std::chrono::steady_clock::now() < until) {
      try {
        auto built = CrossTab::build_for_pair_with_active(d, 0, 1, active);
        ASSERT_TRUE(built.has_value() && built->has_value());
        const CrossTab& t = (*built)->first;
        ++tables;
        ASSERT_EQ(t.n_a(), k.na);
        ASSERT_EQ(t.n_b(), k.nb);
        expect_blocks_bitwise(t.ba(), t.ab().transpose());
        // With every weight 1.0 each sum is an exact integer, so a row's stored values must add up
        // to its diagonal exactly, and each active level occurs at least once, so its diagonal is
        // above 0.0.
        for (const auto& [blk, diag] : {std::pair{&t.ab(), t.diag_a()}, std::pair{&t.ba(), t.diag_b()}}) {
          for (std::uint64_t r = 0; r < blk->nrows(); ++r) {
            double sum = 0.0;
            for (const auto& [c, v] : row_of(*blk, r)) sum += v;
            ASSERT_EQ(sum, diag[r]) << r;
            ASSERT_GT(diag[r], 0.0) << r;
          }
        }
      } catch (const platform::InternalFailure&) {
        ++failures;
      }
    }
    // At least one failure shows the writer actually met a build.
    EXPECT_GT(failures, 0) << "the writer never met a build in " << tables << " builds";
  }
}

}  // namespace
