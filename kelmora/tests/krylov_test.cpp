/*
 * Tests for the conjugate-gradient and GMRES solvers. They cover exit order and the exact number
 * of operator and preconditioner applications, accuracy against dense Eigen solves, and results
 * under power-of-two scaling that must match bit for bit. They also cover GMRES restart clamping,
 * buffer sizing, workspace reuse and its helper routines, and bitwise agreement between the
 * library sparse product and a serial loop. Operators are plain types with nrows and apply.
 * Counted wraps one, adds a counted try_apply and can inject a failure, which is how application
 * counts and error propagation are observed.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/lib.hpp"
#include "kelmora/solve.hpp"
#include "kelmora/solve/cg.hpp"
#include "kelmora/solve/gmres.hpp"
#include "kelmora/sparse_matrix.hpp"
#include "platform/failure.hpp"

namespace {

using kelmora::IdentityOperator;
using kelmora::error::ApplyError;
using kelmora::error::LocalSolveError;
using kelmora::error::SolveError;
using kelmora::solve::KrylovOutcome;
using kelmora::sparse_matrix::SparseMatrix;
namespace cg = kelmora::solve::cg;
namespace gmres = kelmora::solve::gmres;
using Result = std::expected<KrylovOutcome, SolveError>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A dense matrix as an operator (Eigen's product; bits do not matter here).
class Dense {
 public:
  explicit Dense(Eigen::MatrixXd a) : a_(std::move(a)) {}
  std::uint64_t nrows() const { return static_cast<std::uint64_t>(a_.rows()); }
  void apply(std::span<const double> x, std::span<double> y) const {
    // Wraps the spans as Eigen vectors without copying; y must hold a_.rows() entries.
    Eigen::Map<Eigen::VectorXd>(y.data(), a_.rows()) = a_ * Eigen::Map<const Eigen::VectorXd>(x.data(), a_.cols());
  }
  const Eigen::MatrixXd& matrix() const { return a_; }

 private:
  Eigen::MatrixXd a_;
};

// Writes NaN everywhere.
struct NanOperator {
  std::uint64_t n;
  std::uint64_t nrows() const { return n; }
  void apply(std::span<const double>, std::span<double> y) const {
    for (double& v : y) v = kNaN;
  }
};

// The one injected error. The count test expects its text in the solver's message: subdomain 3,
// message "pivot lost", context "ctx.local".
ApplyError sample_error() { return ApplyError::local_solve(3, LocalSolveError{"pivot lost", "ctx.local"}); }

// Counts fallible applications; the application numbered `fail_at` (from 1;
// 0 = never) reports sample_error() without touching y.
template <class Inner>
class Counted {
 public:
  Counted(const Inner& inner, std::uint64_t fail_at = 0) : inner_(&inner), fail_at_(fail_at) {}
  std::uint64_t nrows() const { return inner_->nrows(); }
  void apply(std::span<const double> x, std::span<double> y) const { inner_->apply(x, y); }
  // Only try_apply is counted. The failing call is counted too, and it returns before the inner
  // apply, so y keeps whatever it held.
  std::expected<void, ApplyError> try_apply(std::span<const double> x, std::span<double> y) const {
    ++calls;
    if (calls == fail_at_) return std::unexpected(sample_error());
    inner_->apply(x, y);
    return {};
  }
  // Mutable so a wrapper held through a const reference can still count.
  mutable std::uint64_t calls = 0;

 private:
  const Inner* inner_;
  std::uint64_t fail_at_;
};

// tridiag(-1, 2.5, -1) of order n: SPD with n distinct eigenvalues, so
// neither method finishes in fewer than n steps at a tight tolerance.
Eigen::MatrixXd tridiagonal(int n) {
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    a(i, i) = 2.5;
    if (i + 1 < n) a(i, i + 1) = a(i + 1, i) = -1.0;
  }
  return a;
}

// Compares bit patterns rather than values, so +0.0 against -0.0 and differing NaNs count as
// mismatches.
void expect_bitwise(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "entry " << i;
  }
}

void expect_same(const Result& a, const Result& b) {
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->iterations, b->iterations);
  EXPECT_EQ(a->converged, b->converged);
  expect_bitwise(a->x, b->x);
}

// ---------------------------------------------------------------------------
// Exit order and application counts.

enum class Method { CG, GMRES };
enum class System { Tridiagonal, Identity, Nan, Zero };
// Ramp is 1..n. E1 is the first unit vector. Inf and NaN are the ramp with entry 3 replaced.
enum class Rhs { Zero, Ramp, E1, Inf, NaN };

struct CountCase {
  const char* name;
  Method method;
  System system;
  Rhs rhs;
  double tol;
  std::uint64_t maxiter;
  std::uint64_t restart;
  // Application number at which M fails; 0 means M never fails.
  std::uint64_t m_fails_at;
  // Expected: an error, or the outcome; then the applications of A and M.
  bool error;
  std::uint64_t iterations;
  bool converged;
  std::uint64_t a_calls;
  std::uint64_t m_calls;
};

// A b with zero norm, or with an infinite or NaN entry, returns before any application, and only
// the zero case counts as converged. CG declares convergence only after a step: at tol 2 it takes
// one step, and with maxiter 0 it stops unconverged after computing z = M b. GMRES can accept its
// starting residual with zero iterations. A failing M surfaces as an error, carrying the counts
// reached up to that point.
TEST(KrylovCounts, ExitsAndApplicationCounts) {
  constexpr auto C = Method::CG;
  constexpr auto G = Method::GMRES;
  constexpr auto T = System::Tridiagonal;
  // For GMRES, each restart cycle applies A once for its residual and then once per step, and
  // applies M once per step. Maxiter 7 with restart 2 runs cycles of 2, 2, 2 and 1 steps, which is
  // 4 + 7 = 11 A applications and 7 M applications. M failing on its third call with restart 2
  // comes after one full cycle (3 A) plus the next residual, giving 4. CG applies M once before
  // any A, because r = b at x = 0; each step then adds one A and one M, so maxiter 3 gives 3 A and
  // 4 M.
  const CountCase cases[] = {
      // name                        meth sys rhs        tol    maxit m  fail  err  it conv  A  M
      {"cg b = 0", C, T, Rhs::Zero, 1e-8, 10, 0, 0, false, 0, true, 0, 0},
      {"cg b infinite", C, T, Rhs::Inf, 1e-8, 10, 0, 0, false, 0, false, 0, 0},
      {"cg b NaN", C, T, Rhs::NaN, 1e-8, 10, 0, 0, false, 0, false, 0, 0},
      {"cg maxiter 0", C, T, Rhs::Ramp, 1e-8, 0, 0, 0, false, 0, false, 0, 1},
      {"cg maxiter 0 tol 2", C, T, Rhs::Ramp, 2.0, 0, 0, 0, false, 0, false, 0, 1},
      {"cg tol 2", C, T, Rhs::Ramp, 2.0, 10, 0, 0, false, 1, true, 1, 1},
      {"cg maxiter 1", C, T, Rhs::Ramp, 1e-12, 1, 0, 0, false, 1, false, 1, 2},
      {"cg maxiter 3", C, T, Rhs::Ramp, 1e-12, 3, 0, 0, false, 3, false, 3, 4},
      {"cg maxiter 4", C, T, Rhs::Ramp, 1e-12, 4, 0, 0, false, 4, false, 4, 5},
      {"cg identity e1", C, System::Identity, Rhs::E1, 1e-12, 10, 0, 0, false, 1, true, 1, 1},
      {"cg NaN operator", C, System::Nan, Rhs::Ramp, 1e-8, 5, 0, 0, false, 5, false, 5, 6},
      // p'Ap = 0 exactly is a loss of curvature.
      {"cg zero operator", C, System::Zero, Rhs::Ramp, 1e-8, 10, 0, 0, false, 1, false, 1, 1},
      {"cg M fails first", C, T, Rhs::Ramp, 1e-12, 10, 0, 1, true, 0, false, 0, 1},
      {"cg M fails third", C, T, Rhs::Ramp, 1e-12, 10, 0, 3, true, 0, false, 2, 3},
      {"gmres b = 0", G, T, Rhs::Zero, 1e-8, 10, 3, 0, false, 0, true, 0, 0},
      {"gmres b infinite", G, T, Rhs::Inf, 1e-8, 10, 3, 0, false, 0, false, 0, 0},
      {"gmres b NaN", G, T, Rhs::NaN, 1e-8, 10, 3, 0, false, 0, false, 0, 0},
      {"gmres maxiter 0", G, T, Rhs::Ramp, 1e-8, 0, 3, 0, false, 0, false, 1, 0},
      {"gmres maxiter 0 tol 2", G, T, Rhs::Ramp, 2.0, 0, 3, 0, false, 0, true, 1, 0},
      {"gmres tol 2", G, T, Rhs::Ramp, 2.0, 10, 3, 0, false, 0, true, 1, 0},
      {"gmres maxiter 1", G, T, Rhs::Ramp, 1e-12, 1, 3, 0, false, 1, false, 2, 1},
      {"gmres m > maxiter", G, T, Rhs::Ramp, 1e-12, 3, 10, 0, false, 3, false, 4, 3},
      {"gmres maxiter = 2m", G, T, Rhs::Ramp, 1e-12, 4, 2, 0, false, 4, false, 6, 4},
      {"gmres restart cycles", G, T, Rhs::Ramp, 1e-12, 7, 2, 0, false, 7, false, 11, 7},
      {"gmres identity e1", G, System::Identity, Rhs::E1, 1e-12, 10, 3, 0, false, 1, true, 2, 1},
      {"gmres NaN operator", G, System::Nan, Rhs::Ramp, 1e-8, 5, 3, 0, false, 1, false, 3, 1},
      {"gmres NaN operator last step", G, System::Nan, Rhs::Ramp, 1e-8, 1, 3, 0, false, 1, false, 2, 1},
      // w = 0 at once: res = 0 converges; the zero pivot gives x = 0, not 0/0.
      {"gmres zero operator", G, System::Zero, Rhs::Ramp, 1e-8, 10, 3, 0, false, 1, true, 2, 1},
      {"gmres M fails first", G, T, Rhs::Ramp, 1e-12, 10, 3, 1, true, 0, false, 1, 1},
      {"gmres M fails third", G, T, Rhs::Ramp, 1e-12, 10, 5, 3, true, 0, false, 3, 3},
      {"gmres M fails in cycle 2", G, T, Rhs::Ramp, 1e-12, 10, 2, 3, true, 0, false, 4, 3},
  };
  // The order matches the tridiagonal matrix, so at tol 1e-12 no method finishes within these
  // small maxiter values, and the counts stay exact.
  const int n = 8;
  const Dense tri(tridiagonal(n));
  const Dense eye(Eigen::MatrixXd::Identity(n, n));
  const NanOperator nan{static_cast<std::uint64_t>(n)};
  const Dense zero(Eigen::MatrixXd::Zero(n, n));
  const IdentityOperator id(n);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<double> b(n, 0.0);
    if (tc.rhs != Rhs::Zero && tc.rhs != Rhs::E1) {
      for (int i = 0; i < n; ++i) b[i] = 1.0 + i;
    }
    if (tc.rhs == Rhs::E1) b[0] = 1.0;
    if (tc.rhs == Rhs::Inf) b[3] = std::numeric_limits<double>::infinity();
    if (tc.rhs == Rhs::NaN) b[3] = kNaN;
    // The preconditioner is the identity, wrapped so it can be counted and made to fail at
    // m_fails_at.
    Counted<IdentityOperator> m(id, tc.m_fails_at);
    Result out;
    std::uint64_t a_calls = 0;
    // A generic lambda, so each operator type gets its own Counted wrapper; the count is copied
    // out before the wrapper goes out of scope.
    auto run = [&](const auto& inner) {
      Counted a(inner);
      out = tc.method == Method::CG
                ? cg::cg_solve(a, m, b, {.tol = tc.tol, .maxiter = tc.maxiter})
                : gmres::gmres_solve(a, m, b, {.tol = tc.tol, .maxiter = tc.maxiter, .restart = tc.restart});
      a_calls = a.calls;
    };
    if (tc.system == System::Tridiagonal) run(tri);
    if (tc.system == System::Identity) run(eye);
    if (tc.system == System::Nan) run(nan);
    if (tc.system == System::Zero) run(zero);

    EXPECT_EQ(a_calls, tc.a_calls);
    EXPECT_EQ(m.calls, tc.m_calls);
    if (tc.error) {
      ASSERT_FALSE(out.has_value());
      // The apply error wraps the local-solve error: "operator apply failed: ", then "subdomain 3
      // local solve failed: ", then the context, then the message.
      EXPECT_EQ(out.error().to_string(), "operator apply failed: subdomain 3 local solve failed: ctx.local: pivot lost");
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->iterations, tc.iterations);
    EXPECT_EQ(out->converged, tc.converged);
    ASSERT_EQ(out->x.size(), static_cast<std::size_t>(n));
    // x keeps its zero start when nothing was done, or when A is zero.
    if (tc.rhs == Rhs::Zero || tc.iterations == 0 || tc.system == System::Zero) {
      for (double v : out->x) EXPECT_EQ(v, 0.0);
    }
    if (tc.system == System::Identity) {
      EXPECT_EQ(out->x[0], 1.0);
    }
  }
}

TEST(KrylovCounts, OnlyAnExactlyZeroRightHandSideReturnsAtOnce) {
  // A norm far below 2^-52 is solved like any other; only b = 0 (either
  // sign) returns at once.
  const Dense tri(tridiagonal(4));
  const IdentityOperator id(4);
  for (int method = 0; method < 2; ++method) {
    auto run = [&](double scale) {
      const std::vector<double> b = {scale, 0.0, 0.0, 0.0};
      return method == 0 ? cg::cg_solve(tri, id, b, {.tol = 1e-8, .maxiter = 10})
                         : gmres::gmres_solve(tri, id, b, {.tol = 1e-8, .maxiter = 10, .restart = 4});
    };
    const Result unit = run(1.0);
    ASSERT_TRUE(unit.has_value());
    ASSERT_TRUE(unit->converged);
    // Both scales are far below 2^-52. Each must still take the same number of steps as b = e1,
    // and give x divided by the scale within 1e-14 of the unit result.
    for (double scale : {0x1p-53, 1e-300}) {
      SCOPED_TRACE(scale);
      const Result out = run(scale);
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(out->converged);
      EXPECT_EQ(out->iterations, unit->iterations);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(out->x[i] / scale, unit->x[i], 1e-14) << i;
    }
  }
  const std::vector<double> negative_zero(4, -0.0);
  // Every entry is -0.0, so the norm is zero: the solve converges without a single application of
  // A.
  Counted a(tri);
  const Result out = gmres::gmres_solve(a, id, negative_zero, {.tol = 1e-8, .maxiter = 10, .restart = 4});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->converged);
  EXPECT_EQ(a.calls, 0u);
}

TEST(KrylovCounts, WrongRightHandSideLengthFails) {
  const Dense tri(tridiagonal(4));
  const IdentityOperator id(4);
  const std::vector<double> b(3, 1.0);
  // A b of length 3 against a 4-row operator raises InternalFailure rather than returning an error
  // value.
  EXPECT_THROW((void)cg::cg_solve(tri, id, b, {.tol = 1e-8, .maxiter = 10}), platform::InternalFailure);
  EXPECT_THROW((void)gmres::gmres_solve(tri, id, b, {.tol = 1e-8, .maxiter = 10, .restart = 2}),
               platform::InternalFailure);
}

// ---------------------------------------------------------------------------
// Accuracy against dense Eigen solves.

double true_residual(const Eigen::MatrixXd& a, const std::vector<double>& b, const std::vector<double>& x) {
  // Computes the residual ||b - A x|| directly in Eigen, apart from any residual estimate the
  // solvers keep.
  const Eigen::Map<const Eigen::VectorXd> bv(b.data(), static_cast<Eigen::Index>(b.size()));
  const Eigen::Map<const Eigen::VectorXd> xv(x.data(), static_cast<Eigen::Index>(x.size()));
  return (bv - a * xv).norm();
}

// Conjugate gradients stop at an r'z below 2^-52 of its first value, so
// they are asked for no more than about the square root of that.
constexpr double kCgTol = 1e-7;

Eigen::MatrixXd random_spd(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd b(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b(i, j) = u(rng);
  return b * b.transpose() + 0.5 * Eigen::MatrixXd::Identity(n, n);
}

std::vector<double> random_rhs(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(n);
  for (double& v : b) v = u(rng);
  return b;
}

// Diagonal scaling, symmetric.
class Jacobi {
 public:
  // Stores the reciprocal of each diagonal entry, so the diagonal must be nonzero; every matrix
  // passed here has a positive diagonal.
  explicit Jacobi(const Eigen::MatrixXd& a) : inv_(a.diagonal().cwiseInverse()) {}
  std::uint64_t nrows() const { return static_cast<std::uint64_t>(inv_.size()); }
  void apply(std::span<const double> x, std::span<double> y) const {
    for (Eigen::Index i = 0; i < inv_.size(); ++i) y[i] = inv_[i] * x[i];
  }

 private:
  Eigen::VectorXd inv_;
};

// One forward Gauss-Seidel sweep, y = (D + L)^-1 x: not symmetric.
class ForwardSweep {
 public:
  // Keeps the lower triangle with its diagonal. apply copies x into y, then solves with it in
  // place.
  explicit ForwardSweep(const Eigen::MatrixXd& a) : lower_(a.triangularView<Eigen::Lower>()) {}
  std::uint64_t nrows() const { return static_cast<std::uint64_t>(lower_.rows()); }
  void apply(std::span<const double> x, std::span<double> y) const {
    Eigen::Map<Eigen::VectorXd> yv(y.data(), lower_.rows());
    yv = Eigen::Map<const Eigen::VectorXd>(x.data(), lower_.rows());
    lower_.triangularView<Eigen::Lower>().solveInPlace(yv);
  }

 private:
  Eigen::MatrixXd lower_;
};

TEST(KrylovAccuracy, SpdSystemsMatchEigen) {
  const double tol = 1e-10;
  for (int n : {1, 5, 30}) {
    SCOPED_TRACE(n);
    const Dense a(random_spd(n, 100 + n));
    const std::vector<double> b = random_rhs(n, 7 + n);
    const Eigen::VectorXd ref = a.matrix().llt().solve(Eigen::Map<const Eigen::VectorXd>(b.data(), n));
    const double bnorm = Eigen::Map<const Eigen::VectorXd>(b.data(), n).norm();
    const Jacobi jac(a.matrix());
    const IdentityOperator id(n);
    const Result outs[] = {cg::cg_solve(a, id, b, {.tol = kCgTol, .maxiter = 500}),
                           cg::cg_solve(a, jac, b, {.tol = kCgTol, .maxiter = 500}),
                           gmres::gmres_solve(a, id, b, {.tol = tol, .maxiter = 500, .restart = 10}),
                           gmres::gmres_solve(a, jac, b, {.tol = tol, .maxiter = 500, .restart = 4})};
    for (int k = 0; k < 4; ++k) {
      const Result& out = outs[k];
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(out->converged) << out->iterations;
      // The first two results come from CG, so they are held to kCgTol, and the GMRES results to
      // tol, each with a slack factor of 10.
      EXPECT_LE(true_residual(a.matrix(), b, out->x), 10 * (k < 2 ? kCgTol : tol) * bnorm);
      const Eigen::Map<const Eigen::VectorXd> xv(out->x.data(), n);
      // The error against the Cholesky solution must be within 1e-6 of its norm.
      EXPECT_LE((xv - ref).norm(), 1e-6 * ref.norm());
    }
  }
}

TEST(KrylovAccuracy, OneByOneSystem) {
  const Dense a(Eigen::MatrixXd::Constant(1, 1, 4.0));
  const IdentityOperator id(1);
  const std::vector<double> b = {3.0};
  const Result out = cg::cg_solve(a, id, b, {.tol = 1e-8, .maxiter = 10});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->converged);
  EXPECT_EQ(out->iterations, 1u);
  // One CG step on 4x = 3 runs as follows: r = z = p = 3, Ap = 12, r'z = 9 and p'Ap = 36. So alpha
  // = 0.25 and x = 0.75 exactly, after which the residual is zero.
  EXPECT_DOUBLE_EQ(out->x[0], 0.75);
}

TEST(KrylovAccuracy, SingularConsistentLaplacian) {
  // Weighted graph Laplacian of a ring with chords (one null vector, the
  // constants), stored as a sparse matrix; b = L x_true is consistent.
  const int n = 40;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  Eigen::MatrixXd l = Eigen::MatrixXd::Zero(n, n);
  auto edge = [&](int i, int j) {
    const double w = u(rng);
    l(i, j) -= w;
    l(j, i) -= w;
    l(i, i) += w;
    l(j, j) += w;
  };
  for (int i = 0; i < n; ++i) edge(i, (i + 1) % n);
  // Each edge subtracts w off the diagonal and adds w to both diagonal entries, so every row sums
  // to zero. That makes the constants the null vector.
  for (int i = 0; i < n; i += 5) edge(i, (i + 13) % n);
  // CSR is built row by row from the nonzeros in column order; indptr starts at 0 and gains one
  // end offset per row.
  std::vector<std::uint32_t> indptr{0}, indices;
  std::vector<double> values;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (l(i, j) != 0.0) {
        indices.push_back(static_cast<std::uint32_t>(j));
        values.push_back(l(i, j));
      }
    }
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  auto a = SparseMatrix::create(indptr, indices, values, n);
  ASSERT_TRUE(a.has_value());
  const std::vector<double> xt = random_rhs(n, 9);
  std::vector<double> b(n);
  // b = L x_true through the library's own product, so b lies in the range of L and the singular
  // system is consistent.
  a->matvec(xt, b);
  const double bnorm = Eigen::Map<const Eigen::VectorXd>(b.data(), n).norm();
  const double tol = 1e-9;
  const IdentityOperator id(n);
  const Jacobi jac(l);
  const Result outs[] = {cg::cg_solve(*a, id, b, {.tol = kCgTol, .maxiter = 1000}),
                         cg::cg_solve(*a, jac, b, {.tol = kCgTol, .maxiter = 1000}),
                         gmres::gmres_solve(*a, id, b, {.tol = tol, .maxiter = 1000, .restart = 20}),
                         gmres::gmres_solve(*a, jac, b, {.tol = tol, .maxiter = 1000, .restart = 8})};
  for (int k = 0; k < 4; ++k) {
    const Result& out = outs[k];
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->converged) << out->iterations;
    // The null space makes x unique only up to a constant, so x is checked to be finite and to
    // have a small residual, not to match x_true.
    for (double v : out->x) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LE(true_residual(l, b, out->x), 10 * (k < 2 ? kCgTol : tol) * bnorm);
  }
}

TEST(KrylovAccuracy, GmresWithNonSymmetricPreconditioner) {
  const double tol = 1e-10;
  const int n = 30;
  for (bool nonsymmetric_a : {false, true}) {
    SCOPED_TRACE(nonsymmetric_a);
    Eigen::MatrixXd m = random_spd(n, 3);
    // This entry breaks the symmetry of A as well. The sweep is built from the modified matrix,
    // and a nonsymmetric M rules out CG.
    if (nonsymmetric_a) m(0, n - 1) += 2.0;
    const Dense a(m);
    const ForwardSweep gs(m);
    const std::vector<double> b = random_rhs(n, 4);
    const double bnorm = Eigen::Map<const Eigen::VectorXd>(b.data(), n).norm();
    // A restart of 50 exceeds n = 30; a restart of 5 forces many cycles.
    for (std::uint64_t restart : {5u, 50u}) {
      const Result out = gmres::gmres_solve(a, gs, b, {.tol = tol, .maxiter = 2000, .restart = restart});
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(out->converged);
      EXPECT_LE(true_residual(m, b, out->x), 10 * tol * bnorm);
    }
  }
}

// CG's r'z threshold is 2^-52 of the first r'z, fixed for the call: at
// tol 0 a slowly converging system stops there, long before maxiter (a
// threshold taken from each previous r'z would never fire).
TEST(KrylovCounts, RzThresholdIsFixedPerCall) {
  // diag(1 .. 1e4), eigenvalues spread geometrically: r'z falls steadily,
  // never by 2^52 in one step.
  const int n = 200;
  std::vector<double> d(n);
  // The entries are d_i = 1e4^(i/(n-1)), running from 1 to 1e4.
  for (int i = 0; i < n; ++i) d[i] = std::pow(1e4, i / (n - 1.0));
  struct Diagonal {
    const std::vector<double>* d;
    std::uint64_t nrows() const { return d->size(); }
    void apply(std::span<const double> x, std::span<double> y) const {
      for (std::size_t i = 0; i < d->size(); ++i) y[i] = (*d)[i] * x[i];
    }
  } inner{&d};
  const Counted a(inner);
  const IdentityOperator id0(n);
  const Counted id(id0);
  const Result out = cg::cg_solve(a, id, random_rhs(n, 6), {.tol = 0.0, .maxiter = 2000});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->converged);
  EXPECT_LT(out->iterations, 1000u);
  // Each step applies A once, and M gets one extra call for the first z.
  EXPECT_EQ(a.calls, out->iterations);
  EXPECT_EQ(id.calls, out->iterations + 1);  // the exit after z = M r
}

// ---------------------------------------------------------------------------
// Scale: the methods solve on b scaled to norm [1, 2), so b times a power of
// two gives x times it, bit for bit, from 2^-1000 to 2^1000 (where the plain
// sum of squares underflows or overflows).

TEST(KrylovScale, PowerOfTwoTimesBGivesThatTimesXBitwise) {
  const int n = 12;
  const Dense a(random_spd(n, 21));
  const Jacobi jac(a.matrix());
  const IdentityOperator id(n);
  const std::vector<double> b = random_rhs(n, 22);
  // Cases 4 and 5 are capped by maxiter, so only the first four are expected to converge.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    auto run = [&](const std::vector<double>& rhs) {
      switch (k) {
        case 0: return cg::cg_solve(a, id, rhs, {.tol = kCgTol, .maxiter = 200});
        case 1: return cg::cg_solve(a, jac, rhs, {.tol = kCgTol, .maxiter = 200});
        case 2: return gmres::gmres_solve(a, id, rhs, {.tol = 1e-12, .maxiter = 200, .restart = 5});
        case 3: return gmres::gmres_solve(a, jac, rhs, {.tol = 1e-12, .maxiter = 200, .restart = 30});
        case 4: return cg::cg_solve(a, id, rhs, {.tol = kCgTol, .maxiter = 3});  // stopped by maxiter
        default: return gmres::gmres_solve(a, jac, rhs, {.tol = 1e-12, .maxiter = 7, .restart = 3});
      }
    };
    const Result base = run(b);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->converged, k < 4);
    for (int e : {-1000, -600, -60, 1, 40, 600, 1000}) {
      SCOPED_TRACE(e);
      std::vector<double> be(b);
      // ldexp multiplies by 2^e. At e = 1000, summing the squares of the scaled entries would
      // overflow, and at -1000 it would underflow.
      for (double& v : be) v = std::ldexp(v, e);
      const Result out = run(be);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->iterations, base->iterations);
      EXPECT_EQ(out->converged, base->converged);
      std::vector<double> want(base->x);
      for (double& v : want) v = std::ldexp(v, e);
      // The iteration count, the flag and every bit of x must equal the base result times 2^e.
      expect_bitwise(out->x, want);
    }
  }
}

// The operator times a power of two c gives x over c, bit for bit: the
// GMRES back-substitution guard follows the Hessenberg scale.
TEST(KrylovScale, OperatorScaleIsIrrelevant) {
  const int n = 12;
  const Eigen::MatrixXd m = random_spd(n, 23);
  const std::vector<double> b = random_rhs(n, 24);
  const IdentityOperator id(n);
  const Dense a1(m);
  const Result cg1 = cg::cg_solve(a1, id, b, {.tol = kCgTol, .maxiter = 200});
  const Result gm1 = gmres::gmres_solve(a1, id, b, {.tol = 1e-12, .maxiter = 200, .restart = 5});
  ASSERT_TRUE(cg1 && gm1);
  for (double c : {0x1p-100, 0x1p100}) {
    SCOPED_TRACE(c);
    // A times c must give the same iterations, and x times c must equal the unscaled x bit for
    // bit.
    const Dense ac(m * c);
    const Result cgc = cg::cg_solve(ac, id, b, {.tol = kCgTol, .maxiter = 200});
    const Result gmc = gmres::gmres_solve(ac, id, b, {.tol = 1e-12, .maxiter = 200, .restart = 5});
    ASSERT_TRUE(cgc && gmc);
    for (const auto& [one, scaled] : {std::pair{&cg1, &cgc}, std::pair{&gm1, &gmc}}) {
      EXPECT_TRUE((*scaled)->converged);
      EXPECT_EQ((*scaled)->iterations, (*one)->iterations);
      std::vector<double> back((*scaled)->x);
      for (double& v : back) v *= c;
      expect_bitwise(back, (*one)->x);
    }
  }
}

// ---------------------------------------------------------------------------
// Restart length and buffer sizing; degenerate tolerances.

TEST(KrylovGmres, RestartZeroActsAsOne) {
  const Dense a(tridiagonal(12));
  const IdentityOperator id(12);
  const std::vector<double> b = random_rhs(12, 2);
  const Result zero = gmres::gmres_solve(a, id, b, {.tol = 1e-10, .maxiter = 3000, .restart = 0});
  const Result one = gmres::gmres_solve(a, id, b, {.tol = 1e-10, .maxiter = 3000, .restart = 1});
  // Restart 0 gives the same iterations, flag and bits as restart 1.
  expect_same(zero, one);
  EXPECT_TRUE(zero->converged);
  // Without convergence it still stops at maxiter.
  const Result capped = gmres::gmres_solve(a, id, b, {.tol = 1e-14, .maxiter = 7, .restart = 0});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->iterations, 7u);
  EXPECT_FALSE(capped->converged);
}

TEST(KrylovGmres, HugeRestartIsSizedByMaxiter) {
  const Dense a(tridiagonal(16));
  const IdentityOperator id(16);
  const std::vector<double> b = random_rhs(16, 3);
  // A restart of 2^40, or the largest uint64, behaves exactly like restart 10 = maxiter, so the
  // buffers never grow past maxiter.
  const Result huge = gmres::gmres_solve(a, id, b, {.tol = 1e-14, .maxiter = 10, .restart = std::uint64_t{1} << 40});
  const Result ten = gmres::gmres_solve(a, id, b, {.tol = 1e-14, .maxiter = 10, .restart = 10});
  expect_same(huge, ten);
  EXPECT_EQ(huge->iterations, 10u);
  const Result max =
      gmres::gmres_solve(a, id, b, {.tol = 1e-14, .maxiter = 10, .restart = std::numeric_limits<std::uint64_t>::max()});
  expect_same(max, ten);
}

TEST(KrylovGmres, BufferByteCountOverflowFails) {
  using gmres::KrylovBuffers;
  // From the sizes below, the first argument is the restart m and the second is n. (2^40 + 1) *
  // 2^30 elements times 8 bytes does not fit in 64 bits. Neither does max + 1, nor 2 * 2^62
  // elements times 8 bytes.
  EXPECT_THROW(KrylovBuffers(std::uint64_t{1} << 40, std::uint64_t{1} << 30), platform::InternalFailure);
  EXPECT_THROW(KrylovBuffers(std::numeric_limits<std::uint64_t>::max(), 1), platform::InternalFailure);
  EXPECT_THROW(KrylovBuffers(1, std::uint64_t{1} << 62), platform::InternalFailure);
  const KrylovBuffers ok(3, 5);
  // For m = 3 and n = 5: v is (m+1)n = 20, z is mn = 15, h is (m+1)m = 12, g is m+1 = 4, cs is m =
  // 3 and w is n = 5.
  EXPECT_EQ(ok.v.size(), 20u);
  EXPECT_EQ(ok.z.size(), 15u);
  EXPECT_EQ(ok.h.size(), 12u);
  EXPECT_EQ(ok.g.size(), 4u);
  EXPECT_EQ(ok.cs.size(), 3u);
  EXPECT_EQ(ok.w.size(), 5u);
}

TEST(KrylovGmres, WorkspaceLeftoversNeverReachTheResult) {
  // Calls sharing one workspace, its basis and directions poisoned with NaN
  // before each, give the bits of calls with fresh buffers: no entry is read
  // before it is written. Several cycles, a restart exit and a limit exit.
  const Dense a(random_spd(9, 3));
  const Jacobi jac(a.matrix());
  gmres::KrylovWorkspace shared;
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<double> b = random_rhs(9, seed);
    using kelmora::solve::GmresParams;
    for (const GmresParams p : {GmresParams{.tol = 1e-12, .maxiter = 200, .restart = 4},
                                GmresParams{.tol = 1e-12, .maxiter = 6, .restart = 4}}) {
      const Result fresh = gmres::gmres_solve(a, jac, b, p);
      // fit returns the buffers the next call will use for restart 4 and order 9, so they are
      // poisoned after it.
      gmres::KrylovBuffers& buf = shared.fit(4, 9);
      std::fill(buf.v.begin(), buf.v.end(), kNaN);
      std::fill(buf.z.begin(), buf.z.end(), kNaN);
      const Result reused = gmres::gmres_solve(a, jac, b, p, shared);
      expect_same(fresh, reused);
      // The same address: fit keeps the existing buffers when the sizes match.
      EXPECT_EQ(&shared.fit(4, 9), &buf);  // kept for the next call
    }
  }
}

// diag(1, 2) whose product applied to the iterate after the first cycle
// returns b exactly, as an exactly solved system would: the restart then
// sees a zero residual.
class ExactAfterRestart {
 public:
  std::uint64_t nrows() const { return 2; }
  void apply(std::span<const double> x, std::span<double> y) const {
    ++calls;
    // Call 1 is the starting residual and call 2 is the single step; call 3 is the residual after
    // the restart, which returns b, so r = 0.
    if (calls == 3) {
      y[0] = 1.0;
      y[1] = 1.0;
      return;
    }
    y[0] = x[0];
    y[1] = 2.0 * x[1];
  }
  mutable int calls = 0;
};

TEST(KrylovGmres, ZeroResidualAfterRestartKeepsX) {
  for (double tol : {-1.0, kNaN}) {
    SCOPED_TRACE(tol);
    const ExactAfterRestart a;
    const IdentityOperator id(2);
    const std::vector<double> b = {1.0, 1.0};
    // Neither -1 nor NaN can be met as a tolerance, so converged is false. The zero residual still
    // ends the solve after one step, three A calls and a finite x.
    const Result out = gmres::gmres_solve(a, id, b, {.tol = tol, .maxiter = 10, .restart = 1});
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->converged);
    EXPECT_EQ(out->iterations, 1u);
    EXPECT_EQ(a.calls, 3);
    for (double v : out->x) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(KrylovGmres, NegativeToleranceStaysFinite) {
  // A = I, b = e1: the first step solves exactly, w vanishes, and the
  // breakdown exit reports the true residual against a negative target.
  const Dense eye(Eigen::MatrixXd::Identity(3, 3));
  const IdentityOperator id(3);
  const std::vector<double> b = {1.0, 0.0, 0.0};
  for (std::uint64_t restart : {1u, 3u}) {
    const Result g = gmres::gmres_solve(eye, id, b, {.tol = -1.0, .maxiter = 10, .restart = restart});
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->converged);
    EXPECT_EQ(g->iterations, 1u);
    // With A = I, the one step yields x equal to b exactly.
    EXPECT_EQ(g->x, b);
  }
  const Dense a(tridiagonal(6));
  const IdentityOperator id6(6);
  const std::vector<double> b6 = random_rhs(6, 1);
  for (const Result& out : {cg::cg_solve(a, id6, b6, {.tol = -1.0, .maxiter = 40}),
                            gmres::gmres_solve(a, id6, b6, {.tol = -1.0, .maxiter = 40, .restart = 2})}) {
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->converged);
    // Forty steps on an order-6 system must stay finite even though the target is never reached.
    for (double v : out->x) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(KrylovGmres, BackSubstitutionZeroesTinyPivots) {
  // Upper triangles of order 1 or 2 (ld 3) against g; a pivot is dropped
  // when 0 or below (|t| + 1) * 1e-14 * scale, t its right-hand side.
  struct Case {
    const char* name;
    double h00, h01, h11;
    double g0, g1;
    std::size_t j;
    double scale;
    double y0, y1;
  };
  const double p = 0x1p-100;
  const Case cases[] = {
      {"tiny second pivot", 2.0, 1.0, 1e-20, 4.0, 1.0, 2, 1.0, 2.0, 0.0},
      {"regular", 2.0, 1.0, 0.5, 4.0, 1.0, 2, 1.0, 1.0, 2.0},
      {"regular at scale 2^-100", 2.0 * p, p, 0.5 * p, 4.0, 1.0, 2, 2.0 * p, 0x1p100, 0x1p101},
      {"tiny at scale 2^-100", 2.0 * p, p, 1e-20 * p, 4.0, 1.0, 2, 2.0 * p, 0x1p101, 0.0},
      {"large rhs drops the pivot", 1e-13, 0.0, 0.0, 100.0, 0.0, 1, 1.0, 0.0, kNaN},
      {"small rhs keeps it", 1e-13, 0.0, 0.0, 0.5, 0.0, 1, 1.0, 0.5 / 1e-13, kNaN},
      {"zero pivot at scale 0", 0.0, 0.0, 0.0, 1.0, 0.0, 1, 0.0, 0.0, kNaN},
  };
  const std::size_t ld = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // h is column-major with leading dimension ld, so column c starts at c * ld.
    std::vector<double> h(ld * 2, 0.0);
    h[0] = c.h00;
    h[ld + 0] = c.h01;
    h[ld + 1] = c.h11;
    const std::vector<double> g = {c.g0, c.g1, 0.0};
    std::vector<double> y(2, kNaN);
    // Tracing the cases: in "regular", y1 = 1/0.5 = 2 and y0 = (4 - 1*2)/2 = 1. In "tiny second
    // pivot", 1e-20 < (1+1)*1e-14, so y1 = 0 and y0 = 4/2 = 2. In "large rhs drops the pivot",
    // 1e-13 < (100+1)*1e-14, so y0 = 0. In "small rhs keeps it", (0.5+1)*1e-14 < 1e-13, so y0 =
    // 0.5/1e-13.
    gmres::solve_upper_triangular(h, ld, g, c.j, y, c.scale);
    EXPECT_EQ(y[0], c.y0);
    if (c.j == 2) {
      EXPECT_EQ(y[1], c.y1);
    }
  }
}

// The identity times 2^60 for the first `cycle` applications, then the
// identity: a preconditioner that changes between restart cycles (Z keeps
// the directions, so GMRES allows it).
class LoudFirstCycle {
 public:
  LoudFirstCycle(std::uint64_t n, std::uint64_t cycle) : n_(n), cycle_(cycle) {}
  std::uint64_t nrows() const { return n_; }
  void apply(std::span<const double> x, std::span<double> y) const {
    // calls_ counts every application, and the first cycle_ of them are scaled by 2^60. With cycle
    // 3 and restart 3, that covers exactly the first cycle, since GMRES applies M once per step.
    const double c = calls_++ < cycle_ ? 0x1p60 : 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = c * x[i];
  }

 private:
  std::uint64_t n_;
  std::uint64_t cycle_;
  mutable std::uint64_t calls_ = 0;
};

TEST(KrylovGmres, ScaleStartsAfreshEveryCycle) {
  // The first cycle's coefficients are 2^60 times those of the next ones;
  // carried over, its scale would call every later step a breakdown (or
  // drop its pivots) and stall the method.
  const Dense a(tridiagonal(8));
  const std::vector<double> b = random_rhs(8, 5);
  const IdentityOperator id(8);
  const Result plain = gmres::gmres_solve(a, id, b, {.tol = 1e-10, .maxiter = 200, .restart = 3});
  const LoudFirstCycle m(8, 3);
  const Result out = gmres::gmres_solve(a, m, b, {.tol = 1e-10, .maxiter = 200, .restart = 3});
  ASSERT_TRUE(plain && out);
  ASSERT_TRUE(plain->converged);
  EXPECT_TRUE(out->converged);
  // Allows at most three extra steps over the plain run. The residual must fall by a factor of
  // 1e-9 from ||b||, which is the residual at x = 0.
  EXPECT_LE(out->iterations, plain->iterations + 3);
  EXPECT_LE(true_residual(a.matrix(), b, out->x), 1e-9 * true_residual(a.matrix(), b, std::vector<double>(8, 0.0)));
}

TEST(KrylovGmres, GramSchmidtAndRotations) {
  // Basis e0, e1 of R^3; w = (3, -4, 12): coefficients 3, -4, rest 12.
  const std::size_t ld = 3;
  const std::vector<double> basis = {1, 0, 0, 0, 1, 0};
  std::vector<double> w = {3.0, -4.0, 12.0};
  std::vector<double> h(ld * 2, 0.0);
  // Argument 1 is column j = 1, so it starts at ld and the basis holds j + 1 = 2 vectors. The
  // coefficients are 3 and -4, and the norm of what remains, 12, goes below them. hmax is 4, the
  // largest coefficient magnitude, not counting that norm.
  const auto [wnorm, hmax] = gmres::modified_gram_schmidt(w, basis, h, ld, 1);
  EXPECT_EQ(wnorm, 12.0);
  EXPECT_EQ(hmax, 4.0);
  EXPECT_EQ(h[ld + 0], 3.0);
  EXPECT_EQ(h[ld + 1], -4.0);
  EXPECT_EQ(h[ld + 2], 12.0);
  // w is left as the unnormalised remainder.
  EXPECT_EQ(w, (std::vector<double>{0.0, 0.0, 12.0}));
  // A rotation by (0, 1) swaps entries 0 and 1 of column 1 with a sign.
  const std::vector<double> cs = {0.0}, sn = {1.0};
  // The pair (3, -4) becomes (c*3 + s*(-4), -s*3 + c*(-4)) = (-4, -3) with c = 0 and s = 1.
  gmres::apply_previous_givens(h, ld, cs, sn, 1);
  EXPECT_EQ(h[ld + 0], -4.0);
  EXPECT_EQ(h[ld + 1], -3.0);
  // Column 0 is left alone.
  gmres::apply_previous_givens(h, ld, cs, sn, 0);
  EXPECT_EQ(h[0], 0.0);
}

// ---------------------------------------------------------------------------
// Determinism over thread counts (runs again with the pool at 1 and 4).

// The same matrix through a plain serial loop.
class SerialCsr {
 public:
  explicit SerialCsr(const SparseMatrix& a) : a_(&a) {}
  std::uint64_t nrows() const { return a_->nrows(); }
  void apply(std::span<const double> x, std::span<double> y) const {
    const auto ptr = a_->indptr();
    const auto col = a_->indices();
    const auto val = a_->values();
    for (std::uint64_t i = 0; i < a_->nrows(); ++i) {
      double s = 0.0;
      // Sums each row in storage order, left to right.
      for (std::uint32_t k = ptr[i]; k < ptr[i + 1]; ++k) s += val[k] * x[col[k]];
      // Adding 0.0 turns a -0.0 row sum into +0.0.
      y[i] = s + 0.0;
    }
  }

 private:
  const SparseMatrix* a_;
};

// A Gramian-like SPD matrix: random weighted graph Laplacian plus a small
// diagonal shift, rows unsorted.
SparseMatrix laplacian_like(std::uint32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
  std::vector<double> diag(n, 1e-3);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int e = 0; e < 3; ++e) {
      // Three random neighbours within 300 places ahead, modulo n. j never equals i here, but the
      // same j can repeat, giving duplicate entries in a row.
      const std::uint32_t j = (i + 1 + static_cast<std::uint32_t>(rng() % 300)) % n;
      // Weights range from 0.25 to 0.25 + 999/500 = 2.248.
      const double w = 0.25 + static_cast<double>(rng() % 1000) / 500.0;
      rows[i].push_back({j, -w});
      rows[j].push_back({i, -w});
      // Each diagonal is 1e-3 plus its row's weights, which makes the matrix strictly diagonally
      // dominant and so SPD.
      diag[i] += w;
      diag[j] += w;
    }
  }
  std::vector<std::uint32_t> indptr{0}, indices;
  std::vector<double> values;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : rows[i]) {
      indices.push_back(j);
      values.push_back(w);
    }
    // The diagonal is appended last in each row, which is why it is read at ptr[i + 1] - 1 further
    // down.
    indices.push_back(i);
    values.push_back(diag[i]);
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  return std::move(*SparseMatrix::create(indptr, indices, values, n));
}

TEST(KrylovThreads, LargeSolvesMatchSerialReferenceBitwise) {
  const std::uint32_t n = 20000;
  const SparseMatrix a = laplacian_like(n, 77);
  const SerialCsr serial(a);
  std::vector<double> b(n);
  std::mt19937_64 rng(4);
  // Entries are k/1000 - 10 with k in 0..20000, covering -10 to 10.
  for (double& v : b) v = static_cast<double>(rng() % 20001) / 1000.0 - 10.0;
  std::vector<double> inv_diag(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto ptr = a.indptr();
    inv_diag[i] = 1.0 / a.values()[ptr[i + 1] - 1];
  }
  struct Diag {
    const std::vector<double>* d;
    std::uint64_t nrows() const { return d->size(); }
    void apply(std::span<const double> x, std::span<double> y) const {
      for (std::size_t i = 0; i < d->size(); ++i) y[i] = (*d)[i] * x[i];
    }
  } jac{&inv_diag};

  const Result cg_par = cg::cg_solve(a, jac, b, {.tol = 1e-10, .maxiter = 400});
  const Result cg_ser = cg::cg_solve(serial, jac, b, {.tol = 1e-10, .maxiter = 400});
  // The library product and the serial loop must give identical iterations, flags and bits.
  expect_same(cg_par, cg_ser);
  EXPECT_GT(cg_par->iterations, 10u);

  const Result gm_par = gmres::gmres_solve(a, jac, b, {.tol = 1e-10, .maxiter = 120, .restart = 30});
  const Result gm_ser = gmres::gmres_solve(serial, jac, b, {.tol = 1e-10, .maxiter = 120, .restart = 30});
  expect_same(gm_par, gm_ser);
  // More than 30 steps means at least one restart happened within the 120-step cap.
  EXPECT_GT(gm_par->iterations, 30u);
}

}  // namespace
