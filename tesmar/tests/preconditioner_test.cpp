/*
 * Checks the fixed-effects preconditioner that build_from_domains assembles from factor-pair
 * subdomains. The additive form is compared with a serial per-entry sum and checked for symmetry
 * and positive semi-definiteness. With a single subdomain, both forms are checked to reproduce the
 * Gramian pseudo-inverse. The multiplicative sweep is compared with hand-run residual updates, and
 * both forms are compared with Jacobi on Krylov iteration counts. Further tests cover the
 * reduction-strategy rule table, empty input, build error texts and cloning. Each reference drives
 * an entry's gather, solve_local and scatter_add directly, so it shares the preconditioner's local
 * solves but not its scheduling or reduction.
 */
#include "tesmar/operator/preconditioner.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelmora/solve/cg.hpp"
#include "kelmora/solve/gmres.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/operator/gramian.hpp"

namespace {

using tesmar::domain::WeightedDesign;
using tesmar::domain::factor_pairs::SubdomainCouple;
using tesmar::observation::FactorMajorStore;
using tesmar::operator_::gramian::Gramian;
using tesmar::operator_::gramian::cross_tab::CrossTab;
using tesmar::operator_::csr_block::CsrBlock;
using namespace tesmar::operator_::preconditioner;
using tesmar::solver::LocalSolverConfig;
using tesmar::solver::PreconditionerConfig;
using tesmar::solver::ReductionStrategy;
namespace fp = tesmar::domain::factor_pairs;

using Design = WeightedDesign<FactorMajorStore>;
using Codes = std::vector<std::vector<std::uint32_t>>;

// The observation count is the length of the first factor's code column, so an empty code list
// gives a design with zero observations.
Design make_design(Codes codes, std::optional<std::vector<double>> w = std::nullopt) {
  const std::uint64_t n = codes.empty() ? 0 : codes[0].size();
  auto store = FactorMajorStore::create(std::move(codes), std::move(w), n);
  EXPECT_TRUE(store.has_value());
  auto d = Design::create(std::move(*store));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Couples with partition weights and the pair-block Gramian.
struct Pieces {
  std::vector<SubdomainCouple> couples;
  Gramian gramian;
};

// The order matters: active levels feed the split, and partition weights are set on the subdomains
// before they are moved into the result. The Gramian is built from the same pair blocks, so it
// matches the couples.
Pieces pieces_of(const Design& d) {
  const auto active = tesmar::operator_::gramian::cross_tab::find_all_active_levels(d);
  const auto pairs = fp::factor_pair_list(d.n_factors());
  auto s = fp::split_pairs_with_blocks(d, active, pairs);
  EXPECT_TRUE(s.has_value());
  fp::compute_partition_weights(s->subdomains, d.n_dofs());
  auto g = Gramian::from_pair_blocks(s->blocks, d.n_factors(), d.n_dofs());
  EXPECT_TRUE(g.has_value());
  return Pieces{std::move(s->subdomains), std::move(*g)};
}

// The dense threshold decides when a local block is solved exactly. The tests pass 0 so that the
// other local-solver path is also covered.
PreconditionerConfig additive(ReductionStrategy r, std::uint64_t dense_threshold = 24) {
  LocalSolverConfig l;
  l.dense_threshold = dense_threshold;
  return PreconditionerConfig{PreconditionerConfig::Additive{l, r}};
}
PreconditionerConfig multiplicative(std::uint64_t dense_threshold = 24) {
  LocalSolverConfig l;
  l.dense_threshold = dense_threshold;
  return PreconditionerConfig{PreconditionerConfig::Multiplicative{l}};
}

// The error text is formatted only when the build fails, so a successful build streams an empty
// string.
FePreconditioner build(const Design& d, const PreconditionerConfig& c) {
  auto p = pieces_of(d);
  auto pre = build_from_domains(std::move(p.couples), d.n_dofs(), p.gramian, c);
  EXPECT_TRUE(pre.has_value()) << (pre ? "" : pre.error().to_string());
  return std::move(*pre);
}

// Three factors of a few hundred levels with shared DOFs between pairs and
// an unused level in factor 1.
Codes three_factors(std::uint64_t n, std::uint32_t seed, std::uint64_t nf = 3) {
  // Factor 0 uses levels 0..59, factor 1 uses the even levels 0..78, and factor 2 uses levels
  // 0..6. With nf 2 the third column is skipped, which also changes the rng sequence for the later
  // rows.
  std::mt19937 rng(seed);
  Codes c(nf, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    c[0][i] = rng() % 60;
    c[1][i] = (rng() % 40) * 2;  // odd levels unused
    if (nf > 2) c[2][i] = rng() % 7;
  }
  return c;
}

std::vector<double> random_vec(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (auto& e : v) e = u(rng);
  return v;
}

// Every entry solved one after another without nested loops, summed in
// entry order into a zero vector.
std::vector<double> serial_additive(std::span<const Entry> entries, const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (const auto& e : entries) {
    // The buffers are sized to the solver's scratch size, which can exceed the entry's index
    // count.
    std::vector<double> rhs(e.solver().scratch_size()), sol(e.solver().scratch_size());
    e.core().gather(x, rhs);
    EXPECT_TRUE(e.solver().solve_local(rhs, sol, false).has_value());
    e.core().scatter_add(sol, y);
  }
  return y;
}

// Compares raw bit patterns, so 0.0 and -0.0 differ; this is stricter than operator==.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Returns the largest absolute difference over the largest magnitude in b. For a = {1, 2} and b =
// {1, 2.5} this is 0.5 / 2.5 = 0.2. The 1e-300 floor keeps an all-zero b from dividing by zero.
double rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    num = std::max(num, std::fabs(a[i] - b[i]));
    den = std::max(den, std::fabs(b[i]));
  }
  return num / std::max(den, 1e-300);
}

// Accumulates with += so that duplicate column indices within a row sum, as they would in a sparse
// product.
Eigen::MatrixXd dense_of(const kelmora::sparse_matrix::SparseMatrix& m) {
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(m.nrows(), m.nrows());
  for (std::uint64_t r = 0; r < m.nrows(); ++r)
    for (std::uint32_t k = m.indptr()[r]; k < m.indptr()[r + 1]; ++k) g(r, m.indices()[k]) += m.values()[k];
  return g;
}

// ---- additive against the serial reference --------------------------------

TEST(PreconditionerThreads, AdditiveMatchesSerialReference) {
  // With one pool thread the reduction order matches the serial loop, so bits must agree. With
  // more threads only a relative tolerance is checked.
  const bool one_thread = platform::pool::num_threads() == 1;
  // Two factor counts, two dense thresholds and three strategies give twelve preconditioners.
  for (std::uint64_t nf : {2u, 3u}) {
    for (std::uint64_t dt : {24u, 0u}) {
      for (auto r : {ReductionStrategy::AtomicScatter, ReductionStrategy::ParallelReduction, ReductionStrategy::Auto}) {
        SCOPED_TRACE("factors " + std::to_string(nf) + " threshold " + std::to_string(dt) + " strategy " +
                     std::to_string(int(r)));
        // The seed depends on nf, so the two- and three-factor designs draw different codes.
        const Design d = make_design(three_factors(900, 11 + nf, nf));
        const FePreconditioner pre = build(d, additive(r, dt));
        ASSERT_TRUE(pre.is_additive());
        EXPECT_EQ(pre.nrows(), d.n_dofs());
        for (std::uint32_t seed : {1u, 2u}) {  // the second call reuses pooled (dirty) sets
          const auto x = random_vec(d.n_dofs(), seed);
          // y starts at 7.0, so any stale value left by try_apply would show up against the
          // zero-started reference.
          std::vector<double> y(d.n_dofs(), 7.0);
          ASSERT_TRUE(pre.try_apply(x, y).has_value());
          const auto want = serial_additive(pre.entries(), x);
          if (one_thread) {
            EXPECT_TRUE(same_bits(y, want));
          } else {
            EXPECT_LT(rel_diff(y, want), 1e-12);
          }
        }
      }
    }
  }
}

// ---- additive is symmetric positive semi-definite; one exact subdomain is G+ --

TEST(Preconditioner, AdditiveIsSymmetricPositiveSemiDefinite) {
  const Design d = make_design(three_factors(300, 5));
  const FePreconditioner pre = build(d, additive(ReductionStrategy::Auto));
  const std::uint64_t n = d.n_dofs();
  // The dense matrix is filled one column at a time by applying the preconditioner to unit
  // vectors; e is reset after each column.
  Eigen::MatrixXd m(n, n);
  std::vector<double> e(n, 0.0), y(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    e[j] = 1.0;
    pre.apply(e, y);
    e[j] = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) m(i, j) = y[i];
  }
  // The tolerances are scaled by the largest entry, so they stay meaningful whatever the Gramian's
  // magnitude.
  const double scale = m.cwiseAbs().maxCoeff();
  EXPECT_LT((m - m.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
  // The eigenvalues come from the symmetrized matrix. The smallest may be negative only by
  // rounding relative to the largest magnitude.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (m + m.transpose()));
  EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-12 * eig.eigenvalues().cwiseAbs().maxCoeff());
}

// For the first 30 rows, factor 0 takes level i and factor 1 takes level i % 8, so every level of
// both factors appears and links the factors. The remaining rows are random.
TEST(Preconditioner, OneExactSubdomainIsThePseudoInverse) {
  // Two connected factors: one subdomain; kept block 8 <= threshold, so the
  // local solve is exact.
  std::mt19937 rng(3);
  Codes c(2, std::vector<std::uint32_t>(200));
  for (std::uint32_t i = 0; i < 200; ++i) {
    c[0][i] = i % 30;
    c[1][i] = (i < 30) ? i % 8 : rng() % 8;
  }
  const Design d = make_design(c);
  const Pieces p = pieces_of(d);
  ASSERT_EQ(p.couples.size(), 1u);
  const Eigen::MatrixXd g = dense_of(p.gramian.matrix());
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(g);
  Eigen::VectorXd inv = eig.eigenvalues();
  // Eigenvalues below 1e-9 of the largest are treated as null directions and get zero, giving the
  // pseudo-inverse rather than an inverse of a singular Gramian.
  for (auto& v : inv) v = std::fabs(v) > 1e-9 * eig.eigenvalues().maxCoeff() ? 1.0 / v : 0.0;
  const Eigen::MatrixXd pinv = eig.eigenvectors() * inv.asDiagonal() * eig.eigenvectors().transpose();
  const auto v = random_vec(d.n_dofs(), 9);
  // b = G v lies in the range of G, so pinv * b is the minimum-norm solution that both forms must
  // return.
  const Eigen::VectorXd b = g * Eigen::Map<const Eigen::VectorXd>(v.data(), v.size());
  const Eigen::VectorXd want = pinv * b;
  std::vector<double> bx(b.data(), b.data() + b.size());
  // With one subdomain there is nothing to sweep over, so additive and multiplicative must give
  // the same answer.
  for (const auto& cfg : {additive(ReductionStrategy::Auto), multiplicative()}) {
    const FePreconditioner pre = build(d, cfg);
    std::vector<double> y(d.n_dofs());
    pre.apply(bx, y);
    const Eigen::VectorXd got = Eigen::Map<const Eigen::VectorXd>(y.data(), y.size());
    EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-9 * want.cwiseAbs().maxCoeff());
  }
}

// ---- multiplicative sweep -----------------------------------------------------

TEST(PreconditionerThreads, SweepMatchesSerialSweepBitwise) {
  // Factor 0 has 12000 levels: its block is above the nested-loop threshold.
  std::mt19937 rng(21);
  // 36000 rows over 12000 levels put each factor-0 level in exactly three observations.
  const std::uint64_t n = 36000;
  Codes c(2, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    c[0][i] = i % 12000;
    c[1][i] = rng() % 40;
  }
  const Design d = make_design(c);
  Pieces p = pieces_of(d);
  // The shared matrix is taken before build so the reference updater works on the same Gramian as
  // the preconditioner.
  const auto matrix = p.gramian.shared();
  const FePreconditioner pre = build(d, multiplicative());
  ASSERT_FALSE(pre.is_additive());
  // Confirms that subdomain 0 was given inner-parallel work, which is the case this test targets.
  EXPECT_GT(pre.subdomain_inner_parallel_work()[0], 0u);
  const auto x = random_vec(d.n_dofs(), 4);
  std::vector<double> y(d.n_dofs());
  ASSERT_TRUE(pre.try_apply(x, y).has_value());

  tesmar::operator_::residual_update::GramianResidualUpdater up(matrix);
  // The reference residual r starts at x, and want collects the scattered local solutions in entry
  // order.
  std::vector<double> r = x, want(d.n_dofs(), 0.0);
  for (const auto& e : pre.entries()) {
    std::vector<double> rhs(e.solver().scratch_size()), sol(e.solver().scratch_size());
    e.core().gather(r, rhs);
    ASSERT_TRUE(e.solver().solve_local(rhs, sol, false).has_value());
    e.core().scatter_add(sol, want);
    // Only the first index_count values of sol belong to the subdomain. They are scaled by the
    // partition weights, when present, before the residual update.
    std::vector<double> dd(sol.begin(), sol.begin() + e.core().index_count());
    if (auto w = e.core().weight_values())
      for (std::size_t k = 0; k < dd.size(); ++k) dd[k] = (*w)[k] * dd[k];
    up.update(r, e.core().indices(), dd);
  }
  EXPECT_TRUE(same_bits(y, want));
}

// The reference recomputes the full residual x - G * ref densely before each entry instead of
// updating it. The different summation order is why a tolerance is used here.
TEST(Preconditioner, SweepMatchesResidualRecomputedPerSubdomain) {
  const Design d = make_design(three_factors(700, 8));
  Pieces p = pieces_of(d);
  const Eigen::MatrixXd g = dense_of(p.gramian.matrix());
  const FePreconditioner pre = build(d, multiplicative());
  const auto x = random_vec(d.n_dofs(), 6);
  std::vector<double> y(d.n_dofs());
  pre.apply(x, y);
  Eigen::VectorXd ref = Eigen::VectorXd::Zero(d.n_dofs());
  const Eigen::Map<const Eigen::VectorXd> xv(x.data(), x.size());
  for (const auto& e : pre.entries()) {
    const Eigen::VectorXd rv = xv - g * ref;
    std::vector<double> r(rv.data(), rv.data() + rv.size()), acc(d.n_dofs(), 0.0);
    std::vector<double> rhs(e.solver().scratch_size()), sol(e.solver().scratch_size());
    e.core().gather(r, rhs);
    ASSERT_TRUE(e.solver().solve_local(rhs, sol, false).has_value());
    e.core().scatter_add(sol, acc);
    ref += Eigen::Map<const Eigen::VectorXd>(acc.data(), acc.size());
  }
  const std::vector<double> want(ref.data(), ref.data() + ref.size());
  EXPECT_LT(rel_diff(y, want), 1e-12);
}

// ---- Krylov iterations against a diagonal preconditioner ---------------------

class Jacobi {
 public:
  // Rows whose diagonal is missing or not positive keep 0, so apply zeroes those components.
  explicit Jacobi(const kelmora::sparse_matrix::SparseMatrix& m) : inv_(m.nrows(), 0.0) {
    for (std::uint64_t r = 0; r < m.nrows(); ++r)
      for (std::uint32_t k = m.indptr()[r]; k < m.indptr()[r + 1]; ++k)
        if (m.indices()[k] == r && m.values()[k] > 0.0) inv_[r] = 1.0 / m.values()[k];
  }
  std::uint64_t nrows() const noexcept { return inv_.size(); }
  void apply(std::span<const double> x, std::span<double> y) const {
    for (std::size_t i = 0; i < inv_.size(); ++i) y[i] = inv_[i] * x[i];
  }

 private:
  std::vector<double> inv_;
};

// Workers on a ring of firms over years; a worker moves rarely and only to a
// nearby firm, so firms are linked weakly along the ring.
Codes worker_firm_year(std::uint64_t workers, std::uint64_t firms, std::uint64_t years, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Codes c(3);
  for (std::uint64_t w = 0; w < workers; ++w) {
    std::uint64_t f = rng() % firms;
    for (std::uint64_t t = 0; t < years; ++t) {
      if (rng() % 100 < 3) f = (f + firms + (rng() % 7) - 3) % firms;
      c[0].push_back(static_cast<std::uint32_t>(w));
      c[1].push_back(static_cast<std::uint32_t>(f));
      c[2].push_back(static_cast<std::uint32_t>(t));
    }
  }
  return c;
}

TEST(Preconditioner, KrylovNeedsFarFewerIterationsThanJacobi) {
  // 3000 workers over 6 years give 18000 observations, with 300 firms and 6 years as the other two
  // factors.
  const Design d = make_design(worker_firm_year(3000, 300, 6, 17));
  Pieces p = pieces_of(d);
  const auto& g = p.gramian.matrix();
  const Jacobi jac(g);
  std::mt19937 rng(2);
  std::normal_distribution<double> nd;
  std::vector<double> y(d.n_obs());
  for (auto& v : y) v = nd(rng);
  std::vector<double> b(d.n_dofs());
  // Builds the right-hand side from a random observation vector through the design's transposed
  // product.
  d.rmatvec_wdt(y, b);

  const FePreconditioner add = build(d, additive(ReductionStrategy::Auto));
  // CG is paired with the additive form and GMRES with the multiplicative one. Both runs use the
  // same tolerance and iteration cap as their Jacobi baselines.
  const auto ours = kelmora::solve::cg::cg_solve(g, add, b, {.tol = 1e-8, .maxiter = 5000});
  const auto base = kelmora::solve::cg::cg_solve(g, jac, b, {.tol = 1e-8, .maxiter = 5000});
  ASSERT_TRUE(ours && base);
  EXPECT_TRUE(ours->converged);
  // (the diagonal run may stop at the r'z breakdown test near the tolerance)
  EXPECT_LE(ours->iterations * 4, base->iterations) << ours->iterations << " vs " << base->iterations;

  const FePreconditioner mul = build(d, multiplicative());
  const auto gm = kelmora::solve::gmres::gmres_solve(g, mul, b, {.tol = 1e-8, .maxiter = 5000, .restart = 50});
  const auto gj = kelmora::solve::gmres::gmres_solve(g, jac, b, {.tol = 1e-8, .maxiter = 5000, .restart = 50});
  ASSERT_TRUE(gm && gj);
  EXPECT_TRUE(gm->converged);
  EXPECT_LE(gm->iterations * 4, gj->iterations) << gm->iterations << " vs " << gj->iterations;
}

// ---- the strategy rule ---------------------------------------------------------

TEST(Preconditioner, StrategyRuleTable) {
  // kBig is 2^63, so multiplying it by the cap overflows 64 bits and exercises saturation.
  constexpr std::uint64_t kBig = std::uint64_t(1) << 63;
  struct Case {
    const char* what;
    AdditiveStats s;  // n_subdomains, n, total, max, scatter
    ReductionStrategy r;
    std::uint64_t t;
    // pr and inner are the expected parallel_reduction and inner_parallel flags for thread count
    // t.
    bool pr, inner;
  };
  const auto A = ReductionStrategy::Auto;
  // Rows come in pairs on either side of each threshold, so an off-by-one change in
  // resolve_strategy flips one expectation.
  const Case cases[] = {
      {"no entries, n 1: x = 1", {0, 1, 0, 0, 0}, A, 8, true, false},
      {"no entries, n 2: x = 2", {0, 2, 0, 0, 0}, A, 8, false, false},
      {"x exactly 1.1", {1, 11, 0, 0, 10}, A, 4, true, false},
      {"x 1.11", {1, 111, 0, 0, 100}, A, 4, false, false},
      {"x 6 with inner", {1, 6, 200000, 200000, 1}, A, 4, true, true},
      {"x 6, max 199999: no inner", {1, 6, 199999, 199999, 1}, A, 4, false, false},
      {"inner needs total/max < 0.75 T strictly", {2, 6, 600000, 200000, 2}, A, 4, false, false},
      {"total/max just below 0.75 T", {2, 6, 599999, 200000, 2}, A, 4, true, true},
      {"overlap exactly 4", {8, 10, 0, 0, 40}, A, 8, true, false},
      {"overlap 3.9", {8, 10, 0, 0, 39}, A, 8, false, false},
      {"cap is n_subdomains when T is larger", {1, 10, 0, 0, 10}, A, 8, true, false},
      {"threads 0 count as 1", {5, 10, 0, 0, 10}, A, 0, true, false},
      {"cap * n saturates", {4, kBig, 0, 0, kBig / 2}, A, 4, false, false},
      {"explicit AtomicScatter", {1, 1, 200000, 200000, 100}, ReductionStrategy::AtomicScatter, 4, false, true},
      {"explicit ParallelReduction", {1, 1000, 0, 0, 1}, ReductionStrategy::ParallelReduction, 4, true, false},
  };
  for (const auto& c : cases) {
    const auto got = resolve_strategy(c.s, c.r, c.t);
    EXPECT_EQ(got.parallel_reduction(), c.pr) << c.what;
    EXPECT_EQ(got.inner_parallel, c.inner) << c.what;
    // Whatever is requested, the resolved strategy is never left as Auto.
    EXPECT_NE(got.strategy(), ReductionStrategy::Auto);
  }
}

TEST(Preconditioner, EmptyCoupleList) {
  for (const auto& cfg : {additive(ReductionStrategy::Auto), multiplicative()}) {
    // The matrix has three rows, four zero row pointers and no nonzeros.
    auto m = kelmora::sparse_matrix::SparseMatrix::create(std::vector<std::uint32_t>(4, 0), {}, {}, 3);
    ASSERT_TRUE(m.has_value());
    auto pre = build_from_domains({}, 3, Gramian(std::move(*m)), cfg);
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->n_subdomains(), 0u);
    EXPECT_EQ(pre->nrows(), 3u);
    if (const auto* a = pre->additive()) {
      EXPECT_EQ(a->executor.max_scratch(), 0u);
      EXPECT_EQ(a->stats.total_scatter_dofs, 0u);
      EXPECT_EQ(a->stats.max_inner_parallel_work, 0u);
    }
    // y starts at 5.0 and must come back all zero, so apply overwrites its output even with no
    // subdomains.
    std::vector<double> x{1, 2, 3}, y(3, 5.0);
    pre->apply(x, y);
    EXPECT_EQ(y, std::vector<double>(3, 0.0));
  }
}

// ---- build errors ---------------------------------------------------------------

// A 1 x 1 table whose first (eliminated) block has diagonal d, over DOFs
// {2k, 2k + 1}; `extra` more indices make the entry check fail.
SubdomainCouple tiny(std::uint32_t k, double diag_a, std::uint32_t extra = 0) {
  // Both coupling blocks are 1 x 1 with value 1.0, linking the single level on each side.
  auto ab = CsrBlock::create({0, 1}, {0}, {1.0}, 1, 1);
  auto ba = CsrBlock::create({0, 1}, {0}, {1.0}, 1, 1);
  auto t = CrossTab::create(std::move(*ab), std::move(*ba), {diag_a}, {1.0});
  std::vector<std::uint32_t> idx{2 * k, 2 * k + 1};
  // Each extra index repeats 2k + 1, so only the index count changes.
  for (std::uint32_t e = 0; e < extra; ++e) idx.push_back(2 * k + 1);
  auto core = kelmora::domain::SubdomainCore::create(std::move(idx));
  return SubdomainCouple{tesmar::domain::Subdomain{std::move(*core), {0, 1}}, std::move(*t)};
}

TEST(Preconditioner, BuildErrorTexts) {
  {
    std::vector<SubdomainCouple> c;
    c.push_back(tiny(0, 1.0));
    // No Gramian is given, which the multiplicative form refuses before any local solve is built.
    auto r = build_from_domains(std::move(c), 2, std::nullopt, multiplicative());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "local solver build failed: multiplicative preconditioner requires an explicit Gramian");
  }
  {
    std::vector<SubdomainCouple> c;
    c.push_back(tiny(0, 1.0));
    // The second couple has a zero diagonal. The error reports position 0 within that block, not
    // the couple's number.
    c.push_back(tiny(1, 0.0));
    auto r = build_from_domains(std::move(c), 4, std::nullopt, additive(ReductionStrategy::Auto));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "zero diagonal in q (elim) block at index 0");
  }
  {
    std::vector<SubdomainCouple> c;
    // One extra index gives three indices against a local size of 2.
    c.push_back(tiny(0, 1.0, 1));
    auto r = build_from_domains(std::move(c), 4, std::nullopt, additive(ReductionStrategy::Auto));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "local solver build failed: invalid subdomain entry: index count (3) does not match solver n_local (2)");
  }
  {
    // DOFs 0..5 for n_dofs 5: entry 2, position 1 holds 5.
    std::vector<SubdomainCouple> c;
    for (std::uint32_t k = 0; k < 3; ++k) c.push_back(tiny(k, 1.0));
    auto r = build_from_domains(std::move(c), 5, std::nullopt, additive(ReductionStrategy::Auto));
    ASSERT_FALSE(r.has_value());
    // The structured error is unpacked so that subdomain, position and bound can be checked field
    // by field rather than through text.
    ASSERT_TRUE(r.error().is<tesmar::error::TesmarError::PreconditionerBuild>());
    const auto& e = std::get<kelmora::error::BuildError::GlobalIndexOutOfBounds>(
        std::get<tesmar::error::TesmarError::PreconditionerBuild>(r.error().kind).source.kind);
    EXPECT_EQ(e.subdomain, 2u);
    EXPECT_EQ(e.local_position, 1u);
    EXPECT_EQ(e.global_index, 5u);
    EXPECT_EQ(e.n_dofs, 5u);
  }
}

TEST(PreconditionerThreads, ManyFailingCouplesAlwaysFail) {
  const bool one_thread = platform::pool::num_threads() == 1;
  // Twenty rounds repeat the parallel build, so the failure must show up however the failing
  // couples are scheduled.
  for (int round = 0; round < 20; ++round) {
    // Every seventh couple fails, the j-th of them with 3 + j indices.
    std::vector<SubdomainCouple> c;
    std::uint32_t j = 0;
    // k % 7 == 3 selects 143 of the 1000 couples. The j-th of them, counting from 0, gets 1 + j
    // extra indices and so an index count of 3 + j.
    for (std::uint32_t k = 0; k < 1000; ++k) c.push_back(k % 7 == 3 ? tiny(k, 1.0, 1 + j++) : tiny(k, 1.0));
    auto r = tesmar::operator_::schwarz::build_entries_from_pairs(std::move(c), LocalSolverConfig{});
    ASSERT_FALSE(r.has_value());
    const std::string m = r.error().to_string();
    // With several threads any failing couple may be the one reported, so only the message prefix
    // is fixed. With one thread it is the first one, with count 3.
    EXPECT_EQ(m.rfind("local solver build failed: invalid subdomain entry: index count (", 0), 0u) << m;
    if (one_thread) {
      EXPECT_NE(m.find("index count (3)"), std::string::npos) << m;
    }
  }
}

TEST(Preconditioner, ClonesShareOrDuplicate) {
  const Design d = make_design(three_factors(400, 3));
  const FePreconditioner add = build(d, additive(ReductionStrategy::ParallelReduction));
  const FePreconditioner add2 = add.clone();
  // Cloning the additive form keeps the same entries and pool, as the pointer equality shows.
  EXPECT_EQ(add.additive()->executor.entries(), add2.additive()->executor.entries());
  EXPECT_EQ(add.additive()->executor.pool(), add2.additive()->executor.pool());
  EXPECT_EQ(add2.additive()->reduction, ReductionStrategy::ParallelReduction);
  const FePreconditioner mul = build(d, multiplicative());
  const FePreconditioner mul2 = mul.clone();
  // The multiplicative clone shares the first entry's cross table and must give identical bits.
  EXPECT_EQ(mul.entries()[0].solver().cross(), mul2.entries()[0].solver().cross());
  const auto x = random_vec(d.n_dofs(), 1);
  std::vector<double> y1(d.n_dofs()), y2(d.n_dofs());
  mul.apply(x, y1);
  mul2.apply(x, y2);
  EXPECT_TRUE(same_bits(y1, y2));

  // Rebuilt from parts: statistics recomputed, checks refuse bad parts.
  std::vector<Entry> entries(add.entries().begin(), add.entries().end());
  // Rebuilding checks its parts: a scratch size one too large and a DOF count one too small are
  // both refused.
  const std::uint64_t ms = add.additive()->executor.max_scratch();
  EXPECT_FALSE(FePreconditioner::additive_from_parts(entries, d.n_dofs(), ms + 1).has_value());
  EXPECT_FALSE(FePreconditioner::additive_from_parts(entries, d.n_dofs() - 1, ms).has_value());
  auto back = FePreconditioner::additive_from_parts(entries, d.n_dofs(), ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->additive()->stats.total_scatter_dofs, add.additive()->stats.total_scatter_dofs);
  // The rebuilt form does not carry the configured reduction and reports Auto, while its
  // statistics match the original.
  EXPECT_EQ(back->additive()->reduction, ReductionStrategy::Auto);
}

}  // namespace
