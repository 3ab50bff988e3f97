/*
 * Checks GramianResidualUpdater::update, which subtracts d[k] times row idx[k] of a shared sparse
 * matrix from a residual, for each k in list order. Helpers build CSR matrices whose dense copy
 * gives the expected sums. The cases cover bitwise agreement with that order, skipped zero
 * corrections, NaN propagation, empty inputs, argument checks that throw
 * platform::InternalFailure, and sharing of the matrix between copies.
 */
#include "tesmar/operator/residual_update.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "platform/failure.hpp"

namespace {

using kelmora::sparse_matrix::SparseMatrix;
using tesmar::operator_::residual_update::GramianResidualUpdater;

// Builds a matrix from CSR arrays (row offsets, column indices, values, order n); a layout that
// create rejects fails the test through EXPECT_TRUE.
std::shared_ptr<const SparseMatrix> make(std::vector<std::uint32_t> ptr, std::vector<std::uint32_t> col,
                                         std::vector<double> val, std::uint64_t n) {
  auto m = SparseMatrix::create(std::move(ptr), std::move(col), std::move(val), n);
  EXPECT_TRUE(m.has_value());
  return std::make_shared<const SparseMatrix>(std::move(*m));
}

// A random symmetric matrix with both triangles stored, rows ascending.
std::shared_ptr<const SparseMatrix> random_symmetric(std::uint64_t n, std::mt19937_64& rng,
                                                     std::vector<std::vector<double>>& dense) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Diagonal entries lie in [1, 3), so none is 0; each upper entry is kept with chance about 0.35
  // and mirrored, so the stored matrix is symmetric.
  dense.assign(n, std::vector<double>(n, 0.0));
  for (std::uint64_t i = 0; i < n; ++i) {
    dense[i][i] = 2.0 + u(rng);
    for (std::uint64_t j = i + 1; j < n; ++j) {
      if (u(rng) > 0.3) dense[i][j] = dense[j][i] = u(rng);
    }
  }
  std::vector<std::uint32_t> ptr{0}, col;
  std::vector<double> val;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      // Only nonzero dense entries are stored, scanned with j ascending, so each row's columns
      // come out sorted.
      if (dense[i][j] != 0.0) {
        col.push_back(static_cast<std::uint32_t>(j));
        val.push_back(dense[i][j]);
      }
    }
    // One offset per row after the leading 0, n + 1 offsets in all.
    ptr.push_back(static_cast<std::uint32_t>(col.size()));
  }
  return make(std::move(ptr), std::move(col), std::move(val), n);
}

TEST(ResidualUpdate, MatchesDenseRowUpdateInStoredOrder) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<double>> g;
  const std::uint64_t n = 12;
  GramianResidualUpdater up(random_symmetric(n, rng, g));
  // Index 3 appears twice, so its row is applied twice, at list positions 0 and 3.
  const std::vector<std::uint32_t> idx{3, 0, 11, 3, 7};
  const std::vector<double> d{0.5, -1.25, 2.0, 0.75, -0.5};
  std::vector<double> r(n), ref(n);
  for (std::uint64_t i = 0; i < n; ++i) r[i] = ref[i] = 0.1 * static_cast<double>(i) - 0.4;
  up.update(r, idx, d);
  // The same sums in the same order: row by row, columns ascending.
  for (std::size_t k = 0; k < idx.size(); ++k) {
    for (std::uint64_t j = 0; j < n; ++j) {
      // Zero entries are skipped because they are not stored; an explicit 0 * value term could
      // turn a -0.0 or an infinity into a different result.
      if (g[idx[k]][j] != 0.0) ref[j] = ref[j] - d[k] * g[idx[k]][j];
    }
  }
  // Bit patterns are compared, so a different rounding, or a -0.0 against a 0.0, fails.
  for (std::uint64_t j = 0; j < n; ++j) EXPECT_EQ(std::bit_cast<std::uint64_t>(r[j]), std::bit_cast<std::uint64_t>(ref[j]));
  // A residual longer than the matrix keeps its tail.
  std::vector<double> longer(n + 3, 1.0);
  // Only the first n entries are updated; entries n and n + 2 keep 1.0.
  up.update(longer, idx, d);
  EXPECT_EQ(longer[n], 1.0);
  EXPECT_EQ(longer[n + 2], 1.0);
}

TEST(ResidualUpdate, ZeroCorrectionsSkipTheirRowsNaNDoesNot) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Row 0 holds +inf: 0 * inf would be NaN, so a skipped row is visible.
  auto m = make({0, 2, 3, 4}, {0, 1, 1, 2}, {inf, 1.0, 2.0, 3.0}, 3);
  GramianResidualUpdater up(m);
  struct Case {
    double d;
    bool touched;
  };
  // Both signed zeros skip the row; a NaN or a tiny nonzero correction is applied.
  for (const Case c : {Case{0.0, false}, Case{-0.0, false}, Case{nan, true}, Case{1e-300, true}}) {
    std::vector<double> r{1.0, 2.0, 3.0};
    const std::vector<std::uint32_t> idx{0};
    const std::vector<double> d{c.d};
    up.update(r, idx, d);
    if (!c.touched) {
      EXPECT_EQ(r, (std::vector<double>{1.0, 2.0, 3.0})) << c.d;
    } else if (std::isnan(c.d)) {
      EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]));
      EXPECT_EQ(r[2], 3.0);  // not in row 0
    } else {
      // 1 - 1e-300 * inf is -inf, and r[1] becomes 2 - 1e-300 * 1.0.
      EXPECT_EQ(r[0], -inf);
      EXPECT_EQ(r[1], 2.0 - 1e-300);
    }
  }
  // Empty index list and an empty row leave the residual alone.
  std::vector<double> r{1.0, 2.0, 3.0};
  up.update(r, {}, {});
  // Offsets {0, 0, 1}: row 0 is empty and row 1 holds column 1.
  auto empty_row = make({0, 0, 1}, {1}, {4.0}, 2);
  GramianResidualUpdater up2(empty_row);
  std::vector<double> r2{1.0, 2.0};
  const std::vector<std::uint32_t> idx{0};
  const std::vector<double> d{5.0};
  up2.update(r2, idx, d);
  EXPECT_EQ(r2, (std::vector<double>{1.0, 2.0}));
}

TEST(ResidualUpdate, BadArgumentsAreInternalFailures) {
  auto m = make({0, 1, 2}, {0, 1}, {1.0, 1.0}, 2);
  GramianResidualUpdater up(m);
  std::vector<double> short_r(1, 0.0), r(2, 0.0);
  const std::vector<std::uint32_t> idx{1}, bad_idx{2};
  const std::vector<double> d{1.0}, two{1.0, 2.0};
  // In order: a residual shorter than the matrix order, a correction list longer than the index
  // list, and an index equal to the order.
  EXPECT_THROW(up.update(short_r, idx, d), platform::InternalFailure);
  EXPECT_THROW(up.update(r, idx, two), platform::InternalFailure);
  EXPECT_THROW(up.update(r, bad_idx, d), platform::InternalFailure);
  const std::vector<double> zero{0.0};
  // The index is checked even when its correction is zero and its row would be skipped.
  EXPECT_THROW(up.update(r, bad_idx, zero), platform::InternalFailure);
  EXPECT_THROW(GramianResidualUpdater(nullptr), platform::InternalFailure);
  // Copies share the matrix.
  GramianResidualUpdater copy = up;
  EXPECT_EQ(copy.matrix().get(), up.matrix().get());
  // Three owners: m, up and copy.
  EXPECT_EQ(up.matrix().use_count(), 3);
}

}  // namespace
