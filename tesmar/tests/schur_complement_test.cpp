/*
 * Tests Schur-complement elimination on two-factor cross tables. Elimination::create picks the
 * larger factor to eliminate, inverts its diagonal and rejects non-positive entries.
 * exact_schur_complement or sampled_schur_complement then consumes the Elimination and returns a
 * CSR matrix over the kept levels. Expected values come from a dense Eigen computation of D_k - C
 * D_e^-1 C', from hand-worked small tables, and from the mean of sampled results over many seeds.
 * Tables come from cross_fixture with zero-sum cells dropped, and expect_sorted_rows checks the
 * CSR layout every result must have.
 */
#include "tesmar/operator/schur_complement.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <vector>
#include "cross_fixture.hpp"

namespace {

using tesmar::operator_::csr_block::CsrBlock;
using tesmar::operator_::gramian::cross_tab::CrossTab;
namespace sc = tesmar::operator_::schur_complement;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using cross_fixture::Cell;

// A table as the builder stores it: cells whose sum is 0.0 are left out.
CrossTab make_table(std::uint64_t n_a, std::uint64_t n_b, const std::vector<Cell>& cells,
                    std::optional<std::vector<double>> da = std::nullopt,
                    std::optional<std::vector<double>> db = std::nullopt) {
  // Diagonals passed as nullopt are left to the fixture; the flag drops cells whose sum is exactly
  // 0.0, as the builder does.
  return cross_fixture::make_cross(n_a, n_b, cells, std::move(da), std::move(db), /*drop_zero_sums=*/true);
}

// The complement as a dense matrix (zeros where nothing is stored).
Eigen::MatrixXd to_dense(const sc::SchurResult& s) {
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(s.dim, s.dim);
  for (std::uint64_t r = 0; r < s.dim; ++r) {
    // += rather than =, so a repeated column within a row would still be counted.
    for (std::uint32_t p = s.indptr[r]; p < s.indptr[r + 1]; ++p) m(r, s.indices[p]) += s.values[p];
  }
  return m;
}

// D_k - C D_e^-1 C' from the table, densely.
Eigen::MatrixXd dense_reference(const CrossTab& t) {
  // The larger factor is eliminated, the first one on a tie, the same choice the Elimination tests
  // expect.
  const bool first = t.n_a() >= t.n_b();
  const std::uint64_t ne = first ? t.n_a() : t.n_b();
  const std::uint64_t nk = first ? t.n_b() : t.n_a();
  // ek holds the rows of C: one row per eliminated level, with columns over the kept levels.
  const CsrBlock& ek = first ? t.ab() : t.ba();
  const auto de = first ? t.diag_a() : t.diag_b();
  const auto dk = first ? t.diag_b() : t.diag_a();
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(ne, nk);
  for (std::uint64_t e = 0; e < ne; ++e) {
    for (std::uint32_t p = ek.indptr()[e]; p < ek.indptr()[e + 1]; ++p) c(e, ek.indices()[p]) = ek.values()[p];
  }
  Eigen::VectorXd inv(ne);
  for (std::uint64_t e = 0; e < ne; ++e) inv[e] = 1.0 / de[e];
  // With C stored as eliminated x kept, C' D_e^-1 C is kept x kept; the kept diagonal is added
  // below.
  Eigen::MatrixXd s = -c.transpose() * inv.asDiagonal() * c;
  for (std::uint64_t k = 0; k < nk; ++k) s(k, k) += dk[k];
  return s;
}

// Every result must have dim + 1 offsets starting at 0 and ending at the entry count, strictly
// ascending columns in each row, and a stored diagonal entry in every row even when its value is
// 0.
void expect_sorted_rows(const sc::SchurResult& s) {
  ASSERT_EQ(s.indptr.size(), s.dim + 1);
  EXPECT_EQ(s.indptr[0], 0u);
  EXPECT_EQ(s.indptr.back(), s.indices.size());
  for (std::uint64_t r = 0; r < s.dim; ++r) {
    bool has_diag = false;
    for (std::uint32_t p = s.indptr[r]; p < s.indptr[r + 1]; ++p) {
      if (p > s.indptr[r]) {
        EXPECT_LT(s.indices[p - 1], s.indices[p]) << "row " << r;
      }
      has_diag |= s.indices[p] == r;
    }
    EXPECT_TRUE(has_diag) << "row " << r;
  }
}

// Each a-level gets a cell at b = a mod n_b and each b-level one at a = b mod n_a, so no level is
// empty. The density adds random cells with weights in [0.25, 2.25), and the same pair may appear
// in more than one cell.
std::vector<Cell> random_cells(std::uint64_t n_a, std::uint64_t n_b, double density, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Cell> cells;
  for (std::uint32_t a = 0; a < n_a; ++a) {
    cells.push_back({a, static_cast<std::uint32_t>(a % n_b), 0.5 + u(gen)});
    for (std::uint32_t b = 0; b < n_b; ++b) {
      if (u(gen) < density) cells.push_back({a, b, 0.25 + 2.0 * u(gen)});
    }
  }
  for (std::uint32_t b = 0; b < n_b; ++b) cells.push_back({static_cast<std::uint32_t>(b % n_a), b, 1.0});
  return cells;
}

TEST(Elimination, ChoosesTheLargerBlockAndTheFirstOnATie) {
  struct Case {
    std::uint64_t n_a, n_b;
    bool first;
  };
  // Cases: a larger first factor, a larger second factor, a tie and a 1 x 1 table; only the 2 x 3
  // case eliminates the second factor.
  for (const Case c : {Case{3, 2, true}, Case{2, 3, false}, Case{3, 3, true}, Case{1, 1, true}}) {
    const CrossTab t = make_table(c.n_a, c.n_b, random_cells(c.n_a, c.n_b, 0.5, 3));
    auto e = sc::Elimination::create(t);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->eliminate_first, c.first);
    EXPECT_EQ(e->n_elim, std::max(c.n_a, c.n_b));
    EXPECT_EQ(e->n_kept, std::min(c.n_a, c.n_b));
    const auto de = c.first ? t.diag_a() : t.diag_b();
    ASSERT_EQ(e->inv_diag.size(), de.size());
    // Exact equality: every entry must equal 1.0 / d bitwise.
    for (std::size_t i = 0; i < de.size(); ++i) EXPECT_EQ(e->inv_diag[i], 1.0 / de[i]);
    // The Elimination must point at the table's own blocks: kept-to-eliminated is ba when the
    // first factor is eliminated, and ab otherwise.
    EXPECT_EQ(e->kept_to_elim, c.first ? &t.ba() : &t.ab());
    EXPECT_EQ(e->elim_to_kept, c.first ? &t.ab() : &t.ba());
  }
}

TEST(Elimination, FirstNonPositiveEliminatedDiagonalIsReported) {
  struct Case {
    std::uint64_t n_a, n_b;
    std::vector<double> da, db;
    const char* text;  // nullptr: no error
  };
  // Zero, NaN, -0.0 and negative entries all count as zero diagonals, and the lowest such index is
  // reported: index 1 in the second case, although index 2 is negative too. The message names the
  // first factor q and the second r.
  const std::vector<Case> cases = {
      {3, 3, {1, 1, 0}, {1, 1, 1}, "zero diagonal in q (elim) block at index 2"},
      {3, 3, {1, kNaN, -1}, {1, 1, 1}, "zero diagonal in q (elim) block at index 1"},
      {2, 3, {1, 1}, {1, -0.0, kNaN}, "zero diagonal in r (elim) block at index 1"},
      {3, 2, {1, 1, -2}, {1, 1}, "zero diagonal in q (elim) block at index 2"},
      // The kept block is not inspected.
      {3, 2, {1, 1, 1}, {kNaN, -1}, nullptr},
  };
  for (const Case& c : cases) {
    const CrossTab t = make_table(c.n_a, c.n_b, random_cells(c.n_a, c.n_b, 0.5, 1), c.da, c.db);
    auto e = sc::Elimination::create(t);
    if (c.text == nullptr) {
      EXPECT_TRUE(e.has_value());
      continue;
    }
    ASSERT_FALSE(e.has_value()) << c.text;
    ASSERT_TRUE(e.error().is<tesmar::error::TesmarError::ZeroDiagonal>());
    EXPECT_EQ(e.error().to_string(), c.text);
  }
}

TEST(ExactSchur, MatchesTheDenseComplement) {
  struct Case {
    std::uint64_t n_a, n_b;
    double density;
  };
  // The 900 x 300 case at density 0.01 gives a sparse complement far larger than the hand-built
  // cases.
  for (const Case c : {Case{7, 4, 0.4}, Case{4, 9, 0.3}, Case{5, 5, 0.6}, Case{900, 300, 0.01}}) {
    const CrossTab t = make_table(c.n_a, c.n_b, random_cells(c.n_a, c.n_b, c.density, 11));
    auto e = sc::Elimination::create(t);
    ASSERT_TRUE(e.has_value());
    // inv_diag and the direction are read before the Elimination is moved into
    // exact_schur_complement.
    const std::vector<double> inv = e->inv_diag;
    const bool first = e->eliminate_first;
    const sc::SchurResult s = sc::exact_schur_complement(std::move(*e));
    EXPECT_EQ(s.dim, std::min(c.n_a, c.n_b));
    EXPECT_EQ(s.inv_diag, inv);
    EXPECT_EQ(s.eliminate_first, first);
    expect_sorted_rows(s);
    const Eigen::MatrixXd ref = dense_reference(t);
    const Eigen::MatrixXd got = to_dense(s);
    // The tolerance is relative to the largest reference entry.
    EXPECT_LE((got - ref).cwiseAbs().maxCoeff(), 1e-13 * ref.cwiseAbs().maxCoeff()) << c.n_a << "x" << c.n_b;
    // A cross table's complement is a Laplacian: rows sum to 0.
    EXPECT_LE(got.rowwise().sum().cwiseAbs().maxCoeff(), 1e-12 * ref.cwiseAbs().maxCoeff());
  }
}

TEST(ExactSchur, CancellingSumsAreDroppedButTheDiagonalIsKept) {
  // Kept levels 0, 1 (second factor); eliminated a0 = (1, 1) and a1 = (1, -1),
  // each with diagonal 2: the contributions -0.5 and +0.5 to S(0, 1) cancel
  // exactly. Kept diagonal 1 = 1/2 + 1/2 gives a diagonal of exactly 0.
  const CrossTab t = make_table(2, 2, {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, -1}}, std::vector<double>{2, 2},
                                std::vector<double>{1, 3});
  auto e = sc::Elimination::create(t);
  ASSERT_TRUE(e.has_value());
  const sc::SchurResult s = sc::exact_schur_complement(std::move(*e));
  // S(0, 0) = 1 - 1/2 - 1/2 = 0 stays as the diagonal, S(1, 1) = 3 - 1/2 - 1/2 = 2, and the
  // off-diagonal sums of 0 leave one entry per row.
  EXPECT_EQ(s.indptr, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(s.indices, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(s.values, (std::vector<double>{0.0, 2.0}));

  // One kept level: a 1 x 1 matrix, emitted even at exactly 0.
  const CrossTab one = make_table(3, 1, {{0, 0, 1}, {1, 0, 2}, {2, 0, 4}});
  auto e1 = sc::Elimination::create(one);
  ASSERT_TRUE(e1.has_value());
  const sc::SchurResult s1 = sc::exact_schur_complement(std::move(*e1));
  EXPECT_EQ(s1.indptr, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(s1.values.size(), 1u);
  EXPECT_EQ(s1.values[0], 0.0);
}

TEST(ExactSchur, NanSumsAreKept) {
  // The NaN cell is stored, because only sums of exactly 0.0 are dropped.
  const CrossTab t = make_table(3, 2, {{0, 0, 1}, {0, 1, kNaN}, {1, 0, 1}, {2, 1, 1}}, std::vector<double>{2, 1, 1},
                                std::vector<double>{2, 2});
  auto e = sc::Elimination::create(t);
  ASSERT_TRUE(e.has_value());
  const sc::SchurResult s = sc::exact_schur_complement(std::move(*e));
  // S(0, 0) = 2 - 1/2 - 1 does not meet the NaN; every entry that does is NaN.
  EXPECT_EQ(s.indices, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  ASSERT_EQ(s.values.size(), 4u);
  EXPECT_EQ(s.values[0], 0.5);
  // Entries (0, 1), (1, 0) and (1, 1) each involve a0's NaN weight.
  for (int k = 1; k < 4; ++k) EXPECT_TRUE(std::isnan(s.values[k])) << k;
}

TEST(SampledSchur, TwoNeighbourStarGivesItsExactEdge) {
  // a0: weights 1 and 3 at diagonal 4 -> one edge 1 * 3 / 4 = 0.75 (split 1);
  // a1 and a2 have one kept neighbour each and add nothing.
  const CrossTab t = make_table(3, 2, {{0, 0, 1}, {0, 1, 3}, {1, 0, 2}, {2, 1, 5}});
  // Split 1 and split 3 must agree, because a two-neighbour star has only one possible edge.
  for (std::uint32_t split : {1u, 3u}) {
    auto e = sc::Elimination::create(t);
    ASSERT_TRUE(e.has_value());
    const sc::SchurResult s = sc::sampled_schur_complement(std::move(*e), 42, split);
    // Laplacian layout: 0.75 on both diagonal entries and -0.75 off them.
    EXPECT_EQ(s.indptr, (std::vector<std::uint32_t>{0, 2, 4}));
    EXPECT_EQ(s.indices, (std::vector<std::uint32_t>{0, 1, 0, 1}));
    ASSERT_EQ(s.values.size(), 4u);
    EXPECT_DOUBLE_EQ(s.values[0], 0.75);
    EXPECT_DOUBLE_EQ(s.values[1], -0.75);
    EXPECT_DOUBLE_EQ(s.values[2], -0.75);
    EXPECT_DOUBLE_EQ(s.values[3], 0.75);
  }
}

TEST(SampledSchur, PairSampledTwiceIsSummedAndLevelsWithoutEdgesKeepAZeroDiagonal) {
  // a0 (1, 3; d 4) -> 0.75 and a1 (2, 2; d 4) -> 1.0 on the same pair (0, 1);
  // kept level 2 only has single-neighbour stars.
  const CrossTab t = make_table(4, 3, {{0, 0, 1}, {0, 1, 3}, {1, 0, 2}, {1, 1, 2}, {2, 2, 1}, {3, 2, 1}});
  // Expected: 0.75 + 1.0 = 1.75 on pair (0, 1); kept level 2 stores only its diagonal, at 0.0.
  auto e = sc::Elimination::create(t);
  ASSERT_TRUE(e.has_value());
  const sc::SchurResult s = sc::sampled_schur_complement(std::move(*e), 0, 1);
  EXPECT_EQ(s.indptr, (std::vector<std::uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(s.indices, (std::vector<std::uint32_t>{0, 1, 0, 1, 2}));
  EXPECT_EQ(s.values, (std::vector<double>{1.75, -1.75, -1.75, 1.75, 0.0}));
}

TEST(SampledSchur, LaplacianLayoutAndUnbiasedWeights) {
  // A random table: lower entries, diagonal, upper entries per row; symmetric;
  // zero row sums.
  const CrossTab t = make_table(60, 12, random_cells(60, 12, 0.3, 5));
  for (std::uint32_t split : {1u, 2u}) {
    auto e = sc::Elimination::create(t);
    ASSERT_TRUE(e.has_value());
    // These layout checks must hold for any sample, here seed 9 with splits 1 and 2.
    const sc::SchurResult s = sc::sampled_schur_complement(std::move(*e), 9, split);
    expect_sorted_rows(s);
    const Eigen::MatrixXd m = to_dense(s);
    EXPECT_EQ(m, m.transpose());
    for (std::uint64_t r = 0; r < s.dim; ++r) {
      // Row sums must vanish relative to the row's diagonal, and off-diagonal entries must be
      // non-positive, as in a graph Laplacian with positive edge weights.
      EXPECT_LE(std::abs(m.row(r).sum()), 1e-12 * m(r, r));
      for (std::uint64_t c = 0; c < s.dim; ++c) {
        if (c != r) {
          EXPECT_LE(m(r, c), 0.0);
        }
      }
    }
  }

  // One star of four neighbours: the mean over many seeds approaches the
  // exact clique w_i w_j / d.
  const CrossTab star = make_table(4, 4, {{0, 0, 1}, {0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {1, 0, 1}, {2, 1, 1}, {3, 2, 1}});
  const Eigen::MatrixXd exact = [&] {
    Eigen::MatrixXd x = Eigen::MatrixXd::Zero(4, 4);
    const double w[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        if (i != j) x(i, j) = -w[i] * w[j] / 10.0;
    return x;
  }();
  for (std::uint32_t split : {1u, 3u}) {
    Eigen::MatrixXd mean = Eigen::MatrixXd::Zero(4, 4);
    // Over 20000 runs with seeds 1000003 * k, the mean must come within 6% of each exact edge.
    const int runs = 20000;
    for (int k = 0; k < runs; ++k) {
      auto e = sc::Elimination::create(star);
      ASSERT_TRUE(e.has_value());
      mean += to_dense(sc::sampled_schur_complement(std::move(*e), 1000003ull * k, split));
    }
    mean /= runs;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        if (i != j) {
          EXPECT_NEAR(mean(i, j), exact(i, j), 0.06 * std::abs(exact(i, j))) << i << "," << j;
        }
  }
}

TEST(SampledSchur, SeedIsOffsetByTheEliminatedIndex) {
  // Two identical stars at eliminated indices 0 and 1: with seed s the second
  // uses s + 1, so the complement of seed s + 1 for a table holding only the
  // second star equals that star's share. Compare a two-star table against
  // single-star tables sampled with the shifted seeds.
  std::vector<Cell> both, first_only, second_only;
  for (std::uint32_t b = 0; b < 5; ++b) {
    both.push_back({0, b, 1.0 + b});
    both.push_back({1, b, 2.0 + b});
    first_only.push_back({0, b, 1.0 + b});
    second_only.push_back({0, b, 2.0 + b});
  }
  for (std::uint32_t b = 0; b < 5; ++b) {  // padding levels with one neighbour each
    // The padding gives every table more eliminated levels than the five kept ones, so the first
    // factor is eliminated; each padding level has one neighbour and adds no edge.
    both.push_back({2 + b, b, 1.0});
    first_only.push_back({1 + b, b, 1.0});
    second_only.push_back({1 + b, b, 1.0});
  }
  // Per-index seeds add the eliminated index with unsigned wraparound, so seed + 1 is 0.
  const std::uint64_t seed = 0xFFFFFFFFFFFFFFFFull;  // wraps to 0 for index 1
  auto sample = [](const CrossTab& t, std::uint64_t s) {
    auto e = sc::Elimination::create(t);
    EXPECT_TRUE(e.has_value());
    return to_dense(sc::sampled_schur_complement(std::move(*e), s, 1));
  };
  const Eigen::MatrixXd got = sample(make_table(7, 5, both), seed);
  // Each single-star table holds its star at index 0, so the second one is sampled with seed 0 to
  // match index 1 of the two-star table.
  const Eigen::MatrixXd want = sample(make_table(6, 5, first_only), seed) + sample(make_table(6, 5, second_only), 0);
  EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(SampledSchur, MergeAndSortOfEdgeLists) {
  using T = sc::SchurTriplet;
  // merge_sampled_edges combines two lists sorted by (row, column) and sums the weights of equal
  // pairs: (0, 2) becomes 1 + 2 = 3.
  EXPECT_EQ(sc::merge_sampled_edges({{0, 1, 1}, {0, 2, 1}}, {{0, 2, 2}, {1, 2, 3}}),
            (std::vector<T>{{0, 1, 1}, {0, 2, 3}, {1, 2, 3}}));
  EXPECT_EQ(sc::merge_sampled_edges({}, {{1, 2, 3}}), (std::vector<T>{{1, 2, 3}}));
  EXPECT_EQ(sc::merge_sampled_edges({{1, 2, 3}}, {}), (std::vector<T>{{1, 2, 3}}));
  std::vector<T> v = {{2, 3, 1}, {0, 5, 2}, {2, 1, 3}, {0, 5, 4}};
  // sort_schur_triplets orders by row and then by column, and keeps equal pairs as separate
  // entries.
  sc::sort_schur_triplets(v);
  EXPECT_EQ(v, (std::vector<T>{{0, 5, 2}, {0, 5, 4}, {2, 1, 3}, {2, 3, 1}}));
}

}  // namespace
