/*
 * Checks the assembled Gramian D'WD of a factor design against a dense reference that sums in
 * observation order. Two assembly paths are tested: Gramian::build, which sums over observations,
 * and Gramian::from_pair_blocks, which reuses the pair tables made by the subdomain split. Helpers
 * build factor-major and row-major stores from one Problem, check CSR ordering and symmetry, and
 * compare matrices bit for bit. Further tests cover the explicit_ internals: task ranges, row
 * pointer overflow, the choice of pair accumulator storage and merging, and row sorting. A last
 * group checks that exactly summable integer weights give the same matrix across task counts and
 * paths.
 */
#include "tesmar/operator/gramian.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/operator/gramian/explicit.hpp"

namespace {

namespace ex = tesmar::operator_::gramian::explicit_;
using kelmora::sparse_matrix::SparseMatrix;
using tesmar::domain::WeightedDesign;
using tesmar::domain::factor_pairs::PairBlockData;
using tesmar::observation::ArrayStore;
using tesmar::observation::FactorMajorStore;
using tesmar::operator_::gramian::Gramian;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN marks absent entries in dense copies, so a stored 0.0 stays distinguishable from an absent
// entry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Codes factor by factor, optional weights.
struct Problem {
  std::vector<std::vector<std::uint32_t>> codes;
  std::optional<std::vector<double>> weights;
  // The observation count is the length of the first factor's column, or 0 when there are no
  // factors.
  std::uint64_t n_obs() const { return codes.empty() ? 0 : codes[0].size(); }
};

WeightedDesign<FactorMajorStore> factor_major(const Problem& p) {
  auto store = FactorMajorStore::create(p.codes, p.weights, p.n_obs());
  // EXPECT_TRUE only records a failure; the test carries on to the dereference below.
  EXPECT_TRUE(store.has_value());
  auto design = WeightedDesign<FactorMajorStore>::create(std::move(*store));
  EXPECT_TRUE(design.has_value());
  return std::move(*design);
}

// A row-major copy of the codes (no contiguous factor columns).
struct RowMajor {
  std::vector<std::uint32_t> data;
  // Lays the codes out as n_obs rows of nf codes each, with the code of observation i and factor f
  // at i*nf + f, so one observation's codes are adjacent.
  explicit RowMajor(const Problem& p) {
    const std::size_t nf = p.codes.size();
    data.resize(p.n_obs() * nf);
    for (std::size_t i = 0; i < p.n_obs(); ++i) {
      for (std::size_t f = 0; f < nf; ++f) data[i * nf + f] = p.codes[f][i];
    }
  }
  WeightedDesign<ArrayStore> design(const Problem& p) const {
    const auto nf = static_cast<std::int64_t>(p.codes.size());
    std::optional<std::span<const double>> w;
    if (p.weights) w = std::span<const double>(*p.weights);
    auto store = ArrayStore::create(data.data(), p.n_obs(), p.codes.size(), nf, 1, w);
    EXPECT_TRUE(store.has_value());
    auto d = WeightedDesign<ArrayStore>::create(std::move(*store));
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }
};

// Dense D'WD, every sum taken in observation order.
std::vector<std::vector<double>> dense_gramian(const Problem& p) {
  const std::size_t nf = p.codes.size();
  std::vector<std::uint64_t> offset(nf + 1, 0);
  // A factor's level count is its largest code plus one, so unused levels below the maximum still
  // get DOFs. For example, codes {0, 3} give 4 levels, and offset[f] is factor f's first DOF.
  for (std::size_t f = 0; f < nf; ++f) {
    std::uint32_t mx = 0;
    for (auto c : p.codes[f]) mx = std::max(mx, c);
    offset[f + 1] = offset[f] + mx + 1;
  }
  const std::uint64_t n = offset[nf];
  std::vector<std::vector<double>> g(n, std::vector<double>(n, 0.0));
  // Each observation adds its weight to its own diagonal entries and, symmetrically, to every pair
  // of its DOFs in different factors. The sums run in observation order, which fixes the rounding
  // that the bitwise comparisons rely on.
  for (std::size_t i = 0; i < p.n_obs(); ++i) {
    const double w = p.weights ? (*p.weights)[i] : 1.0;
    for (std::size_t f = 0; f < nf; ++f) {
      const std::uint64_t df = offset[f] + p.codes[f][i];
      g[df][df] += w;
      for (std::size_t h = f + 1; h < nf; ++h) {
        const std::uint64_t dh = offset[h] + p.codes[h][i];
        g[df][dh] += w;
        g[dh][df] += w;
      }
    }
  }
  return g;
}

// Rows strictly ascending, both triangles with equal values.
void expect_structure(const SparseMatrix& m) {
  const auto ptr = m.indptr();
  const auto col = m.indices();
  const auto val = m.values();
  for (std::uint64_t r = 0; r < m.nrows(); ++r) {
    // Within a row, columns must strictly increase, which also rules out duplicates.
    for (std::uint32_t k = ptr[r] + 1; k < ptr[r + 1]; ++k) {
      ASSERT_LT(col[k - 1], col[k]) << "row " << r;
    }
  }
  for (std::uint64_t r = 0; r < m.nrows(); ++r) {
    for (std::uint32_t k = ptr[r]; k < ptr[r + 1]; ++k) {
      const std::uint32_t c = col[k];
      const auto* b = col.data() + ptr[c];
      const auto* e = col.data() + ptr[c + 1];
      // For each stored (r, c), binary-searches row c, already shown sorted, for column r. The
      // mirror's value must match bit for bit.
      const auto* it = std::lower_bound(b, e, static_cast<std::uint32_t>(r));
      ASSERT_TRUE(it != e && *it == r) << "no mirror of " << r << "," << c;
      ASSERT_EQ(bits(val[it - col.data()]), bits(val[k])) << r << "," << c;
    }
  }
}

// The matrix as a dense table; absent entries are marked by `absent`.
std::vector<std::vector<double>> to_dense(const SparseMatrix& m, double absent) {
  // Builds an nrows by nrows table, so the matrix is taken to be square.
  std::vector<std::vector<double>> d(m.nrows(), std::vector<double>(m.nrows(), absent));
  const auto ptr = m.indptr();
  for (std::uint64_t r = 0; r < m.nrows(); ++r) {
    for (std::uint32_t k = ptr[r]; k < ptr[r + 1]; ++k) d[r][m.indices()[k]] = m.values()[k];
  }
  return d;
}

void expect_same_matrix(const SparseMatrix& a, const SparseMatrix& b) {
  ASSERT_EQ(a.nrows(), b.nrows());
  ASSERT_TRUE(std::equal(a.indptr().begin(), a.indptr().end(), b.indptr().begin(), b.indptr().end()));
  ASSERT_TRUE(std::equal(a.indices().begin(), a.indices().end(), b.indices().begin(), b.indices().end()));
  const auto av = a.values();
  const auto bv = b.values();
  ASSERT_EQ(av.size(), bv.size());
  // Compares bits, so NaN entries with the same bits match and 0.0 differs from -0.0.
  const auto diff = std::mismatch(av.begin(), av.end(), bv.begin(), [](double x, double y) { return bits(x) == bits(y); });
  ASSERT_TRUE(diff.first == av.end()) << "values differ at " << (diff.first - av.begin());
}

// `build` keeps exactly the sums > 0.0 of the dense reference.
void expect_build_matches(const SparseMatrix& m, const std::vector<std::vector<double>>& ref) {
  ASSERT_EQ(m.nrows(), ref.size());
  const auto got = to_dense(m, kNaN);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    for (std::size_t j = 0; j < ref.size(); ++j) {
      // build keeps only positive sums. Zero, negative and NaN totals must be absent, since NaN >
      // 0.0 is false.
      if (ref[i][j] > 0.0) {
        EXPECT_EQ(bits(got[i][j]), bits(ref[i][j])) << i << "," << j;
      } else {
        EXPECT_TRUE(std::isnan(got[i][j])) << "kept " << i << "," << j << " = " << got[i][j];
      }
    }
  }
}

// The pair blocks of a design, as solver construction makes them.
template <class Design>
std::vector<PairBlockData> pair_blocks(const Design& design) {
  // Follows solver setup: find active levels, list all factor pairs, split with blocks, then keep
  // only the blocks.
  const auto active = tesmar::operator_::gramian::cross_tab::find_all_active_levels(design);
  const auto pairs = tesmar::domain::factor_pairs::factor_pair_list(design.n_factors());
  auto splits = tesmar::domain::factor_pairs::split_pairs_with_blocks(design, active, pairs);
  EXPECT_TRUE(splits.has_value());
  return std::move(splits->blocks);
}

template <class Design>
Gramian from_blocks(const Design& design) {
  const auto blocks = pair_blocks(design);
  auto g = Gramian::from_pair_blocks(blocks, design.n_factors(), design.n_dofs());
  EXPECT_TRUE(g.has_value());
  return std::move(*g);
}

// True for a bitwise match, or for any two NaNs whatever their payload.
bool same_value(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// `from_pair_blocks` keeps the diagonal of every active level and every
// off-diagonal sum != 0.0 (NaN included); nothing else.
void expect_blocks_match(const SparseMatrix& m, const std::vector<std::vector<double>>& ref,
                         const std::vector<bool>& active) {
  ASSERT_EQ(m.nrows(), ref.size());
  // An unset optional marks an absent entry, distinct from any stored value, NaN included.
  std::vector<std::vector<std::optional<double>>> got(ref.size(), std::vector<std::optional<double>>(ref.size()));
  for (std::uint64_t r = 0; r < m.nrows(); ++r) {
    for (std::uint32_t k = m.indptr()[r]; k < m.indptr()[r + 1]; ++k) got[r][m.indices()[k]] = m.values()[k];
  }
  for (std::size_t i = 0; i < ref.size(); ++i) {
    for (std::size_t j = 0; j < ref.size(); ++j) {
      // An active level keeps its diagonal even when the sum is zero or negative. An off-diagonal
      // entry is kept when both DOFs are active and the sum differs from 0.0, which NaN does.
      const bool stored = i == j ? active[i] : (active[i] && active[j] && ref[i][j] != 0.0);
      ASSERT_EQ(got[i][j].has_value(), stored) << i << "," << j;
      if (stored) {
        EXPECT_TRUE(same_value(*got[i][j], ref[i][j])) << i << "," << j << ": " << *got[i][j];
      }
    }
  }
}

std::vector<bool> active_dofs(const Problem& p) {
  std::vector<bool> act;
  for (const auto& col : p.codes) {
    // Uses the same level numbering as dense_gramian: levels run up to the largest code, and the
    // unused ones are inactive.
    const std::uint32_t mx = *std::max_element(col.begin(), col.end());
    std::vector<bool> a(mx + 1, false);
    for (auto c : col) a[c] = true;
    act.insert(act.end(), a.begin(), a.end());
  }
  return act;
}

Problem random_problem(std::mt19937_64& rng, std::size_t n_factors, std::size_t n_obs, int weight_kind) {
  Problem p;
  std::uniform_int_distribution<int> levels(1, 9);
  for (std::size_t f = 0; f < n_factors; ++f) {
    // With nl from 1 to 9, codes come from 0, 2, ..., 2*nl, though not every even code need be
    // drawn.
    const int nl = levels(rng);
    std::vector<std::uint32_t> col(n_obs);
    // Only even codes: every odd level below the largest code is inactive.
    std::uniform_int_distribution<int> code(0, nl);
    for (auto& c : col) c = static_cast<std::uint32_t>(2 * code(rng));
    p.codes.push_back(std::move(col));
  }
  std::uniform_real_distribution<double> u(0.1, 2.0);
  // weight_kind 0 leaves the weights unset, meaning every weight is 1. Kind 1 draws positive
  // weights in [0.1, 2.0).
  if (weight_kind == 1) {
    p.weights.emplace(n_obs);
    for (auto& w : *p.weights) w = u(rng);
  } else if (weight_kind == 2) {  // signs mixed, some exact zeros
    p.weights.emplace(n_obs);
    std::uniform_int_distribution<int> pick(0, 4);
    for (auto& w : *p.weights) {
      const int k = pick(rng);
      // k = 0 gives 0.0, k = 1 a negative weight, and k = 2..4 a positive one.
      w = k == 0 ? 0.0 : (k == 1 ? -u(rng) : u(rng));
    }
  }
  return p;
}

TEST(GramianBuild, MatchesDenseReferenceOnRandomDesigns) {
  std::mt19937_64 rng(11);
  for (std::size_t nf = 1; nf <= 4; ++nf) {
    for (int wk = 0; wk < 3; ++wk) {
      for (int rep = 0; rep < 3; ++rep) {
        // Each setting is tried with 40, 53 and 66 observations.
        const Problem p = random_problem(rng, nf, 40 + 13 * static_cast<std::size_t>(rep), wk);
        SCOPED_TRACE("factors " + std::to_string(nf) + " weights " + std::to_string(wk));
        const auto ref = dense_gramian(p);
        const auto fm = factor_major(p);
        const RowMajor rm(p);
        const auto am = rm.design(p);
        auto g1 = Gramian::build(fm);
        auto g2 = Gramian::build(am);
        ASSERT_TRUE(g1.has_value() && g2.has_value());
        expect_structure(g1->matrix());
        expect_build_matches(g1->matrix(), ref);
        // Factor-major and row-major stores must give bit-identical matrices.
        expect_same_matrix(g1->matrix(), g2->matrix());
        if (nf >= 2) {
          const Gramian b1 = from_blocks(fm);
          expect_structure(b1.matrix());
          expect_blocks_match(b1.matrix(), ref, active_dofs(p));
          expect_same_matrix(b1.matrix(), from_blocks(am).matrix());
          // Both sum in observation order: with positive sums, equal bits.
          if (wk != 2) expect_same_matrix(b1.matrix(), g1->matrix());
        }
        // Mixed-sign weights skip the operator check, because build drops non-positive sums and
        // its product would then differ from the matrix-free operator's.
        if (wk == 2) continue;
        // With positive sums the product equals the matrix-free operator's.
        tesmar::domain::ImplicitGramianOperator<FactorMajorStore> op(fm);
        std::vector<double> x(fm.n_dofs()), y1(fm.n_dofs()), y2(fm.n_dofs());
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (auto& v : x) v = u(rng);
        g1->apply(x, y1);
        op.apply(x, y2);
        // Only approximate agreement is required: a tolerance of 1e-12 times (1 + |y2|).
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y1[i], y2[i], 1e-12 * (1.0 + std::abs(y2[i])));
      }
    }
  }
}

TEST(GramianBuild, OneFactorIsItsDiagonalAndInactiveRowsAreEmpty) {
  Problem p;
  // Only levels 0 and 3 are used, giving 4 rows. Diagonal 0 is 1.0 + 0.25 = 1.25 and diagonal 3 is
  // 2.0 + 0.5 + 1.0 = 3.5; rows 1 and 2 stay empty, so indptr is 0, 1, 1, 1, 2.
  p.codes = {{0, 3, 3, 0, 3}};
  p.weights = std::vector<double>{1.0, 2.0, 0.5, 0.25, 1.0};
  auto g = Gramian::build(factor_major(p));
  ASSERT_TRUE(g.has_value());
  const auto& m = g->matrix();
  EXPECT_EQ(m.nrows(), 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(m.indptr().begin(), m.indptr().end()),
            (std::vector<std::uint32_t>{0, 1, 1, 1, 2}));
  EXPECT_EQ(std::vector<double>(m.values().begin(), m.values().end()), (std::vector<double>{1.25, 3.5}));
}

// Level 0 of factor 0 carries only zero weights; level 1 sums to a negative
// diagonal, level 2 is NaN and level 3 +inf.
Problem weighted_edge_problem() {
  Problem p;
  // Factor 0 has DOFs 0..3 and factor 1 has DOFs 4..6. For example, level 1 sums -1 + -2 = -3,
  // level 3 sums inf + 1 = inf, and level 3 meets factor-1 level 0 (DOF 4) only with weight inf.
  p.codes = {{0, 0, 1, 1, 2, 3, 3}, {0, 1, 1, 2, 2, 0, 2}};
  p.weights = std::vector<double>{0.0, 0.0, -1.0, -2.0, kNaN, kInf, 1.0};
  return p;
}

TEST(GramianBuild, ZeroNegativeNaNAndInfiniteSumsOnBothPaths) {
  const Problem p = weighted_edge_problem();
  auto g = Gramian::build(factor_major(p));
  ASSERT_TRUE(g.has_value());
  const auto& m = g->matrix();
  expect_structure(m);
  expect_build_matches(m, dense_gramian(p));
  const auto d = to_dense(m, kNaN);
  // Rows 0 (zero weights) and 1 (negative) of factor 0 are empty.
  EXPECT_EQ(m.indptr()[1], 0u);
  EXPECT_EQ(m.indptr()[2], 0u);
  EXPECT_EQ(d[3][3], kInf);
  EXPECT_EQ(d[3][4], kInf);  // level 3 with level 0 of factor 1
  EXPECT_TRUE(std::isnan(d[2][2]));  // NaN: not stored

  // From the pair blocks every stored table entry and every active diagonal
  // stays: the zero-weight level keeps exactly its 0.0 diagonal.
  const auto fm = factor_major(p);
  const Gramian b = from_blocks(fm);
  expect_structure(b.matrix());
  expect_blocks_match(b.matrix(), dense_gramian(p), active_dofs(p));
  const auto& bm = b.matrix();
  // On the block path, row 0 holds only its diagonal, the stored 0.0. Its off-diagonal sums with
  // factor 1 are exactly 0.0 and so are dropped.
  ASSERT_EQ(bm.indptr()[1], 1u);
  EXPECT_EQ(bm.indices()[0], 0u);
  EXPECT_EQ(bits(bm.values()[0]), bits(0.0));
  const auto bd = to_dense(bm, 99.0);
  // Negative sums survive on this path: level 1's diagonal is -3, and its entry with factor-1
  // level 1 (DOF 5) is -1 in both triangles.
  EXPECT_EQ(bd[1][1], -3.0);
  EXPECT_EQ(bd[1][5], -1.0);
  EXPECT_EQ(bd[5][1], -1.0);
  EXPECT_TRUE(std::isnan(bd[2][2]) && std::isnan(bd[2][6]) && std::isnan(bd[6][2]));
  EXPECT_EQ(bd[3][3], kInf);
}

TEST(GramianPairBlocks, ThreeFactorRowLayout) {
  // Factor 1 level 0 meets factor-0 levels 0 and 2 and factor-2 levels 1, 3.
  Problem p;
  p.codes = {{0, 2, 1, 2}, {0, 0, 1, 1}, {1, 3, 0, 3}};
  const auto fm = factor_major(p);
  const Gramian b = from_blocks(fm);
  const auto& m = b.matrix();
  // DOFs: factor 0 -> 0..2, factor 1 -> 3..4, factor 2 -> 5..8 (level 2 inactive).
  const std::uint32_t row = 3;
  const std::vector<std::uint32_t> cols(m.indices().begin() + m.indptr()[row],
                                        m.indices().begin() + m.indptr()[row + 1]);
  // Row 3 lists factor-0 DOFs 0 and 2, then its own diagonal 3, then factor-2 DOFs 6 and 8,
  // ascending across factors.
  EXPECT_EQ(cols, (std::vector<std::uint32_t>{0, 2, 3, 6, 8}));
  EXPECT_EQ(m.indptr()[8], m.indptr()[7]);  // inactive level of factor 2
  // With unit weights every sum is positive, so both paths must agree bitwise.
  expect_same_matrix(m, Gramian::build(fm)->matrix());
}

TEST(GramianPairBlocks, EmptyAndSingleFactorInputs) {
  // Zero factors and zero DOFs still give a valid matrix whose indptr is the single entry 0.
  auto empty = Gramian::from_pair_blocks({}, 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->nrows(), 0u);
  EXPECT_EQ(empty->matrix().indptr().size(), 1u);
  // One factor: no pair, no block, no entries (the observation path gives
  // the diagonal instead).
  Problem p;
  p.codes = {{0, 1, 1, 3}};
  const auto fm = factor_major(p);
  EXPECT_TRUE(pair_blocks(fm).empty());
  auto single = Gramian::from_pair_blocks({}, 1, fm.n_dofs());
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->nrows(), 4u);
  EXPECT_EQ(single->matrix().values().size(), 0u);
  // build stores one diagonal for each active level, 0, 1 and 3; level 2 is inactive.
  EXPECT_EQ(Gramian::build(fm)->matrix().values().size(), 3u);
}

TEST(GramianPairBlocks, MalformedBlocksAreInternalFailures) {
  Problem p;
  p.codes = {{0, 1, 2, 1}, {0, 0, 1, 2}, {1, 0, 0, 1}};
  const auto fm = factor_major(p);
  const auto good = pair_blocks(fm);
  ASSERT_EQ(good.size(), 3u);
  EXPECT_TRUE(Gramian::from_pair_blocks(good, 3, fm.n_dofs()).has_value());
  // Each case copies the valid blocks, corrupts one thing or passes wrong sizes, and expects
  // from_pair_blocks to throw InternalFailure rather than return an error.
  auto expect_failure = [&](auto mutate, std::uint64_t n_factors, std::uint64_t n_dofs) {
    auto blocks = good;
    mutate(blocks);
    EXPECT_THROW((void)Gramian::from_pair_blocks(blocks, n_factors, n_dofs), platform::InternalFailure);
  };
  auto none = [](std::vector<PairBlockData>&) {};
  expect_failure(none, 2, fm.n_dofs());          // factor 2 not below 2
  expect_failure(none, 3, fm.n_dofs() - 1);      // last DOF not below n_dofs
  expect_failure([](auto& b) { b[0].dofs_a.pop_back(); }, 3, fm.n_dofs());       // shorter than the table
  expect_failure([](auto& b) { b[1].dofs_b.push_back(0); }, 3, fm.n_dofs());     // longer than the table
  expect_failure([](auto& b) { std::swap(b[1].dofs_a[0], b[1].dofs_a[1]); }, 3, fm.n_dofs());  // other DOFs
  expect_failure([](auto& b) { std::swap(b[0].fa, b[0].fb); }, 3, fm.n_dofs());  // not first < second
  expect_failure([](auto& b) { b[2].cross = nullptr; }, 3, fm.n_dofs());
}

TEST(GramianBuild, TaskRangesStayInBoundsAndCoverEveryObservation) {
  struct Case {
    std::uint64_t n, tasks;
  };
  for (const Case c : {Case{5, 4}, Case{100001, 1000}, Case{100001, 330}, Case{100001, 1}, Case{0, 3},
                       Case{7, 7}, Case{7, 8}}) {
    std::uint64_t next = 0;
    for (std::uint64_t t = 0; t < c.tasks; ++t) {
      // The tasks must tile [0, n) in order: each range is non-decreasing, starts where the last
      // one ended and stays within n. This holds for n = 0 and for more tasks than observations.
      const auto [b, e] = ex::task_range(c.n, c.tasks, t);
      ASSERT_LE(b, e);
      ASSERT_LE(e, c.n);
      ASSERT_EQ(b, next) << "task " << t;
      next = e;
    }
    EXPECT_EQ(next, c.n);
  }
  // 5 observations over 4 tasks: chunks of 2, the last task empty.
  EXPECT_EQ(ex::task_range(5, 4, 3), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
  // 330 tasks over 100001 observations: chunk 304, tasks 329.. start past n.
  EXPECT_EQ(ex::task_range(100001, 330, 329), (std::pair<std::uint64_t, std::uint64_t>{100001, 100001}));
}

TEST(GramianBuild, RowPointerOverflowMessages) {
  const std::uint64_t u32max = 4294967295u;
  const std::uint64_t two32 = 4294967296u;
  struct Case {
    std::vector<std::uint64_t> counts;
    bool row_check;
    std::string message;
  };
  // row_pointers turns per-row counts into a prefix-sum indptr, with u32 overflow checks. With
  // row_check set, one row above the u32 maximum is reported as 'row nnz' before any cumulative
  // check. Otherwise only the running total is checked, and the message names the row whose end
  // overflows: u32max - 1 plus 1 fits, while u32max plus 1 does not.
  const std::vector<Case> cases{
      {{u32max, 1}, false, "numeric overflow: cumulative indptr exceeds u32 at row 1"},
      {{u32max, 1}, true, "numeric overflow: cumulative indptr exceeds u32 at row 1"},
      {{5, two32}, true, "numeric overflow: row nnz exceeds u32 at row 1"},
      {{5, two32}, false, "numeric overflow: cumulative indptr exceeds u32 at row 1"},
      {{two32, 0}, false, "numeric overflow: cumulative indptr exceeds u32 at row 0"},
      {{u32max - 1, 0, 1}, true, ""},
      {{u32max, 0, 1}, true, "numeric overflow: cumulative indptr exceeds u32 at row 2"},
      {{u32max, 0, 1}, false, "numeric overflow: cumulative indptr exceeds u32 at row 2"},
      {{1, 2, 3}, false, ""},
      {{}, true, ""},
  };
  for (const auto& c : cases) {
    auto r = ex::row_pointers(c.counts, c.row_check);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value());
      // On success there are counts.size() + 1 entries starting at 0, so empty counts give the
      // single entry 0.
      ASSERT_EQ(r->size(), c.counts.size() + 1);
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < c.counts.size(); ++i) {
        EXPECT_EQ((*r)[i], total);
        total += c.counts[i];
      }
      EXPECT_EQ(r->back(), total);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<tesmar::error::TesmarError::NumericOverflow>());
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST(GramianBuild, PairAccumulatorKindsAndMerge) {
  // For 2500 columns, dense storage is accepted at 2000 rows (5000000 cells) and refused at 2001;
  // the huge product is never dense.
  EXPECT_TRUE(ex::PairAccumulator::dense_for(2000, 2500));
  EXPECT_FALSE(ex::PairAccumulator::dense_for(2001, 2500));
  EXPECT_FALSE(ex::PairAccumulator::dense_for(std::uint64_t(1) << 40, std::uint64_t(1) << 30));
  // Nothing allocated for a product of 0 or a hint of 0.
  ex::PairAccumulator empty(0, 7, 100);
  ASSERT_TRUE(empty.is_dense());
  EXPECT_EQ(empty.dense()->capacity(), 0u);
  ex::PairAccumulator h0(3000, 2000, 0);
  ASSERT_FALSE(h0.is_dense());
  EXPECT_EQ(h0.hash()->capacity(), 0u);
  ex::PairAccumulator h(3000, 2000, 10);
  EXPECT_GE(h.hash()->capacity(), 10u);

  // Dense cells are row-major over n_b columns, so (1, 2) of a 2 by 3 table is cell 1*3 + 2 = 5.
  // Merging adds cell by cell: 1.5 + 2.0 = 3.5.
  ex::PairAccumulator d1(2, 3, 0), d2(2, 3, 0);
  d1.add(1, 2, 1.5);
  d2.add(1, 2, 2.0);
  d2.add(0, 0, -1.0);
  d1.merge_from(d2);
  EXPECT_EQ(*d1.dense(), (std::vector<double>{-1.0, 0, 0, 0, 0, 3.5}));
  h.add(2999, 1999, 1.0);
  h0.add(2999, 1999, 2.0);
  h0.add(5, 7, 4.0);
  h.merge_from(h0);
  EXPECT_EQ(h.hash()->size(), 2u);
  // Hash keys are row * n_b + column, with n_b = 2000 here; merging sums equal keys, giving 1.0 +
  // 2.0 = 3.0.
  EXPECT_EQ(h.hash()->at(2999ull * 2000 + 1999), 3.0);
  EXPECT_EQ(h.hash()->at(5ull * 2000 + 7), 4.0);

  // Merging a hash accumulator with a dense one throws in either direction, as does any add
  // outside the table's bounds.
  try {
    h.merge_from(d1);
    ADD_FAILURE() << "mixed merge accepted";
  } catch (const platform::InternalFailure& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: storage type determined by factor dimensions, same for "
                 "all threads");
  }
  EXPECT_THROW(d1.merge_from(h), platform::InternalFailure);
  // Row 2 is past d1's 2 rows, and column 2000 is past h's 2000 columns.
  EXPECT_THROW(d1.add(2, 0, 1.0), platform::InternalFailure);
  EXPECT_THROW(h.add(0, 2000, 1.0), platform::InternalFailure);
}

TEST(GramianBuild, RowSortBothMethods) {
  // Rows of 0, 1, 2, 64, 65 and 300 entries, columns shuffled.
  std::mt19937_64 rng(5);
  ex::CsrArrays csr;
  csr.indptr = {0};
  for (std::size_t len : {0, 1, 2, 64, 65, 300}) {
    std::vector<std::uint32_t> cols(len);
    // Column 3k+1 with value 0.5 * column lets the check work out what must sit at each sorted
    // position and confirm that values moved with their columns.
    for (std::size_t k = 0; k < len; ++k) cols[k] = static_cast<std::uint32_t>(3 * k + 1);
    std::shuffle(cols.begin(), cols.end(), rng);
    for (auto c : cols) {
      csr.indices.push_back(c);
      csr.values.push_back(0.5 * c);
    }
    csr.indptr.push_back(static_cast<std::uint32_t>(csr.indices.size()));
  }
  ex::sort_rows(csr);
  for (std::size_t r = 0; r + 1 < csr.indptr.size(); ++r) {
    for (std::uint32_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
      EXPECT_EQ(csr.indices[k], 3 * (k - csr.indptr[r]) + 1);
      EXPECT_EQ(csr.values[k], 0.5 * csr.indices[k]);
    }
  }
  std::vector<std::uint32_t> pos{0, 1, 2};
  const std::vector<std::uint32_t> cols{9, 2, 5};
  // Reorders the positions so their columns ascend: columns 2, 5 and 9 sit at positions 1, 2 and
  // 0.
  ex::sort_row_positions(pos, cols);
  EXPECT_EQ(pos, (std::vector<std::uint32_t>{1, 2, 0}));
}

}  // namespace

namespace {

// Integer weights make every sum exact, so the matrix cannot depend on the
// task count, the chunk bounds, the storage kind or the path taken.
Problem integer_problem(std::uint64_t n_obs, std::vector<std::uint32_t> n_levels, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Problem p;
  for (const auto nl : n_levels) {
    std::uniform_int_distribution<std::uint32_t> code(0, nl - 1);
    std::vector<std::uint32_t> col(n_obs);
    for (auto& c : col) c = code(rng);
    col[n_obs - 1] = nl - 1;  // the largest level is used
    p.codes.push_back(std::move(col));
  }
  // Every weight is an integer from 1 to 3, so every partial sum is exact in double and positive.
  std::uniform_int_distribution<int> w(1, 3);
  p.weights.emplace(n_obs);
  for (auto& v : *p.weights) v = w(rng);
  return p;
}

TEST(GramianThreads, ExactSumsAgreeAcrossTaskCountsStoragesAndPaths) {
  struct Case {
    std::uint64_t n_obs;
    std::vector<std::uint32_t> levels;
    std::vector<std::size_t> tasks;
    int dense;  // storage of pair (0, 1): 1 dense, 0 hash
  };
  const std::vector<Case> cases{
      {100000, {700, 300, 7}, {1, 8}, 1},
      {100001, {700, 300, 7}, {1, 2, 3, 8}, 1},
      // Dense tables of 5000000 cells, one per task: kept to two tasks.
      {100001, {2000, 2500}, {2}, 1},
      {100001, {2001, 2500}, {1, 3, 8}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n_obs " + std::to_string(c.n_obs) + " levels " + std::to_string(c.levels[0]));
    // The seed comes from n_obs and the first level count, so each case draws different codes.
    Problem p = integer_problem(c.n_obs, c.levels, c.n_obs + c.levels[0]);
    if (c.levels.size() == 2) {
      // Levels 0 and 1 of factor 0 meet exactly 63 and 64 levels of factor 1:
      // rows of 64 and 65 entries (insertion sort / position sort).
      std::uint64_t i = 0;
      for (auto& code : p.codes[0]) {
        // Moves every observation off levels 0 and 1 of factor 0, cycling over levels 2..nl-1, so
        // only the rows written next use those two levels.
        if (code <= 1) code = 2 + static_cast<std::uint32_t>(i++ % (c.levels[0] - 2));
      }
      i = 0;
      for (std::uint32_t lvl = 0; lvl < 2; ++lvl) {
        // Level 0 gets 63 observations and level 1 gets 64, each with a distinct factor-1 level
        // 7k+3 (at most 444). With the diagonal, those rows hold 64 and 65 entries.
        for (std::uint32_t k = 0; k < 63 + lvl; ++k, ++i) {
          p.codes[0][i] = lvl;
          p.codes[1][i] = 7 * k + 3;
        }
      }
    }
    const auto design = factor_major(p);
    // The pair-block path serves as the reference. All sums are positive, so build must keep
    // exactly the same entries.
    const Gramian reference = from_blocks(design);
    const auto& ref = reference.matrix();
    expect_structure(ref);
    if (c.levels.size() == 2) {
      EXPECT_EQ(ref.indptr()[1] - ref.indptr()[0], 64u);
      EXPECT_EQ(ref.indptr()[2] - ref.indptr()[1], 65u);
    }
    for (const std::size_t t : c.tasks) {
      SCOPED_TRACE("tasks " + std::to_string(t));
      auto g = Gramian::build_with_tasks(design, t);
      ASSERT_TRUE(g.has_value());
      expect_same_matrix(g->matrix(), ref);
    }
    // The pooled build runs only for the 700-level cases.
    if (c.levels[0] < 2000) {
      auto pooled = Gramian::build(design);
      ASSERT_TRUE(pooled.has_value());
      expect_same_matrix(pooled->matrix(), ref);
    }
    // Confirms which storage pair (0, 1) uses, matching the case's dense flag.
    EXPECT_EQ(ex::PairAccumulator::dense_for(c.levels[0], c.levels[1]), c.dense == 1);
  }
}

TEST(GramianThreads, MoreTasksThanObservationsPerTask) {
  // 100001 observations over 1000 tasks: chunks of 101, the last tasks empty.
  const Problem p = integer_problem(100001, {50, 40}, 3);
  const auto design = factor_major(p);
  auto g = Gramian::build_with_tasks(design, 1000);
  ASSERT_TRUE(g.has_value());
  // Empty trailing tasks must not change the result.
  expect_same_matrix(g->matrix(), from_blocks(design).matrix());
}

}  // namespace
