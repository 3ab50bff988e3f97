// Observation stores, the weighted design and the matrix-free Gramian.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kelmora/lib.hpp"
#include "kelmora/solve/cg.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/observation.hpp"

namespace {

using tesmar::domain::ImplicitGramianOperator;
using tesmar::domain::WeightedDesign;
using tesmar::observation::ArrayStore;
using tesmar::observation::FactorMajorStore;

// Logical observations: codes[f][i] and optional weights.
struct Data {
  // codes[f][i] is factor f's level for observation i.
  std::vector<std::vector<std::uint32_t>> codes;
  std::optional<std::vector<double>> weights;
  // Counted from the first factor; no factors means 0 observations.
  std::uint64_t n() const { return codes.empty() ? 0 : codes[0].size(); }
  std::uint64_t nf() const { return codes.size(); }
};

// Reversed walks both rows and factors with negative steps.
enum class Layout { FactorMajor, ColumnMajor, RowMajor, Reversed };

// Backing storage of an ArrayStore view that outlives the store.
struct Backing {
  std::vector<std::uint32_t> buf;
};

// Lays d's codes out in back.buf in the given layout and returns a store that views them through a
// row step and a factor step.
ArrayStore array_store(const Data& d, Layout layout, Backing& back) {
  const std::uint64_t n = d.n(), nf = d.nf();
  // At least one element is kept, so the buffer is non-empty even when n * nf is 0.
  back.buf.assign(std::max<std::uint64_t>(n * nf, 1), 0);
  std::optional<std::span<const double>> w;
  if (d.weights) w = std::span<const double>(*d.weights);
  const std::int64_t sn = static_cast<std::int64_t>(n), sf = static_cast<std::int64_t>(nf);
  switch (layout) {
    case Layout::ColumnMajor:
      for (std::uint64_t f = 0; f < nf; ++f)
        for (std::uint64_t i = 0; i < n; ++i) back.buf[f * n + i] = d.codes[f][i];
      // Column-major: row step 1, factor step n.
      return *ArrayStore::create(back.buf.data(), n, nf, 1, sn, w);
    case Layout::RowMajor:
      for (std::uint64_t f = 0; f < nf; ++f)
        for (std::uint64_t i = 0; i < n; ++i) back.buf[i * nf + f] = d.codes[f][i];
      // Row-major: row step nf, factor step 1.
      return *ArrayStore::create(back.buf.data(), n, nf, sf, 1, w);
    case Layout::Reversed:  // rows stored last to first, columns last to first
      for (std::uint64_t f = 0; f < nf; ++f)
        for (std::uint64_t i = 0; i < n; ++i) back.buf[(nf - 1 - f) * n + (n - 1 - i)] = d.codes[f][i];
      // The base is the last element and both steps are negative, so (i, f) lands at (nf*n - 1) -
      // i - f*n, where the loop above stored it; with n = 2 and nf = 2, (0, 0) is index 3 and (1,
      // 1) index 0.
      return *ArrayStore::create(back.buf.data() + (nf * n - 1), n, nf, -1, -sn, w);
    case Layout::FactorMajor:
      break;
  }
  // FactorMajor has no array form; reaching here fails the check and returns an empty store.
  ADD_FAILURE();
  return *ArrayStore::create(nullptr, 0, 0, 1, 1);
}

// Copies the codes and weights into a factor-major store.
FactorMajorStore factor_major(const Data& d) { return *FactorMajorStore::create(d.codes, d.weights, d.n()); }

// Bitwise equality, treating any two NaNs as equal.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Counts every mismatch but reports only the first five.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  std::size_t bad = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (!same(got[k], want[k]) && bad++ < 5) ADD_FAILURE() << what << " [" << k << "]: " << got[k] << " vs " << want[k];
  }
  EXPECT_EQ(bad, 0u) << what;
}

// Reference levels, offsets, gather and D'W r, summed one observation at a time.
struct Ref {
  std::vector<std::uint64_t> n_levels, offset;
  std::uint64_t n_dofs = 0;
  explicit Ref(const Data& d) {
    for (const auto& c : d.codes) {
      // Levels are the largest code plus 1 and offsets the running total: for make_data that is 6,
      // 99999 and 100000 levels at offsets 0, 6 and 100005, 200005 DOFs in all.
      const std::uint64_t nl = std::uint64_t(*std::max_element(c.begin(), c.end())) + 1;
      offset.push_back(n_dofs);
      n_levels.push_back(nl);
      n_dofs += nl;
    }
  }
  std::vector<double> gather(const Data& d, const std::vector<double>& x, std::vector<double> y) const {
    for (std::uint64_t f = 0; f < d.nf(); ++f)
      for (std::uint64_t i = 0; i < d.n(); ++i) y[i] = y[i] + x[offset[f] + d.codes[f][i]];
    return y;
  }
  std::vector<double> rmatvec(const Data& d, const std::vector<double>& r) const {
    std::vector<double> out(n_dofs, 0.0);
    for (std::uint64_t f = 0; f < d.nf(); ++f)
      for (std::uint64_t i = 0; i < d.n(); ++i)
        out[offset[f] + d.codes[f][i]] += (d.weights ? (*d.weights)[i] : 1.0) * r[i];
    return out;
  }
};

// Factor {0, 5}; 99999 levels (fold path above 10000 observations);
// 100000 levels (CAS path). Integer weights (0, -1, ...) and one NaN keep
// every sum exact, so all strategies must agree bit for bit.
Data make_data(std::uint64_t n, bool weighted, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Data d;
  d.codes.assign(3, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    d.codes[0][i] = (rng() % 2) * 5;
    d.codes[1][i] = rng() % 99999;
    d.codes[2][i] = rng() % 100000;
  }
  // Forcing each factor's top code fixes the level counts at 6, 99999 and 100000 whatever the
  // draws.
  d.codes[0][0] = 5;
  d.codes[1][1] = 99998;
  d.codes[2][2] = 99999;
  if (weighted) {
    d.weights.emplace(n);
    // Weights are integers from -1 to 3.
    for (std::uint64_t i = 0; i < n; ++i) (*d.weights)[i] = static_cast<double>(static_cast<int>(rng() % 5) - 1);
    (*d.weights)[n / 2] = std::numeric_limits<double>::quiet_NaN();
  }
  return d;
}

std::vector<double> small_ints(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> v(n);
  // Integers from -4 to 4, so products and sums with the data's integer weights stay exact.
  for (auto& x : v) x = static_cast<double>(static_cast<int>(rng() % 9) - 4);
  return v;
}

template <class S>
void check_design(const Data& d, S store, const char* label) {
  SCOPED_TRACE(label);
  const Ref ref(d);
  auto design = WeightedDesign<S>::create(std::move(store));
  ASSERT_TRUE(design.has_value());
  // The DOF count and each factor's levels and offset must match the reference.
  ASSERT_EQ(design->n_dofs(), ref.n_dofs);
  for (std::uint64_t f = 0; f < d.nf(); ++f) {
    EXPECT_EQ(design->factors()[f].n_levels, ref.n_levels[f]);
    EXPECT_EQ(design->factors()[f].offset, ref.offset[f]);
  }
  const auto x = small_ints(ref.n_dofs, 7);
  const auto y0 = small_ints(d.n(), 8);
  std::vector<double> y = y0;
  // gather_add adds D x onto y's existing values.
  design->gather_add(x, y);
  expect_same(y, ref.gather(d, x, y0), "gather_add");
  // gather_assign: the bits of clearing y, then gather_add (a sum of -0.0
  // terms from a cleared y is +0.0).
  const std::vector<double> zeros(d.n(), 0.0);
  std::vector<double> ya(d.n(), 99.0);
  design->gather_assign(x, ya);
  expect_same(ya, ref.gather(d, x, zeros), "gather_assign");
  // Every term is -0.0, yet the result must be +0.0: y is cleared to +0.0 first and +0.0 + -0.0 is
  // +0.0.
  design->gather_assign(std::vector<double>(ref.n_dofs, -0.0), ya);
  expect_same(ya, zeros, "gather_assign of -0.0");

  const auto r = small_ints(d.n(), 9);
  std::vector<double> out(ref.n_dofs + 3, 42.0);  // longer than n_dofs: all of it is cleared
  design->rmatvec_wdt(r, out);
  auto want = ref.rmatvec(d, r);
  // The reference is padded with 0.0 because the whole output, past n_dofs too, is cleared.
  want.resize(ref.n_dofs + 3, 0.0);
  expect_same(out, want, "rmatvec_wdt");
  // Inactive levels 1..4 of the {0, 5} factor stay 0.0.
  for (int l = 1; l <= 4; ++l) EXPECT_EQ(std::bit_cast<std::uint64_t>(out[l]), 0u);

  // The operator: D'W (D x).
  ImplicitGramianOperator<S> op(*design);
  EXPECT_EQ(op.nrows(), ref.n_dofs);
  std::vector<double> g(ref.n_dofs, -1.0);
  // try_apply must succeed and write D'W D x into g, overwriting its -1.0 fill.
  EXPECT_TRUE(kelmora::try_apply(op, x, g).has_value());
  // D x is taken unweighted; the weights enter once, in D'W.
  const auto dx = ref.gather(d, x, std::vector<double>(d.n(), 0.0));
  expect_same(g, ref.rmatvec(d, dx), "operator");
  op.apply(x, g);  // again: the scratch is cleared between applications
  expect_same(g, ref.rmatvec(d, dx), "operator twice");
}

// Runs again under CTest with one and four pool threads.
TEST(DesignThreads, MatchesReferenceForEveryLayoutAndStrategy) {
  // 10000 and 10001 observations fall on either side of the fold threshold.
  for (const std::uint64_t n : {std::uint64_t(10000), std::uint64_t(10001)}) {
    for (const bool weighted : {false, true}) {
      // The seed differs for each size and weighting.
      const Data d = make_data(n, weighted, static_cast<std::uint32_t>(n + weighted));
      SCOPED_TRACE("n=" + std::to_string(n) + " weighted=" + std::to_string(weighted));
      check_design(d, factor_major(d), "factor-major");
      for (const auto& [layout, name] : {std::pair{Layout::ColumnMajor, "column-major"},
                                        std::pair{Layout::RowMajor, "row-major"},
                                        std::pair{Layout::Reversed, "negative steps"}}) {
        Backing back;
        check_design(d, array_store(d, layout, back), name);
      }
    }
  }
}

TEST(DesignThreads, ColumnsOnlyForUnitRowStep) {
  const Data d = make_data(20, false, 1);
  Backing b1, b2;
  const ArrayStore col = array_store(d, Layout::ColumnMajor, b1);
  const ArrayStore row = array_store(d, Layout::RowMajor, b2);
  // factor_column gives a contiguous view only when the row step is 1; the row-major store has
  // none.
  ASSERT_TRUE(col.factor_column(2).has_value());
  EXPECT_EQ(std::vector<std::uint32_t>(col.factor_column(2)->begin(), col.factor_column(2)->end()), d.codes[2]);
  EXPECT_FALSE(row.factor_column(0).has_value());
  EXPECT_EQ(row.level(7, 1), d.codes[1][7]);
  // With no weights every weight reads as 1.0.
  EXPECT_EQ(col.weight(3), 1.0);
  // Observation 20 is past n = 20 and factor 3 past the three factors, so both reads throw.
  EXPECT_THROW((void)row.level(20, 0), platform::InternalFailure);
  EXPECT_THROW((void)row.level(0, 3), platform::InternalFailure);
}

// CG on D'W D x = D'W y reproduces the weighted least-squares fit D x.
TEST(DesignThreads, ConjugateGradientsMatchDenseLeastSquares) {
  std::mt19937 rng(3);
  const std::uint64_t n = 300;
  const std::vector<std::uint64_t> levels = {7, 11, 5};
  Data d;
  d.codes.assign(3, std::vector<std::uint32_t>(n));
  d.weights.emplace(n);
  std::vector<double> y(n);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < 3; ++f) d.codes[f][i] = static_cast<std::uint32_t>(rng() % levels[f]);
    (*d.weights)[i] = u(rng);
    y[i] = u(rng) * 10.0;
  }
  // Observation 0 takes each factor's last level, so the level counts are exactly 7, 11 and 5, 23
  // DOFs.
  for (std::size_t f = 0; f < 3; ++f) d.codes[f][0] = static_cast<std::uint32_t>(levels[f] - 1);
  auto design = WeightedDesign<FactorMajorStore>::create(factor_major(d));
  ASSERT_TRUE(design.has_value());
  const std::uint64_t m = design->n_dofs();
  std::vector<double> b(m);
  // b = D'W y, the right-hand side of the normal equations.
  design->rmatvec_wdt(y, b);
  ImplicitGramianOperator<FactorMajorStore> op(*design);
  // Two rounds (solve, then the correction for the remaining residual), as
  // the solver refines.
  std::vector<double> x(m, 0.0), res(b), ax(m);
  for (int round = 0; round < 2; ++round) {
    // Each round solves A d = res from zero with the identity as preconditioner, then adds d to x
    // and recomputes res = b - A x.
    auto sol = kelmora::solve::cg::cg_solve(op, kelmora::IdentityOperator(m), res, {.tol = 1e-9, .maxiter = 2000});
    ASSERT_TRUE(sol.has_value());
    for (std::uint64_t k = 0; k < m; ++k) x[k] += sol->x[k];
    op.apply(x, ax);
    for (std::uint64_t k = 0; k < m; ++k) res[k] = b[k] - ax[k];
  }
  // Each factor's indicator columns add up to the all-ones column, so x is not unique; only the
  // fit D x is compared.
  std::vector<double> fit(n, 0.0);
  design->gather_add(x, fit);

  // Scaling D and y by sqrt(w) turns the weighted problem into plain least squares; the complete
  // orthogonal decomposition solves it despite the rank deficiency.
  Eigen::MatrixXd dm = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  Eigen::VectorXd yw(static_cast<Eigen::Index>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    const double s = std::sqrt((*d.weights)[i]);
    std::uint64_t off = 0;
    for (std::size_t f = 0; f < 3; ++f) {
      dm(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(off + d.codes[f][i])) = s;
      off += levels[f];
    }
    yw(static_cast<Eigen::Index>(i)) = s * y[i];
  }
  const Eigen::VectorXd beta = dm.completeOrthogonalDecomposition().solve(yw);
  const Eigen::VectorXd fw = dm * beta;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Dividing by sqrt(w) takes the weighted fit back to D beta.
    EXPECT_NEAR(fit[i], fw(static_cast<Eigen::Index>(i)) / std::sqrt((*d.weights)[i]), 1e-8) << i;
  }
}

TEST(DesignErrors, OrderAndTexts) {
  using V = std::vector<std::uint32_t>;
  // "ok" for a success, else the error text.
  const auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  // Factor store: first bad factor (0-based) before the weights.
  EXPECT_EQ(msg(FactorMajorStore::create({V{1, 2, 3}, V{1, 2}, V{1}}, std::vector<double>{1.0}, 3)),
            "factor 1 has 2 observations, expected 3");
  // Weights are checked only after every factor passes.
  EXPECT_EQ(msg(FactorMajorStore::create({V{1, 2, 3}}, std::vector<double>{1.0, 2.0}, 3)),
            "weights has length 2, expected 3");
  // Zero observations pass the store, then the design refuses them.
  auto empty = FactorMajorStore::create({V{}, V{}}, std::nullopt, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(msg(WeightedDesign<FactorMajorStore>::create(std::move(*empty))), "no observations provided");
  // Array store: zero rows with 3 weights is a weights error.
  const std::vector<double> w3 = {1.0, 2.0, 3.0};
  // With 0 rows, 3 weights is already a length error in the store, before the design's empty
  // check.
  EXPECT_EQ(msg(ArrayStore::create(nullptr, 0, 2, 1, 0, std::span<const double>(w3))),
            "weights has length 3, expected 0");
  auto arr0 = ArrayStore::create(nullptr, 0, 2, 1, 0);
  ASSERT_TRUE(arr0.has_value());
  EXPECT_EQ(msg(WeightedDesign<ArrayStore>::create(std::move(*arr0))), "no observations provided");
  // Negative and NaN weights are accepted.
  EXPECT_TRUE(FactorMajorStore::create({V{0}}, std::vector<double>{std::nan("")}, 1).has_value());

  // DOF ids are u32: a design of more than 2^32 DOFs is refused.
  const std::uint32_t top = 4294967295u;
  auto one = WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create({V{top}}, std::nullopt, 1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->factors()[0].n_levels, 4294967296u);
  EXPECT_EQ(one->n_dofs(), 4294967296u);
  EXPECT_EQ(msg(WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create({V{top}, V{top}}, std::nullopt, 1))),
            "numeric overflow: n_dofs 8589934592 exceeds 4294967296");
  // One row of two factors, row step 2 and factor step 1: 2^32 levels plus 1 gives 4294967297.
  const std::uint32_t codes[2] = {top, 0};
  EXPECT_EQ(msg(WeightedDesign<ArrayStore>::create(*ArrayStore::create(codes, 1, 2, 2, 1))),
            "numeric overflow: n_dofs 4294967297 exceeds 4294967296");
}

TEST(DesignErrors, ZeroFactors) {
  // Four observations and no factors: no DOFs, gather_add changes nothing and rmatvec_wdt still
  // clears its whole output.
  auto design = WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create({}, std::nullopt, 4));
  ASSERT_TRUE(design.has_value());
  EXPECT_EQ(design->n_dofs(), 0u);
  std::vector<double> y = {1, 2, 3, 4};
  design->gather_add({}, y);
  EXPECT_EQ(y, (std::vector<double>{1, 2, 3, 4}));
  std::vector<double> out = {5, 6};
  design->rmatvec_wdt(y, out);
  EXPECT_EQ(out, (std::vector<double>{0, 0}));
}

// The owner of a borrowed array writes a code past the factor's level count
// after the design was laid out: every read path refuses it, never reading
// out of range, and the operator's scratch lock is poisoned afterwards.
TEST(DesignThreads, CodesChangedAfterLayoutAreInternalFailures) {
  for (const std::uint64_t n : {std::uint64_t(50), std::uint64_t(30000)}) {
    const Data d = make_data(n, true, 11);
    for (const Layout layout : {Layout::ColumnMajor, Layout::RowMajor}) {
      Backing back;
      auto design = WeightedDesign<ArrayStore>::create(array_store(d, layout, back));
      ASSERT_TRUE(design.has_value());
      // The same cell, observation n - 3 of factor 1, in each layout: index 2n - 3 column-major,
      // (n - 3) * 3 + 1 row-major.
      const std::uint64_t at = layout == Layout::ColumnMajor ? (n + n - 3) : ((n - 3) * 3 + 1);
      back.buf[at] = 99999;  // factor 1 has 99999 levels: codes 0..99998
      std::vector<double> x(design->n_dofs(), 1.0), y(n, 0.0), out(design->n_dofs());
      EXPECT_THROW(design->gather_add(x, y), platform::InternalFailure);
      EXPECT_THROW(design->rmatvec_wdt(y, out), platform::InternalFailure);
      // level(n - 3, 1) reads that same cell.
      EXPECT_THROW((void)design->level(n - 3, 1), platform::InternalFailure);
      ImplicitGramianOperator<ArrayStore> op(*design);
      EXPECT_THROW(op.apply(x, out), platform::InternalFailure);
      back.buf[at] = 0;  // even with the code mended the lock stays poisoned
      EXPECT_THROW(op.apply(x, out), platform::InternalFailure);
    }
  }
}

TEST(DesignErrors, ShortVectorsAreInternalFailures) {
  const Data d = make_data(100, false, 2);
  auto design = WeightedDesign<FactorMajorStore>::create(factor_major(d));
  ASSERT_TRUE(design.has_value());
  // x and out one short of n_dofs, and r one short of n, each throw an InternalFailure.
  std::vector<double> x(design->n_dofs() - 1), y(100), out(design->n_dofs() - 1);
  EXPECT_THROW(design->gather_add(x, y), platform::InternalFailure);
  EXPECT_THROW(design->rmatvec_wdt(y, out), platform::InternalFailure);
  std::vector<double> shortr(99);
  std::vector<double> full(design->n_dofs());
  EXPECT_THROW(design->rmatvec_wdt(shortr, full), platform::InternalFailure);
}

}  // namespace
