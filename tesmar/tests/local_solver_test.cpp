/*
 * Tests a block-elimination local solver for the two-factor subdomain matrix [[Da, C], [C', Db]]
 * built from a cross table of weighted cells. Helpers make random, tree-shaped or hand-written
 * tables, build the solver through schwarz::build_reduced_schur_factor and
 * BlockElimSolver::create, and compare solve_local with the minimum-norm solution from a dense SVD
 * pseudo-inverse. Other tests cover the choice between dense and approximate reduced factors,
 * error texts, length checks, invariance under power-of-two weight scaling, GMRES preconditioning,
 * and bitwise determinism across thread counts. That last test re-runs this test binary as a child
 * process. Solves take rhs and sol buffers of scratch_size entries, and only the first n_local
 * entries are results.
 */
#include "tesmar/operator/local_solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kelmora/lib.hpp"
#include "kelmora/solve/gmres.hpp"
#include "platform/failure.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/operator/schwarz.hpp"
#include "cross_fixture.hpp"

namespace {

using tesmar::operator_::csr_block::CsrBlock;
using tesmar::operator_::gramian::cross_tab::CrossTab;
using tesmar::operator_::local_solver::AnchoredDenseCholesky;
using tesmar::operator_::local_solver::BlockElimSolver;
using tesmar::operator_::local_solver::ReducedFactor;
using tesmar::solver::ApproxSchurSettings;
using tesmar::solver::LocalSolverConfig;
namespace schwarz = tesmar::operator_::schwarz;

// Quiet NaN, used both to poison scratch tails and as a bad diagonal entry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using cross_fixture::Cell;
using cross_fixture::make_cross;

// Random connected table: every level meets its partner level of the other
// factor (a % n_b, b % n_a), plus random cells.
std::vector<Cell> random_cells(std::uint64_t n_a, std::uint64_t n_b, double density, std::uint32_t seed) {
  // A fixed seed gives the same table on each run, so every test built on it is reproducible.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Cell> cells;
  for (std::uint32_t a = 0; a < n_a; ++a) {
    // Partner cell of a-level a, weight in [0.5, 1.5).
    cells.push_back({a, static_cast<std::uint32_t>(a % n_b), 0.5 + u(gen)});
    for (std::uint32_t b = 0; b < n_b; ++b) {
      // Extra cells, each kept with probability `density`, weight in [0.25, 2.25).
      if (u(gen) < density) cells.push_back({a, b, 0.25 + 2.0 * u(gen)});
    }
  }
  // Partner cell of each b-level, so no b-level is left without a cell.
  for (std::uint32_t b = 0; b < n_b; ++b) cells.push_back({static_cast<std::uint32_t>(b % n_a), b, 0.5 + u(gen)});
  // Chain the partner pairs together so the table is connected.
  for (std::uint32_t a = 0; a + 1 < n_a; ++a) cells.push_back({a + 1, static_cast<std::uint32_t>(a % n_b), 0.5});
  return cells;
}

// A tree-shaped table: the eliminated factor has `n_elim` levels, the kept one
// `n_kept`; level i < n_kept - 1 of the eliminated factor joins kept levels i
// and i + 1, the rest join one kept level each. The complement is a path.
std::vector<Cell> tree_cells(std::uint64_t n_elim, std::uint64_t n_kept, bool elim_is_first, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::vector<Cell> cells;
  // Writes the (eliminated, kept) pair in (a, b) order, so the same shape serves either factor as
  // the eliminated one.
  auto add = [&](std::uint32_t e, std::uint32_t k) {
    cells.push_back(elim_is_first ? Cell{e, k, u(gen)} : Cell{k, e, u(gen)});
  };
  for (std::uint32_t e = 0; e < n_elim; ++e) {
    // Example with n_elim = 8 and n_kept = 5: levels 0..3 join kept (e, e + 1); levels 4..7 join
    // (e * 7) % 5 = 3, 0, 2, 4. No eliminated level has more than two kept neighbours.
    if (e + 1 < n_kept) {
      add(e, e);
      add(e, e + 1);
    } else {
      add(e, static_cast<std::uint32_t>((e * 7) % n_kept));
    }
  }
  return cells;
}

// Keeps the shared table alive next to the solver that was created with the same pointer.
struct Built {
  std::shared_ptr<const CrossTab> cross;
  BlockElimSolver solver;
};

// Takes the table by value and moves it into a shared pointer once the reduced factor has been
// built from it.
Built build(CrossTab cross, const LocalSolverConfig& config) {
  auto parts = schwarz::build_reduced_schur_factor(cross, config);
  if (!parts) {
    // A failed build leaves nothing to test, so the failure is recorded and the process stops.
    ADD_FAILURE() << parts.error().to_string();
    std::abort();
  }
  // Read before the move below empties `cross`.
  const std::uint64_t n_local = cross.n_a() + cross.n_b();
  auto shared = std::make_shared<const CrossTab>(std::move(cross));
  // Reduced size H is taken from the factor itself. It can be one more than the kept block when a
  // ground vertex is added.
  const std::uint64_t h = parts->reduced.size();
  BlockElimSolver s = BlockElimSolver::create(shared, std::move(parts->inv_diag), std::move(parts->reduced),
                                              parts->eliminate_first, n_local, h);
  return Built{shared, std::move(s)};
}

// Solves with fresh buffers of scratch_size entries, the tails filled with `fill`.
std::vector<double> solve(const BlockElimSolver& s, const std::vector<double>& b, bool parallel = false,
                          double fill = 0.0) {
  // The buffers are longer than n_local. `fill` lets a test poison the tail entries that the solve
  // may use as scratch.
  std::vector<double> rhs(s.scratch_size(), fill), sol(s.scratch_size(), fill);
  std::copy(b.begin(), b.end(), rhs.begin());
  auto r = s.solve_local(rhs, sol, parallel);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // Only the first n_local entries are the solution.
  sol.resize(s.n_local());
  return sol;
}

// Dense copy of [[Da, C], [C', Db]]. The a-levels take indices 0..n_a-1 and the b-levels follow.
Eigen::MatrixXd dense_matrix(const CrossTab& t) {
  const auto n_a = static_cast<Eigen::Index>(t.n_a());
  const auto n = n_a + static_cast<Eigen::Index>(t.n_b());
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n_a; ++i) m(i, i) = t.diag_a()[i];
  for (std::uint64_t j = 0; j < t.n_b(); ++j) m(n_a + j, n_a + j) = t.diag_b()[j];
  for (std::uint64_t i = 0; i < t.n_a(); ++i) {
    // CSR walk of row i of the ab block; indices are b-levels, offset by n_a into the dense
    // column.
    for (std::uint32_t p = t.ab().indptr()[i]; p < t.ab().indptr()[i + 1]; ++p) {
      const auto j = n_a + t.ab().indices()[p];
      // Mirrors each entry so the matrix is symmetric.
      m(i, j) = m(j, i) = t.ab().values()[p];
    }
  }
  return m;
}

// Minimum-norm least-squares reference. The matrix is singular, and the SVD threshold, relative to
// the largest singular value, drops the near-zero direction instead of inverting it.
Eigen::VectorXd pinv_solve(const Eigen::MatrixXd& m, const Eigen::VectorXd& b) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  svd.setThreshold(1e-10);
  return svd.solve(b);
}

// Random right-hand side plus a multiple of the null-space vector (+1 on the
// first factor, -1 on the second).
std::vector<double> random_rhs(std::uint64_t n_a, std::uint64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g;
  std::vector<double> b(n);
  for (auto& v : b) v = g(gen);
  // Adding 3 times the (+1, -1) vector makes the system inconsistent. The pseudo-inverse ignores
  // that component, so a solver only matches it if it also projects the component out.
  for (std::uint64_t i = 0; i < n; ++i) b[i] += i < n_a ? 3.0 : -3.0;
  return b;
}

// Relative 2-norm error of `got` against the reference.
double rel_error(const std::vector<double>& got, const Eigen::VectorXd& want) {
  const Eigen::VectorXd g = Eigen::Map<const Eigen::VectorXd>(got.data(), static_cast<Eigen::Index>(got.size()));
  return (g - want).norm() / want.norm();
}

// Checks one built solver against the SVD reference to within 1e-10.
void expect_min_norm(const Built& b, std::uint32_t seed, const std::string& label) {
  const std::uint64_t n = b.solver.n_local();
  const std::vector<double> rhs = random_rhs(b.cross->n_a(), n, seed);
  const Eigen::VectorXd want =
      pinv_solve(dense_matrix(*b.cross), Eigen::Map<const Eigen::VectorXd>(rhs.data(), static_cast<Eigen::Index>(n)));
  EXPECT_LE(rel_error(solve(b.solver, rhs), want), 1e-10) << label;
}

// The seed is fixed at 5 so sampled factors repeat. A dense_threshold at least the kept size
// selects the dense factor, and 0 selects the approximate one.
LocalSolverConfig config(std::uint64_t dense_threshold, std::optional<ApproxSchurSettings> approx = std::nullopt,
                         std::optional<std::uint32_t> split_merge = std::nullopt) {
  LocalSolverConfig c;
  c.approx_schur = approx;
  c.split_merge = split_merge;
  c.seed = 5;
  c.dense_threshold = dense_threshold;
  return c;
}

// With one cell the matrix is w [[1, 1], [1, 1]], whose range is spanned by (1, 1). Projecting b =
// (1, 4) gives 5/2 per entry, and dividing by the eigenvalue 2w gives 5 / (4w) = 0.5 in both
// entries for w = 2.5.
TEST(BlockElimSolver, OneLevelEachIsTheMinimumNormSolution) {
  const double w = 2.5;
  // Threshold 24 takes the dense path and 0 the approximate path; both must agree.
  for (const auto& cfg : {config(24), config(0)}) {
    Built b = build(make_cross(1, 1, {{0, 0, w}}), cfg);
    const std::vector<double> x = solve(b.solver, {1.0, 4.0});
    EXPECT_NEAR(x[0], 5.0 / (4 * w), 1e-15);
    EXPECT_NEAR(x[1], 5.0 / (4 * w), 1e-15);
  }
}

TEST(BlockElimSolver, DensePathGivesTheMinimumNormSolution) {
  struct Shape {
    std::uint64_t n_a, n_b;
  };
  // Kept sizes are 5, 5, 6 and 24. All are at most the threshold 24, so every shape is dense,
  // including 30x24.
  for (const Shape s : {Shape{8, 5}, Shape{5, 8}, Shape{6, 6}, Shape{30, 24}}) {
    Built b = build(make_cross(s.n_a, s.n_b, random_cells(s.n_a, s.n_b, 0.4, 17)), config(24));
    ASSERT_TRUE(b.solver.reduced().is_dense());
    // The first factor is eliminated when it is at least as large, so the 6x6 tie eliminates a.
    EXPECT_EQ(b.solver.eliminate_first(), s.n_a >= s.n_b);
    expect_min_norm(b, 3, std::to_string(s.n_a) + "x" + std::to_string(s.n_b));
  }
}

TEST(BlockElimSolver, ApproximatePathIsExactOnTreeShapedSubdomains) {
  // Every eliminated level has at most two kept neighbours along a path, so
  // both complements are the exact path Laplacian and both factorisation
  // variants eliminate leaves only: the approximate solve is exact.
  struct Shape {
    std::uint64_t n_a, n_b;
  };
  const std::vector<std::pair<std::string, LocalSolverConfig>> configs = {
      {"exact", config(0)},
      {"exact split-merge 2", config(0, std::nullopt, 2)},
      {"sampled 1", config(0, ApproxSchurSettings{3, 1})},
      {"sampled 3 split-merge 2", config(0, ApproxSchurSettings{3, 3}, 2)},
  };
  // Each shape also covers the tie case through `first`.
  for (const Shape s : {Shape{8, 5}, Shape{5, 8}, Shape{6, 6}}) {
    const bool first = s.n_a >= s.n_b;
    for (const auto& [name, cfg] : configs) {
      // The larger factor (the first one on ties) is the tree's eliminated side, matching the
      // solver's choice of which block to eliminate.
      Built b = build(make_cross(s.n_a, s.n_b, tree_cells(std::max(s.n_a, s.n_b), std::min(s.n_a, s.n_b), first, 4)),
                      cfg);
      // Threshold 0 forces the approximate factor on every config.
      ASSERT_FALSE(b.solver.reduced().is_dense());
      // No diagonal excess here, so no ground vertex: H equals the kept size.
      EXPECT_EQ(b.solver.reduced_size(), std::min(s.n_a, s.n_b)) << name;
      expect_min_norm(b, 8, name + " " + std::to_string(s.n_a) + "x" + std::to_string(s.n_b));
    }
  }
}

TEST(BlockElimSolver, DisconnectedTableSolvedPerComponent) {
  // Three components with interleaved level numbers: a-levels {0, 3, 5} with
  // b-levels {1, 4}; a-levels {1} with b-levels {0}; a-levels {2, 4} with
  // b-levels {2, 3, 5, 6}.
  const std::uint64_t n_a = 6, n_b = 7;
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::vector<Cell> cells = {{0, 1, u(gen)}, {0, 4, u(gen)}, {3, 4, u(gen)}, {5, 1, u(gen)}, {5, 4, u(gen)},
                             {1, 0, u(gen)}, {2, 2, u(gen)}, {2, 3, u(gen)}, {2, 5, u(gen)}, {4, 5, u(gen)},
                             {4, 6, u(gen)}, {4, 2, u(gen)}};
  const CrossTab whole = make_cross(n_a, n_b, cells);
  const Eigen::MatrixXd m = dense_matrix(whole);
  // Identity map from local to global indices for the whole table.
  std::vector<std::uint32_t> dofs(n_a + n_b);
  for (std::uint32_t i = 0; i < dofs.size(); ++i) dofs[i] = i;

  for (const auto& cfg : {config(24), config(0)}) {
    auto couples = tesmar::domain::factor_pairs::split_into_subdomains(whole, dofs, n_a, 0, 1);
    // The three groups of levels described above.
    ASSERT_EQ(couples.size(), 3u);
    const std::vector<double> rhs = random_rhs(n_a, n_a + n_b, 6);
    std::vector<double> x(n_a + n_b, 0.0);
    // Each component is built and solved on its own, on the entries of its own indices.
    for (auto& [sub, table] : couples) {
      Built b = build(std::move(table), cfg);
      // Global indices of this component's levels, in the solver's local order.
      const auto idx = sub.core.indices();
      ASSERT_EQ(idx.size(), b.solver.n_local());
      std::vector<double> local(idx.size());
      for (std::size_t k = 0; k < idx.size(); ++k) local[k] = rhs[idx[k]];
      const std::vector<double> lx = solve(b.solver, local);
      // The matrix is block diagonal up to a permutation, so its pseudo-inverse works block by
      // block. Scattering the per-component solutions back yields the global minimum-norm
      // solution.
      for (std::size_t k = 0; k < idx.size(); ++k) x[idx[k]] += lx[k];
    }
    const Eigen::VectorXd want =
        pinv_solve(m, Eigen::Map<const Eigen::VectorXd>(rhs.data(), static_cast<Eigen::Index>(rhs.size())));
    EXPECT_LE(rel_error(x, want), 1e-10);
  }
}

// The subdomain matrix [[Da, C], [C', Db]] as an operator.
struct SubdomainOperator {
  // Non-owning; the table must outlive the operator.
  const CrossTab* t;
  std::uint64_t nrows() const { return t->n_a() + t->n_b(); }
  // Computes y = [[Da, C], [C', Db]] x: first the diagonal parts, then each off-diagonal product
  // formed in tmp and copied back.
  void apply(std::span<const double> x, std::span<double> y) const {
    const std::size_t n_a = t->n_a();
    for (std::size_t i = 0; i < n_a; ++i) y[i] = t->diag_a()[i] * x[i];
    for (std::size_t j = 0; j < t->n_b(); ++j) y[n_a + j] = t->diag_b()[j] * x[n_a + j];
    // Sized to the larger block so one buffer serves both products.
    std::vector<double> tmp(std::max(t->n_a(), t->n_b()));
    // Upper rows take the product of ab with the b-part of x; the result lands in tmp and replaces
    // y's first n_a entries.
    t->ab().spmv_assign_add(x.subspan(n_a), y.first(n_a), tmp, false);
    std::copy_n(tmp.begin(), n_a, y.begin());
    // Lower rows take the ba product with the a-part of x, written the same way.
    t->ba().spmv_assign_add(x.first(n_a), y.subspan(n_a), tmp, false);
    std::copy_n(tmp.begin(), t->n_b(), y.begin() + static_cast<std::ptrdiff_t>(n_a));
  }
};

// The local solve as a preconditioner.
struct LocalSolveOperator {
  // Non-owning pointer to a solver kept alive by the caller.
  const BlockElimSolver* s;
  // Mutable because apply is const, yet it needs scratch_size buffers.
  mutable std::vector<double> rhs, sol;
  std::uint64_t nrows() const { return s->n_local(); }
  void apply(std::span<const double> x, std::span<double> y) const {
    // Reset on every call so that no earlier call's scratch reaches this one.
    rhs.assign(s->scratch_size(), 0.0);
    sol.assign(s->scratch_size(), 0.0);
    std::copy(x.begin(), x.end(), rhs.begin());
    // A failed solve ends only this apply call, with the failure recorded.
    ASSERT_TRUE(s->solve_local(rhs, sol, false).has_value());
    // Only the first nrows entries form the preconditioned vector.
    std::copy_n(sol.begin(), y.size(), y.begin());
  }
};

TEST(BlockElimSolver, ApproximateFactorPreconditionsAChainLikeSubdomain) {
  // 2000 + 2000 levels along a chain with random shortcuts of length 2..5.
  const std::uint64_t n = 2000;
  std::mt19937 gen(21);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::uniform_int_distribution<std::uint32_t> hop(2, 5);
  std::vector<Cell> cells;
  // a-level i meets b-levels i and i + 1, and every third level also meets i + hop with a hop of
  // 2..5 when that level exists.
  for (std::uint32_t i = 0; i < n; ++i) {
    cells.push_back({i, i, u(gen)});
    if (i + 1 < n) cells.push_back({i, i + 1, u(gen)});
    const std::uint32_t j = i + hop(gen);
    if (i % 3 == 0 && j < n) cells.push_back({i, j, u(gen)});
  }
  const CrossTab t = make_cross(n, n, cells);
  // A consistent right-hand side: orthogonal to the null-space vector.
  std::vector<double> b = random_rhs(n, 2 * n, 9);
  double dot = 0.0;
  // Dot product with the null vector v = (+1 on a, -1 on b).
  for (std::size_t i = 0; i < b.size(); ++i) dot += i < n ? b[i] : -b[i];
  // |v|^2 = 2n = b.size(), so this subtracts v * (v.b / |v|^2) and leaves b orthogonal to v.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] -= (i < n ? 1.0 : -1.0) * dot / static_cast<double>(b.size());

  const SubdomainOperator a{&t};
  // The exact complement, and a sampled one with split-merge 2.
  for (const auto& cfg : {config(0), config(0, ApproxSchurSettings{0, 1}, 2)}) {
    // build consumes its table, while `t` stays behind for the operator `a`, so a second identical
    // table is made.
    Built built = build(make_cross(n, n, cells), cfg);
    ASSERT_FALSE(built.solver.reduced().is_dense());
    const LocalSolveOperator m{&built.solver, {}, {}};
    // Preconditioned GMRES must converge within 50 iterations.
    auto pre = kelmora::solve::gmres::gmres_solve(a, m, b, {.tol = 1e-8, .maxiter = 50, .restart = 50});
    ASSERT_TRUE(pre.has_value());
    EXPECT_TRUE(pre->converged) << pre->iterations;
    std::printf("preconditioned GMRES: %llu iterations\n", static_cast<unsigned long long>(pre->iterations));
  }
  // Without the preconditioner, 200 iterations are expected not to reach 1e-8, which shows what
  // the local solve contributes.
  auto plain = kelmora::solve::gmres::gmres_solve(a, kelmora::IdentityOperator(2 * n), b,
                                                  {.tol = 1e-8, .maxiter = 200, .restart = 200});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->converged);
}

TEST(BlockElimSolver, StaleScratchDoesNotLeakIntoTheSolution) {
  // Exact complement with t = 0. A table whose kept diagonal exceeds its row
  // sums gives a complement with excess and a ground vertex (H = k + 1).
  struct Case {
    std::uint64_t n_a, n_b;
    bool excess;
  };
  // Both orientations, with and without excess on the kept diagonal.
  for (const Case c : {Case{7, 4, false}, Case{4, 7, false}, Case{7, 4, true}, Case{4, 7, true}}) {
    const std::vector<Cell> cells = random_cells(c.n_a, c.n_b, 0.4, 13);
    CrossTab plain = make_cross(c.n_a, c.n_b, cells);
    std::vector<double> da(plain.diag_a().begin(), plain.diag_a().end());
    std::vector<double> db(plain.diag_b().begin(), plain.diag_b().end());
    if (c.excess) {
      // The kept block is the smaller factor: b when n_a >= n_b.
      auto& kept = c.n_a >= c.n_b ? db : da;
      for (double& v : kept) v += 0.5;
    }
    // Threshold 0 with no sampling settings gives the exact complement.
    Built b = build(make_cross(c.n_a, c.n_b, cells, da, db), config(0));
    const std::uint64_t k = std::min(c.n_a, c.n_b);
    // Excess adds the ground vertex, so H is k + 1.
    ASSERT_EQ(b.solver.reduced_size(), c.excess ? k + 1 : k);
    const std::vector<double> rhs = random_rhs(c.n_a, c.n_a + c.n_b, 1);
    // Same solve twice, with tails filled with 0 and with NaN.
    const std::vector<double> clean = solve(b.solver, rhs, false, 0.0);
    const std::vector<double> stale = solve(b.solver, rhs, false, kNaN);
    for (std::size_t i = 0; i < clean.size(); ++i) {
      // Comparing bits makes any NaN read from a stale tail, or any sign-of-zero change, show up
      // as a mismatch.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(clean[i]), std::bit_cast<std::uint64_t>(stale[i])) << i;
    }
  }
}

// Bits of a large build and solve, for the comparison across thread counts.
std::vector<std::uint64_t> large_fingerprint() {
  // Large enough for the parallel paths to split work.
  const std::uint64_t n_a = 12000, n_b = 10500;
  std::mt19937 gen(77);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::uniform_int_distribution<std::uint32_t> pick(0, n_b - 1);
  std::vector<Cell> cells;
  for (std::uint32_t a = 0; a < n_a; ++a) {
    // Each a-level meets its partner, the previous a-level's partner (which chains them), and one
    // random b-level.
    cells.push_back({a, static_cast<std::uint32_t>(a % n_b), u(gen)});
    if (a > 0) cells.push_back({a, static_cast<std::uint32_t>((a - 1) % n_b), u(gen)});
    cells.push_back({a, pick(gen), u(gen)});
  }
  std::vector<std::uint64_t> out;
  auto push = [&](std::span<const double> v) {
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  };
  // Threshold 0 makes both factors approximate, which the std::get below needs.
  for (const auto& cfg : {config(0), config(0, ApproxSchurSettings{11, 2}, 2)}) {
    Built b = build(make_cross(n_a, n_b, cells), cfg);
    // The factor's arrays are part of the fingerprint, so a thread-count dependence in the build
    // shows up as well as one in the solve.
    const auto& seq = std::get<ReducedFactor::Approximate>(b.solver.reduced().kind).sequence;
    push(seq.fval());
    push(seq.dinv());
    for (auto p : seq.pivots()) out.push_back(p);
    const std::vector<double> rhs = random_rhs(n_a, n_a + n_b, 5);
    const std::vector<double> x_seq = solve(b.solver, rhs, false);
    const std::vector<double> x_par = solve(b.solver, rhs, true);
    // Within one process the parallel flag must not change the bits.
    EXPECT_EQ(x_seq, x_par);
    push(x_par);
  }
  return out;
}

// Path of the running executable from the /proc symlink, which is specific to Linux. readlink adds
// no terminator, so the length it returns is used, and a failure gives an empty string.
std::string self_exe() {
  std::vector<char> buf(4096, 0);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Run with TESMAR_LOCAL_SOLVER_DUMP set, this writes its fingerprint there and returns. Run
// without it, it re-runs this binary once per thread count and compares the dumps.
TEST(BlockElimSolverDeterminism, SameBitsAtAnyThreadCountAndParallelFlag) {
  const std::vector<std::uint64_t> here = large_fingerprint();
  // Child mode: the parent sets this variable.
  if (const char* dump = std::getenv("TESMAR_LOCAL_SOLVER_DUMP")) {
    std::ofstream f(dump, std::ios::binary);
    f.write(reinterpret_cast<const char*>(here.data()), static_cast<std::streamsize>(here.size() * 8));
    return;
  }
  const std::string exe = self_exe();
  ASSERT_FALSE(exe.empty());
  // Each child gets TESMAR_NUM_THREADS set to one of these counts.
  for (int threads : {1, 2, 8}) {
    char path[] = "/tmp/tesmar_local_solver_XXXXXX";
    // mkstemp creates a unique file from the template; only its name is needed, so the descriptor
    // is closed.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string cmd = "TESMAR_NUM_THREADS=" + std::to_string(threads) + " TESMAR_LOCAL_SOLVER_DUMP=" + path +
                            " '" + exe + "' --gtest_filter=BlockElimSolverDeterminism.* > /dev/null 2>&1";
    // A child that fails or crashes gives a nonzero status.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(path, std::ios::binary);
    // One extra word is requested, so a longer dump reads more than here.size() words and compares
    // unequal.
    std::vector<std::uint64_t> there(here.size() + 1);
    f.read(reinterpret_cast<char*>(there.data()), static_cast<std::streamsize>(there.size() * 8));
    // Keeps only the whole words actually read.
    there.resize(static_cast<std::size_t>(f.gcount()) / 8);
    // Removed before the comparison, so the file does not survive a failed check.
    std::remove(path);
    EXPECT_TRUE(there == here) << threads << " threads";
  }
}

TEST(ReducedFactorBuild, ChoosesTheFactorAndFallsBack) {
  // Kept size is 5, since 9 >= 5 eliminates the first factor.
  const std::vector<Cell> cells = random_cells(9, 5, 0.4, 23);
  const CrossTab t = make_cross(9, 5, cells);
  // t = 0: approximate; t below the kept size: approximate; t >= kept: dense.
  for (std::uint64_t thr : {0u, 4u, 5u, 24u}) {
    auto p = schwarz::build_reduced_schur_factor(t, config(thr));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->reduced.is_dense(), thr >= 5) << thr;
    EXPECT_TRUE(p->eliminate_first);
    // inv_diag holds one entry per eliminated level.
    EXPECT_EQ(p->inv_diag.size(), 9u);
  }
  // The dense factor is L of the leading block of the complement: L L' = M.
  {
    // A dense factor of dim 5 stores (dim - 1)^2 = 16 entries, row-major.
    auto p = schwarz::build_reduced_schur_factor(t, config(24));
    const auto& d = std::get<ReducedFactor::Dense>(p->reduced.kind);
    ASSERT_EQ(d.dim, 5u);
    ASSERT_EQ(d.factor.size(), 16u);
    const Eigen::Matrix4d l = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(d.factor.data());
    // The stored factor is lower triangular.
    EXPECT_EQ(Eigen::Matrix4d(l.triangularView<Eigen::StrictlyUpper>()), Eigen::Matrix4d::Zero());
    const Eigen::MatrixXd full = dense_matrix(t);
    // Inverse of the eliminated diagonal; only the diagonal of the leading block is used.
    const Eigen::MatrixXd de_inv = full.topLeftCorner(9, 9).diagonal().cwiseInverse().asDiagonal();
    // Schur complement S = Db - C' Da^-1 C; its leading 4x4 block must equal L L'.
    const Eigen::MatrixXd s =
        full.bottomRightCorner(5, 5) - full.bottomLeftCorner(5, 9) * de_inv * full.topRightCorner(9, 5);
    EXPECT_LE((l * l.transpose() - s.topLeftCorner(4, 4)).cwiseAbs().maxCoeff(), 1e-12);
  }
  // Kept size 1: an empty dense factor of dim 1, whose solve zeroes x[0].
  {
    // A single kept level gives a factor with no stored entries.
    auto p = schwarz::build_reduced_schur_factor(make_cross(3, 1, {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}), config(24));
    ASSERT_TRUE(p.has_value());
    const auto& d = std::get<ReducedFactor::Dense>(p->reduced.kind);
    EXPECT_EQ(d.dim, 1u);
    EXPECT_TRUE(d.factor.empty());
    std::vector<double> x = {7.0, 8.0};
    ASSERT_TRUE(p->reduced.solve_in_place(x).has_value());
    // x[0] is set to zero and x[1] beyond dim is left unchanged.
    EXPECT_EQ(x, (std::vector<double>{0.0, 8.0}));
  }
  // A NaN or negative kept diagonal at index 0 fails the dense attempt (a NaN
  // pivot passes the factorisation's own test) and falls back.
  for (double bad : {kNaN, -1.0}) {
    // The dense attempt must reject this diagonal, and the build then falls back to the
    // approximate factor instead of failing.
    std::vector<double> db(t.diag_b().begin(), t.diag_b().end());
    db[0] = bad;
    const CrossTab tb = make_cross(9, 5, cells, std::vector<double>(t.diag_a().begin(), t.diag_a().end()), db);
    auto p = schwarz::build_reduced_schur_factor(tb, config(24));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->reduced.is_dense()) << bad;
  }
  // factor_dense_minor itself refuses a matrix whose pivot is NaN.
  EXPECT_FALSE(AnchoredDenseCholesky::factor_dense_minor({kNaN, 0, 0, 1}, 3).has_value());
  // [[4, 2], [2, 3]] is positive definite and factors to L = [[2, 0], [1, sqrt(2)]].
  EXPECT_TRUE(AnchoredDenseCholesky::factor_dense_minor({4, 2, 2, 3}, 3).has_value());
  // Three values do not make a (3 - 1)^2 minor, which is an internal failure rather than an error
  // value.
  EXPECT_THROW(AnchoredDenseCholesky::factor_dense_minor({1, 0, 0}, 3), platform::InternalFailure);
}

// The approximate factor's thresholds (ground vertex, dropped fill, zero
// pivots, sampled Schur edges) follow the table's scale: weights times 2^e
// give the same factor with dinv times 2^-e, and solutions times 2^-e, bit
// for bit, far beyond the range where absolute thresholds would decide.
TEST(ReducedFactorBuild, ApproximateFactorFollowsTheWeightScale) {
  // With 25 kept levels; the right-hand side spans all 65 levels.
  const std::vector<Cell> cells = random_cells(40, 25, 0.15, 31);
  const std::vector<double> rhs = random_rhs(40, 65, 3);
  struct Case {
    LocalSolverConfig cfg;
    double excess;  // added to the kept diagonal: a ground vertex
  };
  const Case cases[] = {{config(0), 0.0},
                        {config(0), 0.5},
                        {config(0, ApproxSchurSettings{7, 1}), 0.0},
                        {config(0, ApproxSchurSettings{7, 3}, 2), 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.excess);
    // ldexp scales by an exact power of two, so for these exponents each weight changes only its
    // exponent and no rounding enters.
    auto table = [&](int e) {
      std::vector<Cell> scaled = cells;
      for (Cell& cell : scaled) cell.w = std::ldexp(cell.w, e);
      const CrossTab t = make_cross(40, 25, scaled);
      std::vector<double> db(t.diag_b().begin(), t.diag_b().end());
      // The excess is scaled too, so the ground vertex keeps the same relative size.
      for (double& v : db) v += std::ldexp(c.excess, e);
      return make_cross(40, 25, scaled, std::vector<double>(t.diag_a().begin(), t.diag_a().end()), db);
    };
    const Built base = build(table(0), c.cfg);
    const auto& want = std::get<ReducedFactor::Approximate>(base.solver.reduced().kind);
    // The ground vertex makes 26 vertices; without excess there are 25.
    EXPECT_EQ(want.factor_dim, c.excess > 0.0 ? 26u : 25u);
    const std::vector<double> x = solve(base.solver, rhs);
    // Scales reach about 2^-300 and 2^300, far from 1, where any fixed absolute threshold would
    // change the factor.
    for (int e : {-300, -100, -40, 40, 100, 300}) {
      SCOPED_TRACE(e);
      const Built b = build(table(e), c.cfg);
      const auto& got = std::get<ReducedFactor::Approximate>(b.solver.reduced().kind);
      EXPECT_EQ(got.factor_dim, want.factor_dim);
      EXPECT_EQ(got.sequence.pivots(), want.sequence.pivots());
      EXPECT_EQ(got.sequence.rowval(), want.sequence.rowval());
      EXPECT_EQ(got.sequence.fval(), want.sequence.fval());
      // dinv carries the 2^-e scale, so multiplying by 2^e must restore the base values exactly.
      std::vector<double> dinv(got.sequence.dinv());
      for (double& v : dinv) v = std::ldexp(v, e);
      EXPECT_EQ(dinv, want.sequence.dinv());
      std::vector<double> xe = solve(b.solver, rhs);
      // Solutions scale as 2^-e, so multiplying by 2^e restores the base solution bit for bit.
      for (double& v : xe) v = std::ldexp(v, e);
      EXPECT_EQ(xe, x);
    }
  }
}

// rescale(c) makes the sequence apply c times what it applied, pass-through
// columns (dinv 0) and the vertex left without a column included.
TEST(ReducedFactorSolve, RescaledSequenceAppliesThatMultiple) {
  using nimbra::nimbra::decomposition::EliminationSequence;
  // Columns: vertex 1 (rows 0, 2; fractions 0.25, 1; dinv 0.5), vertex 2
  // (row 0; dinv 0, a pass-through); vertex 0 is left over.
  auto seq = EliminationSequence::create({1, 2}, {0, 2, 3}, {0, 2, 0}, {0.25, 1.0, 1.0}, {0.5, 0.0}, 3);
  // Three vertices: two columns plus leftover vertex 0.
  ASSERT_TRUE(seq.has_value()) << seq.error();
  const std::vector<double> b = {1.5, -2.0, 0.75};
  // The unscaled result that each rescaled run is compared against.
  std::vector<double> plain(b);
  seq->solve_in_place(plain);
  // Each c is a power of two, so c times a value is exact and EXPECT_EQ can demand equality.
  for (double c : {0x1p-60, 0.5, 0x1p70}) {
    SCOPED_TRACE(c);
    EliminationSequence s = *seq;
    s.rescale(c);
    // The leftover vertex 0 is appended after the two column pivots.
    EXPECT_EQ(s.pivots(), (std::vector<std::uint32_t>{1, 2, 0}));
    // Column 1 gets 0.5c, and the pass-through column and leftover vertex each get c.
    EXPECT_EQ(s.dinv(), (std::vector<double>{0.5 * c, c, c}));
    std::vector<double> x(b);
    s.solve_in_place(x);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(x[i], c * plain[i]) << i;
  }
}

TEST(ReducedFactorBuild, ErrorsAndTheirTexts) {
  // Four by four, so eliminate_first holds by the tie rule.
  const std::vector<Cell> cells = random_cells(4, 4, 0.5, 3);
  const CrossTab plain = make_cross(4, 4, cells);
  std::vector<double> da(plain.diag_a().begin(), plain.diag_a().end());
  std::vector<double> db(plain.diag_b().begin(), plain.diag_b().end());
  struct Case {
    std::string name;
    std::vector<double> da, db;
    LocalSolverConfig cfg;
    std::string text;
  };
  // Takes v by value and returns a copy with entry i replaced.
  auto with = [](std::vector<double> v, std::size_t i, double x) {
    v[i] = x;
    return v;
  };
  // split_merge of 0 is invalid, but only the approximate path reads it.
  LocalSolverConfig zero_split = config(0, std::nullopt, 0u);
  // A zero or NaN on the eliminated diagonal is reported by block and index. The split_merge error
  // arrives wrapped in the build's own messages.
  const std::vector<Case> cases = {
      {"tie eliminates the first block", with(da, 3, 0.0), db, config(24),
       "zero diagonal in q (elim) block at index 3"},
      {"NaN, approximate path", with(da, 1, kNaN), db, config(0), "zero diagonal in q (elim) block at index 1"},
      {"split_merge 0 on the approximate path", da, db, zero_split,
       "local solver build failed: failed Schur complement factorization: invalid factorization config: "
       "split_merge must be >= 1 (got 0)"},
  };
  for (const Case& c : cases) {
    auto p = schwarz::build_reduced_schur_factor(make_cross(4, 4, cells, c.da, c.db), c.cfg);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().to_string(), c.text) << c.name;
  }
  // The dense path never reaches the factorisation settings.
  LocalSolverConfig dense_zero_split = config(24, std::nullopt, 0u);
  // Same zero split_merge with threshold 24 builds a dense factor without error.
  EXPECT_TRUE(schwarz::build_reduced_schur_factor(plain, dense_zero_split).has_value());
  // Eliminating the second factor names its block.
  auto r = schwarz::build_reduced_schur_factor(make_cross(2, 3, {{0, 0, 1}, {0, 1, 1}, {1, 2, 1}},
                                                          std::vector<double>{2, 1}, std::vector<double>{1, 1, -3}),
                                               config(24));
  // With 3 > 2 the second factor is eliminated, and its -3 at index 2 is refused.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "zero diagonal in r (elim) block at index 2");
}

TEST(ReducedFactorSolve, BufferAndFactorLengthChecks) {
  // An approximate factor of 5 vertices (4 + ground) refuses a buffer of 4.
  std::vector<double> da(5), db(4);
  // Excess of 1.0 on every kept diagonal gives 4 kept vertices plus a ground vertex.
  const std::vector<Cell> cells = random_cells(5, 4, 0.5, 8);
  CrossTab t = make_cross(5, 4, cells);
  std::copy(t.diag_a().begin(), t.diag_a().end(), da.begin());
  std::copy(t.diag_b().begin(), t.diag_b().end(), db.begin());
  for (double& v : db) v += 1.0;
  auto p = schwarz::build_reduced_schur_factor(make_cross(5, 4, cells, da, db), config(0));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->reduced.size(), 5u);
  std::vector<double> x(4, 1.0);
  // A buffer shorter than the factor size comes back as an error value, not an exception.
  auto r = p->reduced.solve_in_place(x);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "tesmar.local.block_elim.reduced_approx: work buffer too small: got 4, need at least 5");
  x.assign(5, 1.0);
  // Exactly the factor size is enough.
  EXPECT_TRUE(p->reduced.solve_in_place(x).has_value());

  // A dense factor shorter than (dim - 1)^2 stops at the entry check.
  const ReducedFactor short_dense{AnchoredDenseCholesky{{1.0, 0.0, 1.0}, 3}};
  // Three entries are fewer than (3 - 1)^2 = 4, so the solve throws.
  std::vector<double> y(3, 1.0);
  EXPECT_THROW((void)short_dense.solve_in_place(y), platform::InternalFailure);
  // Stored row-major as L = [[2, 0], [1, 4]] with dim 3.
  const ReducedFactor dense{AnchoredDenseCholesky{{2.0, 0.0, 1.0, 4.0}, 3}};
  std::vector<double> z = {2.0, 9.0, 5.0};
  // L L' = [[4, 2], [2, 17]]; checking (0.25, 0.5) gives 1 + 1 = 2 and 0.5 + 8.5 = 9.
  ASSERT_TRUE(dense.solve_in_place(z).has_value());
  // L = [[2, 0], [1, 4]]: L L' x = (2, 9) gives x = (0.25, 0.5); x[2] = 0.
  EXPECT_EQ(z, (std::vector<double>{0.25, 0.5, 0.0}));
  std::vector<double> too_short(2, 1.0);
  // A buffer shorter than dim throws.
  EXPECT_THROW((void)dense.solve_in_place(too_short), platform::InternalFailure);
}

TEST(BlockElimSolverParts, RefusesPartsThatBreakAnInvariant) {
  // Five eliminated levels and three kept, so n_local is 8 and H is 3.
  const std::vector<Cell> cells = random_cells(5, 3, 0.5, 4);
  auto cross = std::make_shared<const CrossTab>(make_cross(5, 3, cells));
  auto p = schwarz::build_reduced_schur_factor(*cross, config(24));
  ASSERT_TRUE(p.has_value());
  const ReducedFactor dense = p->reduced;
  const std::vector<double> inv = p->inv_diag;
  // Consistent parts are accepted.
  EXPECT_TRUE(BlockElimSolver::from_parts(cross, inv, dense, true, 8, 3).has_value());
  EXPECT_FALSE(BlockElimSolver::from_parts(nullptr, inv, dense, true, 8, 3).has_value());
  EXPECT_FALSE(BlockElimSolver::from_parts(cross, inv, dense, true, 9, 3).has_value());  // n_local
  EXPECT_FALSE(BlockElimSolver::from_parts(cross, {1.0}, dense, true, 8, 3).has_value());  // inv_diag
  // With the second factor eliminated, the 5 inv_diag entries would not match a 3-level block.
  EXPECT_FALSE(BlockElimSolver::from_parts(cross, inv, dense, false, 8, 3).has_value());  // sizes of the blocks
  EXPECT_FALSE(BlockElimSolver::from_parts(cross, inv, dense, true, 8, 4).has_value());  // reduced_size
  // One entry, while dim 3 needs 4.
  const ReducedFactor short_dense{AnchoredDenseCholesky{{1.0}, 3}};
  EXPECT_FALSE(BlockElimSolver::from_parts(cross, inv, short_dense, true, 8, 3).has_value());
  // With no excess the approximate factor also has size 3, so the same sizes pass.
  auto a = schwarz::build_reduced_schur_factor(*cross, config(0));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(BlockElimSolver::from_parts(cross, inv, a->reduced, true, 8, 3).has_value());
  EXPECT_FALSE(BlockElimSolver::from_parts(cross, inv, a->reduced, true, 8, 4).has_value());
  // create throws on parts that from_parts reports as an error.
  EXPECT_THROW(BlockElimSolver::create(cross, inv, short_dense, true, 8, 3), platform::InternalFailure);

  // Buffers shorter than the entry check asks for.
  BlockElimSolver s = BlockElimSolver::create(cross, inv, dense, true, 8, 3);
  // An rhs of 10 entries is refused.
  std::vector<double> rhs(10, 0.0), sol(11, 0.0);
  EXPECT_THROW((void)s.solve_local(rhs, sol, false), platform::InternalFailure);
  rhs.resize(11);
  // sol accepts 10 entries here.
  sol.resize(10);  // needs n_a + H = 8
  EXPECT_TRUE(s.solve_local(rhs, sol, false).has_value());
  // Seven is below n_a + H = 8, so it is refused.
  sol.resize(7);
  EXPECT_THROW((void)s.solve_local(rhs, sol, false), platform::InternalFailure);
}

TEST(Backsub, ParallelPiecesGiveTheSameBits) {
  // Large row counts let the parallel path split rows; 10001 gives an uneven split.
  for (std::uint64_t rows : {10000u, 10001u, 20000u}) {
    std::mt19937 gen(static_cast<std::uint32_t>(rows));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Cell> cells;
    for (std::uint32_t i = 0; i < rows; ++i) {
      // Three cells per row, spread over 50 columns.
      for (int k = 0; k < 3; ++k) cells.push_back({i, static_cast<std::uint32_t>((i * 31 + k * 7) % 50), u(gen)});
    }
    const CrossTab t = make_cross(rows, 50, cells);
    std::vector<double> y(rows), inv(rows), xk(50);
    for (auto& v : y) v = u(gen);
    for (auto& v : inv) v = u(gen);
    for (auto& v : xk) v = u(gen);
    std::vector<double> seq(rows), par(rows);
    // Writes into out, row by row, the value y[i] + (row i of ab times xk) * inv[i].
    tesmar::operator_::local_solver::backsub_block_from_scaled_rhs(seq, y, t.ab(), inv, xk, false);
    tesmar::operator_::local_solver::backsub_block_from_scaled_rhs(par, y, t.ab(), inv, xk, true);
    // The parallel flag must not change any bit.
    EXPECT_EQ(seq, par);
    // Row 17 by hand.
    double s = 0.0;
    // Row 17's dot product in CSR order, the same summation order as the function's, so EXPECT_EQ
    // can be exact.
    for (std::uint32_t p = t.ab().indptr()[17]; p < t.ab().indptr()[18]; ++p) {
      s += t.ab().values()[p] * xk[t.ab().indices()[p]];
    }
    EXPECT_EQ(seq[17], y[17] + s * inv[17]);
  }
  // Two kept columns, while xk below has length 1.
  const CrossTab t = make_cross(3, 2, {{0, 0, 1}, {1, 1, 1}, {2, 0, 1}});
  std::vector<double> out(3), y(3), inv(3), xk(1);
  // An xk shorter than the block's column count throws.
  EXPECT_THROW(tesmar::operator_::local_solver::backsub_block_from_scaled_rhs(out, y, t.ab(), inv, xk, false),
               platform::InternalFailure);
}

}  // namespace
