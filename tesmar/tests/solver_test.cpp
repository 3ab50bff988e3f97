/*
 * Runs tesmar::solver::Solver end to end on designs built from random factor codes. Construction
 * picks an implicit or explicit Gramian operator and an optional additive or multiplicative
 * preconditioner, or a diagonal inverse for one factor; solve and solve_batch return x, the
 * demeaned response and convergence data. Each Problem holds its codes both factor-major and
 * row-major, so FactorMajorStore and CodeArray inputs are both exercised. Results are checked
 * against a dense least-squares residual and a union-find numbering of the subdomains.
 */
#include "tesmar/solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelmora/solve/cg.hpp"
#include "platform/pool.hpp"
#include "tesmar/observation.hpp"

namespace {

using tesmar::observation::ArrayStore;
using tesmar::observation::FactorMajorStore;
using tesmar::solver::CodeArray;
using tesmar::solver::KrylovMethod;
using tesmar::solver::LocalSolverConfig;
using tesmar::solver::OperatorRepr;
using tesmar::solver::PreconditionerConfig;
using tesmar::solver::ReductionStrategy;
using tesmar::solver::SolverParams;
using ArraySolver = tesmar::solver::Solver<ArrayStore>;
using MajorSolver = tesmar::solver::Solver<FactorMajorStore>;
using MajorDesign = tesmar::domain::WeightedDesign<FactorMajorStore>;
using Codes = std::vector<std::vector<std::uint32_t>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both code layouts must describe the same observations; make_problem fills rows from codes.
struct Problem {
  Codes codes;  // factor-major
  std::vector<std::uint32_t> rows;  // the same codes row-major
  std::optional<std::vector<double>> weights;
  std::uint64_t n = 0;
  std::uint64_t nf() const { return codes.size(); }
  // The strides match rows: nf() between consecutive observations and 1 between the factors of one
  // observation.
  CodeArray array() const {
    return CodeArray{rows.data(), n, nf(), static_cast<std::int64_t>(nf()), 1};
  }
  std::optional<std::span<const double>> wspan() const {
    if (!weights) return std::nullopt;
    return std::span<const double>(*weights);
  }
};

Problem make_problem(Codes codes, std::optional<std::vector<double>> weights = std::nullopt) {
  Problem p;
  // The observation count comes from the first factor; every factor must have that many codes, and
  // an empty list gives n = 0.
  p.n = codes.empty() ? 0 : codes[0].size();
  p.codes = std::move(codes);
  p.weights = std::move(weights);
  p.rows.resize(p.n * p.nf());
  for (std::uint64_t i = 0; i < p.n; ++i)
    for (std::uint64_t f = 0; f < p.nf(); ++f) p.rows[i * p.nf() + f] = p.codes[f][i];
  return p;
}

MajorDesign major_design(const Problem& p) {
  // A store or design that create rejects fails the test through EXPECT_TRUE.
  auto s = FactorMajorStore::create(p.codes, p.weights, p.n);
  EXPECT_TRUE(s.has_value());
  auto d = MajorDesign::create(std::move(*s));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Three factors: 50, 21 (level 20 unused) and 6 levels; weights in [0.5, 2].
Problem three_factor_problem(std::uint64_t n, std::uint32_t seed) {
  // The first 50 and 20 observations cover every listed level of the first two factors, so n must
  // be at least 50.
  std::mt19937 rng(seed);
  Codes c(3, std::vector<std::uint32_t>(n));
  std::vector<double> w(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    c[0][i] = i < 50 ? i : rng() % 50;
    c[1][i] = i < 20 ? i : rng() % 20;
    c[2][i] = rng() % 6;
    w[i] = 0.5 + 1.5 * std::uniform_real_distribution<double>()(rng);
  }
  // Setting the last code to 21 leaves level 20 without observations, while keeping it inside the
  // level range.
  c[1][n - 1] = 21;  // level 20 stays inactive
  return make_problem(std::move(c), std::move(w));
}

std::vector<double> response(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<double> y(n);
  for (auto& v : y) v = nd(rng);
  return y;
}

// sqrt(w) (y - D x) of the weighted least-squares solution (unique).
Eigen::VectorXd reference_weighted_residual(const Problem& p, const std::vector<double>& y) {
  // Each factor gets max code + 1 columns, so an unused level is an all-zero column. The design is
  // rank deficient because each factor's columns sum to the same vector, but the minimum-norm
  // solution from the complete orthogonal decomposition still gives the unique residual.
  std::vector<std::uint64_t> offset;
  std::uint64_t n_dofs = 0;
  for (const auto& c : p.codes) {
    offset.push_back(n_dofs);
    n_dofs += *std::max_element(c.begin(), c.end()) + 1;
  }
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(p.n, n_dofs);
  Eigen::VectorXd b(p.n);
  for (std::uint64_t i = 0; i < p.n; ++i) {
    const double s = std::sqrt(p.weights ? (*p.weights)[i] : 1.0);
    for (std::uint64_t f = 0; f < p.nf(); ++f) a(i, offset[f] + p.codes[f][i]) = s;
    b(i) = s * y[i];
  }
  const Eigen::VectorXd x = a.completeOrthogonalDecomposition().solve(b);
  return b - a * x;
}

double weighted_demeaned_error(const Problem& p, const std::vector<double>& y, const std::vector<double>& demeaned) {
  const Eigen::VectorXd want = reference_weighted_residual(p, y);
  double err = 0.0;
  for (std::uint64_t i = 0; i < p.n; ++i) {
    const double s = std::sqrt(p.weights ? (*p.weights)[i] : 1.0);
    // demeaned is compared as y - D x: scaling it by sqrt(w) puts it on the weighted scale of the
    // reference.
    err = std::max(err, std::fabs(s * demeaned[i] - want(i)));
  }
  return err;
}

SolverParams params(KrylovMethod m, OperatorRepr op, double tol = 1e-10) {
  SolverParams s;
  s.method = m;
  s.operator_ = op;
  s.tol = tol;
  // Enough iterations for these problems, with up to two refinement passes after the first Krylov
  // call.
  s.maxiter = 1000;
  s.max_refinements = 2;
  return s;
}
const KrylovMethod kCG{KrylovMethod::CG{}};
const KrylovMethod kGMRES{KrylovMethod::GMRES{30}};

std::optional<PreconditionerConfig> additive() {
  return PreconditionerConfig{PreconditionerConfig::Additive{LocalSolverConfig{}, ReductionStrategy::Auto}};
}
std::optional<PreconditionerConfig> multiplicative() {
  return PreconditionerConfig{PreconditionerConfig::Multiplicative{LocalSolverConfig{}}};
}

// Reference numbering of the subdomains: pairs (i, j) in order; inside a
// pair its components by smallest first-factor level; each lists its
// first-factor DOFs ascending, then its second-factor DOFs ascending.
std::vector<std::vector<std::uint32_t>> reference_subdomains(const Problem& p) {
  std::vector<std::uint64_t> offset, levels;
  std::uint64_t total = 0;
  for (const auto& c : p.codes) {
    offset.push_back(total);
    levels.push_back(*std::max_element(c.begin(), c.end()) + 1);
    total += levels.back();
  }
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint64_t i = 0; i < p.nf(); ++i) {
    for (std::uint64_t j = i + 1; j < p.nf(); ++j) {
      const std::uint64_t na = levels[i];
      // Union-find over the levels of the pair: first-factor levels at 0..na-1 and second-factor
      // levels after them.
      std::vector<std::uint64_t> parent(na + levels[j]);
      std::iota(parent.begin(), parent.end(), 0);
      // Path halving: each step links v to its grandparent.
      auto find = [&](std::uint64_t v) {
        while (parent[v] != v) v = parent[v] = parent[parent[v]];
        return v;
      };
      // Levels that never occur stay unused and join no subdomain.
      std::vector<bool> used(parent.size(), false);
      for (std::uint64_t o = 0; o < p.n; ++o) {
        const std::uint64_t a = p.codes[i][o], b = na + p.codes[j][o];
        used[a] = used[b] = true;
        parent[find(a)] = find(b);
      }
      std::map<std::uint64_t, std::vector<std::uint32_t>> by_root;  // root -> first a-level seen
      std::vector<std::uint64_t> order;
      // Scanning v in ascending order numbers components by their smallest vertex. Every used
      // second-factor level is joined to some first-factor level, so that vertex is the smallest
      // first-factor level. Within a component, first-factor DOFs come before second-factor ones.
      for (std::uint64_t v = 0; v < parent.size(); ++v) {
        if (!used[v]) continue;
        const std::uint64_t r = find(v);
        if (!by_root.count(r)) order.push_back(r);
        // Local level numbers become global DOFs through each factor's offset.
        by_root[r].push_back(static_cast<std::uint32_t>(v < na ? offset[i] + v : offset[j] + (v - na)));
      }
      for (auto r : order) out.push_back(by_root[r]);
    }
  }
  return out;
}

// ---- the six paths -------------------------------------------------------------

TEST(SolverThreads, SixPaths) {
  const Problem p = three_factor_problem(400, 3);
  const auto y = response(p.n, 5);
  const auto subdomains = reference_subdomains(p);
  struct Path {
    OperatorRepr op;
    std::optional<PreconditionerConfig> pre;
    bool holds_gramian;
  };
  // Only the implicit operator without a preconditioner, or with the additive one, runs without a
  // stored Gramian; the multiplicative preconditioner comes with one even on the implicit path.
  const Path paths[] = {
      {OperatorRepr::Implicit, std::nullopt, false}, {OperatorRepr::Explicit, std::nullopt, true},
      {OperatorRepr::Implicit, additive(), false},   {OperatorRepr::Implicit, multiplicative(), true},
      {OperatorRepr::Explicit, additive(), true},    {OperatorRepr::Explicit, multiplicative(), true},
  };
  for (std::size_t k = 0; k < std::size(paths); ++k) {
    SCOPED_TRACE("path " + std::to_string(k));
    const Path& r = paths[k];
    for (const auto& m : {kCG, kGMRES}) {
      // CG is not run with the multiplicative preconditioner; GMRES covers those paths.
      if (m.is_cg() && r.pre && !r.pre->is_additive()) continue;
      auto s = ArraySolver::create(p.array(), p.wspan(), params(m, r.op), r.pre);
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_EQ(s->gramian().has_value(), r.holds_gramian);
      ASSERT_EQ(s->preconditioner().has_value(), r.pre.has_value());
      // A three-factor design never uses the diagonal inverse.
      EXPECT_FALSE(s->diagonal_inverse().has_value());
      if (r.pre) {
        EXPECT_EQ(s->preconditioner()->is_additive(), r.pre->is_additive());
        const auto entries = s->preconditioner()->entries();
        ASSERT_EQ(entries.size(), subdomains.size());
        for (std::size_t e = 0; e < entries.size(); ++e) {
          const auto idx = entries[e].core().indices();
          // Subdomain order and DOF lists must match reference_subdomains exactly.
          EXPECT_EQ(std::vector<std::uint32_t>(idx.begin(), idx.end()), subdomains[e]) << "subdomain " << e;
        }
      }
      auto res = s->solve(y);
      ASSERT_TRUE(res.has_value()) << res.error().to_string();
      EXPECT_TRUE(res->converged);
      EXPECT_LT(res->residual, 1e-9);
      EXPECT_LT(weighted_demeaned_error(p, y, res->demeaned), 1e-8);
      EXPECT_EQ(res->x.size(), s->n_dofs());
      // The total time must cover at least setup plus solve.
      EXPECT_GE(res->time_total, res->time_setup + res->time_solve);
    }
  }
}

TEST(SolverThreads, HeldGramianIsUsedWhateverTheOperator) {
  const Problem p = three_factor_problem(300, 8);
  const auto y = response(p.n, 2);
  // Both solvers build the multiplicative preconditioner and differ only in the operator setting;
  // the implicit one still holds the Gramian.
  auto implicit_mul = MajorSolver::create(major_design(p), params(kGMRES, OperatorRepr::Implicit), multiplicative());
  auto explicit_mul = MajorSolver::create(major_design(p), params(kGMRES, OperatorRepr::Explicit), multiplicative());
  ASSERT_TRUE(implicit_mul && explicit_mul);
  ASSERT_TRUE(implicit_mul->gramian().has_value());
  auto a = implicit_mul->solve(y);
  auto b = explicit_mul->solve(y);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->x.size(), b->x.size());
  // The sweep and the matrix product are schedule-independent, so the two
  // agree bitwise at any thread count; matrix-free solves would not.
  for (std::size_t j = 0; j < a->x.size(); ++j)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a->x[j]), std::bit_cast<std::uint64_t>(b->x[j])) << j;
  EXPECT_EQ(a->iterations, b->iterations);
}

TEST(Solver, ReusedPreconditioner) {
  const Problem p = three_factor_problem(300, 4);
  const auto y = response(p.n, 7);
  for (const auto& cfg : {additive(), multiplicative()}) {
    auto s = MajorSolver::create(major_design(p), params(kGMRES, OperatorRepr::Implicit), cfg);
    ASSERT_TRUE(s.has_value());
    for (auto op : {OperatorRepr::Implicit, OperatorRepr::Explicit}) {
      // The clone from s is reused on a fresh design, so the preconditioner is not built again;
      // the Gramian is then held only when the explicit operator is requested.
      auto t = MajorSolver::with_preconditioner(major_design(p), params(kGMRES, op), s->preconditioner()->clone());
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->gramian().has_value(), op == OperatorRepr::Explicit);
      auto r = t->solve(y);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->converged);
      EXPECT_LT(weighted_demeaned_error(p, y, r->demeaned), 1e-8);
    }
  }
}

// ---- construction errors ---------------------------------------------------------

TEST(Solver, ConstructionErrors) {
  const std::vector<double> w3{1, 2, 3};
  const SolverParams ps = params(kCG, OperatorRepr::Implicit);
  // Zero observations with three weights: the weight length is reported ahead of the empty input.
  auto a = ArraySolver::create(CodeArray{nullptr, 0, 2, 2, 1}, std::span<const double>(w3), ps, additive());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "weights has length 3, expected 0");
  // The same empty array without weights reports the missing observations.
  auto b = ArraySolver::create(CodeArray{nullptr, 0, 2, 2, 1}, std::nullopt, ps, additive());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "no observations provided");

  // A level whose observations all weigh 0 has no stored cross-table entry,
  // so it forms a one-level subdomain of its own whose eliminated diagonal
  // is 0: reported by the preconditioner build, on either path.
  Problem p = three_factor_problem(200, 9);
  // Every observation of first-factor level 3 gets weight 0.
  for (std::uint64_t i = 0; i < p.n; ++i)
    if (p.codes[0][i] == 3) (*p.weights)[i] = 0.0;
  for (auto op : {OperatorRepr::Implicit, OperatorRepr::Explicit}) {
    auto s = ArraySolver::create(p.array(), p.wspan(), params(kCG, op), additive());
    ASSERT_FALSE(s.has_value());
    // Index 0 is the position inside that one-level subdomain.
    EXPECT_EQ(s.error().to_string(), "zero diagonal in q (elim) block at index 0");
  }
  // Without a preconditioner that design solves.
  auto s = ArraySolver::create(p.array(), p.wspan(), params(kCG, OperatorRepr::Explicit), std::nullopt);
  ASSERT_TRUE(s.has_value());
  auto r = s->solve(response(p.n, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
}

// ---- the solve driver ---------------------------------------------------------------

TEST(Solver, DriverCases) {
  const Problem p = three_factor_problem(300, 6);
  const auto y = response(p.n, 3);
  auto make = [&](SolverParams ps) {
    auto s = MajorSolver::create(major_design(p), ps, additive());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  };
  {
    const auto s = make(params(kCG, OperatorRepr::Implicit));
    // A zero response returns all-zero results, with no iterations and converged set.
    auto r = s.solve(std::vector<double>(p.n, 0.0));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->x, std::vector<double>(s.n_dofs(), 0.0));
    EXPECT_EQ(r->demeaned, std::vector<double>(p.n, 0.0));
    EXPECT_EQ(r->residual, 0.0);
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_TRUE(r->converged);
    // Wrong length.
    auto e = s.solve(std::vector<double>(p.n - 1, 0.0));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), "y has length " + std::to_string(p.n - 1) + ", expected " + std::to_string(p.n));
  }
  {
    // No refinement: the first call alone.
    SolverParams ps = params(kCG, OperatorRepr::Implicit, 1e-6);
    ps.max_refinements = 0;
    const auto s = make(ps);
    auto r = s.solve(y);
    // The first Krylov call as the solver makes it: CG on the matrix-free
    // Gramian with the built preconditioner.
    const tesmar::domain::ImplicitGramianOperator<tesmar::observation::FactorMajorStore> op(s.design());
    auto k = kelmora::solve::cg::cg_solve(op, *s.preconditioner(),
                                          [&] {
                                            std::vector<double> b(s.n_dofs());
                                            s.design().rmatvec_wdt(y, b);
                                            return b;
                                          }(),
                                          {.tol = 1e-6, .maxiter = s.maxiter()});
    ASSERT_TRUE(r && k);
    EXPECT_EQ(r->iterations, k->iterations);
    EXPECT_EQ(r->x, k->x);
  }
  {
    // maxiter 1: every call runs one iteration, and they add up.
    SolverParams ps = params(kCG, OperatorRepr::Implicit, 1e-14);
    ps.maxiter = 1;
    ps.max_refinements = 3;
    const auto s = make(ps);
    auto r = s.solve(y);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->iterations, 4u);
    EXPECT_FALSE(r->converged);
  }
  {
    // tol NaN: no call can meet it, corrections run with tolerance 1.0 and
    // claim convergence; the true residual never meets NaN.
    for (const auto& m : {kCG, kGMRES}) {
      const auto s = make(params(m, OperatorRepr::Implicit, kNaN));
      auto r = s.solve(y);
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->converged);
    }
  }
  {
    const auto s = make(params(kCG, OperatorRepr::Implicit));
    // A NaN or an infinite response entry gives a NaN residual and no convergence, for both
    // values.
    for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
      auto yy = y;
      yy[5] = bad;
      auto r = s.solve(yy);
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->converged);
      EXPECT_TRUE(std::isnan(r->residual));
    }
  }
}

// ---- scale ---------------------------------------------------------------------------

// y or the weights times s: demeaned times s (y) or unchanged (weights), with
// the same convergence and iterations, far outside the range where an
// absolute threshold would decide.
TEST(Solver, ScaleOfYAndWeightsIsIrrelevant) {
  const Problem p = three_factor_problem(300, 14);
  const auto y = response(p.n, 15);
  struct Config {
    KrylovMethod method;
    std::optional<PreconditionerConfig> pre;
  };
  const Config configs[] = {{kCG, additive()}, {kCG, std::nullopt}, {kGMRES, multiplicative()}, {kGMRES, std::nullopt}};
  for (const Config& c : configs) {
    SCOPED_TRACE(std::string(c.method.is_cg() ? "CG " : "GMRES ") + (c.pre ? "preconditioned" : "plain"));
    auto solve = [&](double sy, double sw) {
      // Weights and y are scaled on copies, and each scale builds a new explicit-operator solver.
      std::vector<double> w(*p.weights);
      for (double& v : w) v *= sw;
      auto s = ArraySolver::create(p.array(), std::span<const double>(w), params(c.method, OperatorRepr::Explicit),
                                   c.pre);
      EXPECT_TRUE(s.has_value());
      std::vector<double> yy(y);
      for (double& v : yy) v *= sy;
      auto r = s->solve(yy);
      EXPECT_TRUE(r.has_value());
      return std::move(*r);
    };
    const auto base = solve(1.0, 1.0);
    ASSERT_TRUE(base.converged);
    // Scales from 1e-300 to 1e300, applied to y or to the weights.
    for (double sc : {1e-300, 1e-30, 1e-12, 1e13, 1e30, 1e155, 1e300}) {
      for (bool on_y : {true, false}) {
        // Weights of 1e300 overflow D'W D; 1e155 squares overflow in y.
        if (!on_y && sc > 1e100) continue;
        SCOPED_TRACE(std::to_string(sc) + (on_y ? " on y" : " on the weights"));
        const auto r = on_y ? solve(sc, 1.0) : solve(1.0, sc);
        EXPECT_TRUE(r.converged);
        // The reported residual is compared absolutely with the unscaled one, so it must not
        // depend on the scale.
        EXPECT_NEAR(r.residual, base.residual, 1e-9);
        // The iteration count may differ from the base by at most 2 either way.
        EXPECT_LE(r.iterations, base.iterations + 2);
        EXPECT_GE(r.iterations + 2, base.iterations);
        const double f = on_y ? sc : 1.0;
        // Demeaned values scale with y and do not change when the weights are scaled, so they are
        // divided by sc only when y was scaled.
        for (std::uint64_t i = 0; i < p.n; ++i) ASSERT_NEAR(r.demeaned[i] / f, base.demeaned[i], 1e-9) << i;
      }
    }
  }
}

// Infinite or NaN entries in y or the weights, or weights so large that
// D'W D overflows: never converged with a residual that is not finite.
TEST(Solver, NonFiniteDataIsNeverConverged) {
  const Problem p = three_factor_problem(200, 16);
  const auto y = response(p.n, 17);
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& m : {kCG, kGMRES}) {
    for (const auto& pre : {additive(), std::optional<PreconditionerConfig>{}}) {
      for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(std::to_string(k) + (m.is_cg() ? " CG" : " GMRES") + (pre ? " preconditioned" : ""));
        std::vector<double> yy(y);
        std::vector<double> w(*p.weights);
        // Cases 0 to 3 put inf or NaN at observation 7 of y or of the weights; case 4 multiplies
        // every weight by 1e300.
        if (k == 0) yy[7] = inf;
        if (k == 1) yy[7] = kNaN;
        if (k == 2) w[7] = inf;
        if (k == 3) w[7] = kNaN;
        if (k == 4) {
          for (double& v : w) v *= 1e300;
        }
        auto s = ArraySolver::create(p.array(), std::span<const double>(w), params(m, OperatorRepr::Implicit), pre);
        // Only a NaN weight may stop construction, and then with a zero-diagonal message; rfind at
        // position 0 tests the prefix.
        if (!s) {
          // A NaN weighted level count is refused by the preconditioner build.
          EXPECT_EQ(k, 3);
          EXPECT_EQ(s.error().to_string().rfind("zero diagonal in ", 0), 0u) << s.error().to_string();
          continue;
        }
        auto r = s->solve(yy);
        ASSERT_TRUE(r.has_value());
        // A non-finite residual must never count as converged; case 4 may converge only with a
        // finite residual, while cases 0 to 3 must never converge.
        if (!std::isfinite(r->residual)) {
          EXPECT_FALSE(r->converged);
        }
        if (k < 4) {
          EXPECT_FALSE(r->converged);
        }
      }
    }
  }
}

// ---- one factor ----------------------------------------------------------------------

TEST(Solver, OneFactorIsServedByTheDiagonalInverse) {
  std::mt19937 rng(12);
  Codes c(1, std::vector<std::uint32_t>(500));
  std::vector<double> w(500);
  for (std::uint64_t i = 0; i < 500; ++i) {
    c[0][i] = rng() % 40;
    // Level 7 is moved to 8, so it has no observations; weights are multiples of 0.25 from 0.25 to
    // 2.0.
    if (c[0][i] == 7) c[0][i] = 8;  // level 7 unused
    w[i] = 0.25 + (rng() % 8) * 0.25;
  }
  const Problem p = make_problem(c, w);
  const auto y = response(p.n, 4);
  // Per-level sums of weights and of weighted responses, sized past the highest code, 39.
  std::vector<double> sw(41, 0.0), swy(41, 0.0);
  for (std::uint64_t i = 0; i < p.n; ++i) {
    sw[c[0][i]] += w[i];
    swy[c[0][i]] += w[i] * y[i];
  }
  for (auto op : {OperatorRepr::Implicit, OperatorRepr::Explicit}) {
    for (const auto& cfg : {std::optional<PreconditionerConfig>{}, additive(), multiplicative()}) {
      for (const auto& m : {kCG, kGMRES}) {
        auto s = ArraySolver::create(p.array(), p.wspan(), params(m, op), cfg);
        ASSERT_TRUE(s.has_value());
        // With one factor, no preconditioner is built under any config; the diagonal inverse
        // serves every operator and method.
        EXPECT_FALSE(s->preconditioner().has_value());
        EXPECT_TRUE(s->diagonal_inverse().has_value());
        auto r = s->solve(y);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->converged);
        // At most one iteration.
        EXPECT_LE(r->iterations, 1u);
        // The solution is the weighted level mean: y minus sum(w y) / sum(w) over the
        // observation's level.
        for (std::uint64_t i = 0; i < p.n; ++i)
          ASSERT_NEAR(r->demeaned[i], y[i] - swy[c[0][i]] / sw[c[0][i]], 1e-12) << i;
      }
    }
  }
}

// ---- batches ------------------------------------------------------------------------------

TEST(SolverThreads, BatchMatchesColumnSolves) {
  const Problem p = three_factor_problem(300, 10);
  auto s = MajorSolver::create(major_design(p), params(kCG, OperatorRepr::Explicit), additive());
  ASSERT_TRUE(s.has_value());
  std::vector<std::vector<double>> cols;
  for (std::uint32_t k = 0; k < 5; ++k) cols.push_back(response(p.n, 20 + k));
  std::vector<std::span<const double>> views(cols.begin(), cols.end());
  auto b = s->solve_batch(views);
  ASSERT_TRUE(b.has_value());
  // Batch outputs are concatenated column by column: column k's demeaned values start at k * n.
  ASSERT_EQ(b->x.size(), 5 * s->n_dofs());
  ASSERT_EQ(b->demeaned.size(), 5 * p.n);
  ASSERT_EQ(b->converged.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    auto r = s->solve(cols[k]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(b->iterations[k], r->iterations);
    EXPECT_EQ(b->converged[k], r->converged);
    // Each batch column must match a single solve of the same column.
    for (std::uint64_t i = 0; i < p.n; ++i) ASSERT_NEAR(b->demeaned[k * p.n + i], r->demeaned[i], 1e-12);
  }

  // An empty batch returns empty outputs and a non-negative time.
  auto empty = s->solve_batch({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->x.empty() && empty->demeaned.empty() && empty->converged.empty());
  EXPECT_GE(empty->time_total, 0.0);

  // Columns 1 and 3 too short: column 1's error.
  std::vector<double> short1(p.n - 1, 0.0), short3(p.n - 3, 0.0);
  // Two columns are too short; the error names column 1, the first of them.
  views[1] = short1;
  views[3] = short3;
  auto bad = s->solve_batch(views);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "y has length " + std::to_string(p.n - 1) + ", expected " + std::to_string(p.n));
}

// Columns of one multiplicative Solver as pool tasks, and two callers at
// once: the sweep holds its locks while its local solves fork nested loops
// (a block above 10000 levels), which must not deadlock.
TEST(SolverThreads, MultiplicativeBatchAndConcurrentCallersFinish) {
  std::mt19937 rng(30);
  const std::uint64_t n = 30000;
  Codes c(2, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    // 12000 first-factor levels, each seen 2 or 3 times across the 30000 observations, against 30
    // second-factor levels.
    c[0][i] = i % 12000;
    c[1][i] = rng() % 30;
  }
  const Problem p = make_problem(c);
  auto s = MajorSolver::create(major_design(p), params(kGMRES, OperatorRepr::Implicit, 1e-8), multiplicative());
  ASSERT_TRUE(s.has_value());
  // Confirms that subdomain 0 has nested parallel work, so the locking case is actually reached.
  ASSERT_GT(s->preconditioner()->subdomain_inner_parallel_work()[0], 0u);
  std::vector<std::vector<double>> cols;
  for (std::uint32_t k = 0; k < 8; ++k) cols.push_back(response(n, 40 + k));
  std::vector<tesmar::orchestrate::SolveResult> seq;
  // Sequential solves are the reference for the batch and for the threaded calls; demeaned values
  // are compared at every 97th observation.
  for (const auto& col : cols) seq.push_back(*s->solve(col));

  const std::vector<std::span<const double>> views(cols.begin(), cols.end());
  auto b = s->solve_batch(views);
  ASSERT_TRUE(b.has_value());
  for (std::size_t k = 0; k < cols.size(); ++k) {
    EXPECT_EQ(b->iterations[k], seq[k].iterations);
    for (std::uint64_t i = 0; i < n; i += 97) ASSERT_NEAR(b->demeaned[k * n + i], seq[k].demeaned[i], 1e-10);
  }

  std::vector<tesmar::orchestrate::SolveResult> got(2);
  // Two threads call solve on the same Solver at once, and each must match its sequential result.
  std::thread t0([&] { got[0] = *s->solve(cols[0]); });
  std::thread t1([&] { got[1] = *s->solve(cols[1]); });
  t0.join();
  t1.join();
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(got[k].iterations, seq[k].iterations);
    for (std::uint64_t i = 0; i < n; i += 97) ASSERT_NEAR(got[k].demeaned[i], seq[k].demeaned[i], 1e-10);
  }
}

}  // namespace
