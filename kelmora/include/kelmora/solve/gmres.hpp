#pragma once
// Right-preconditioned restarted GMRES(m) from x0 = 0: the basis is built
// from A M v and the update is x += M V y, so the monitored residual is the
// true residual b - A x.
//
// Inner products and norms follow kelmora/vector.hpp (plain sums in
// ascending index order). The work arrays are made once per call (or once
// per KrylovWorkspace, for a caller that solves several systems of one size
// in turn) and reused by every cycle; nothing is allocated inside the cycles.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/lib.hpp"
#include "kelmora/solve.hpp"
#include "kelmora/vector.hpp"
#include "platform/checked.hpp"

namespace kelmora::solve::gmres {

// The work arrays of one call for restart length m and dimension n. All
// matrices are column-major. The basis and the directions are left
// uninitialised: a cycle writes every column it reads (column 0 of V from the
// residual, column k+1 from w, z_k by M, which writes all of its output) and
// reads no column of an earlier cycle. The small arrays start at 0.0.
struct KrylovBuffers {
  // Sizes of m and n whose byte counts overflow are an internal failure.
  KrylovBuffers(std::uint64_t restart, std::uint64_t n);

  std::size_t m = 0;
  std::size_t n = 0;
  std::span<double> v;  // basis, n x (m+1): column j at v[j*n .. j*n+n)
  std::span<double> z;  // preconditioned directions z_j = M v_j, n x m
  std::vector<double> h;  // Hessenberg matrix, (m+1) x m: H(i, j) = h[j*(m+1)+i]
  std::vector<double> cs;  // rotation cosines, m
  std::vector<double> sn;  // rotation sines, m
  std::vector<double> g;  // rotated right-hand side, m+1
  std::vector<double> w;  // receives A z_k, n
  std::vector<double> y;  // back-substitution result, m

  // Leading dimension of h.
  std::size_t ld() const noexcept { return m + 1; }

 private:
  std::unique_ptr<double[]> vz_;  // V, then Z
};

// Buffers kept from one call to the next by a caller that solves several
// systems of one size in turn (the refinement rounds of a solve): made by the
// first call, reused by every later call of the same restart and dimension,
// remade for another. Not for concurrent calls.
class KrylovWorkspace {
 public:
  KrylovBuffers& fit(std::uint64_t restart, std::uint64_t n) {
    if (!buf_ || buf_->m != restart || buf_->n != n) {
      buf_.reset();
      buf_ = std::make_unique<KrylovBuffers>(restart, n);
    }
    return *buf_;
  }

 private:
  std::unique_ptr<KrylovBuffers> buf_;
};

// Orthogonalises w against basis columns 0..k (modified Gram-Schmidt, each
// coefficient taken against the partly orthogonalised w), stores the
// coefficients in H(0..k, k) and the remaining norm in H(k+1, k). Returns
// (norm of the orthogonalised w, NaN-ignoring largest |coefficient|).
// `basis` has columns of w.size() entries; `ld` is the leading dimension of h.
std::pair<double, double> modified_gram_schmidt(std::span<double> w, std::span<const double> basis,
                                                std::span<double> h, std::size_t ld, std::size_t k);

// Applies rotations 0..k-1 to column k of H; nothing for k = 0.
void apply_previous_givens(std::span<double> h, std::size_t ld, std::span<const double> cs,
                           std::span<const double> sn, std::size_t k);

// Solves the leading j x j upper triangle of H against g into y[0..j). A
// coefficient whose pivot is 0 or of magnitude below (|rhs| + 1) * 1e-14 *
// `scale` is 0.0; `scale` is the magnitude of H's entries (the cycle's
// largest coefficient or w norm), the 1 that of the solve's right-hand side.
void solve_upper_triangular(std::span<const double> h, std::size_t ld, std::span<const double> g, std::size_t j,
                            std::span<double> y, double scale);

namespace detail {

// r = c b - A x, c a power of two; returns the norm of r.
template <kelmora::Operator A>
std::expected<double, kelmora::error::ApplyError> residual(const A& a, std::span<const double> b, double c,
                                                           std::span<const double> x, std::span<double> r) {
  if (auto e = kelmora::try_apply(a, x, r); !e) return std::unexpected(std::move(e.error()));
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) r[i] = b[i] * c - r[i];
  return kelmora::vector::norm(r.data(), n);
}

}  // namespace detail

// Solves a x = b to the residual params.tol * ||b|| within `params.maxiter`
// Arnoldi steps over all cycles of at most `params.restart` steps (0 is taken
// as 1).
// `iterations` counts Arnoldi steps. b = 0 gives x = 0, converged, without
// applying A or M; a b with an infinite or NaN entry gives x = 0, not
// converged, likewise. Scaling b by a power of two scales x by it, bit for bit
// (short of overflow and subnormals). An application error of A or M ends the
// call with SolveError::OperatorApply and no x.
// `workspace` holds the work arrays between calls (see KrylovWorkspace); the
// results are those of a call with fresh buffers.
template <kelmora::Operator A, kelmora::Operator M>
std::expected<KrylovOutcome, kelmora::error::SolveError> gmres_solve(const A& a, const M& m, std::span<const double> b,
                                                                     const GmresParams& params,
                                                                     KrylovWorkspace& workspace) {
  using kelmora::error::SolveError;
  const double tol = params.tol;
  const std::uint64_t maxiter = params.maxiter;
  const std::uint64_t restart = params.restart;
  platform::check_size("GMRES: b", b.size(), a.nrows());
  const std::size_t n = b.size();

  const double norm_b = kelmora::vector::norm(b.data(), n);
  if (norm_b == 0.0) return KrylovOutcome{std::vector<double>(n, 0.0), 0, true};
  if (!std::isfinite(norm_b)) return KrylovOutcome{std::vector<double>(n, 0.0), 0, false};

  // The method runs on 2^-e b, whose norm lies in [1, 2), and returns 2^e x:
  // every step commutes exactly with that scaling, while its absolute
  // constants become relative to b.
  const auto [down, up] = kelmora::vector::Pow2Scale::of(norm_b);

  // A cycle never takes more than maxiter steps, so the buffers need no
  // more columns than that; a restart of 0 could make no progress and is
  // taken as 1. Step counts and results are those of the given restart.
  std::uint64_t mm = restart < maxiter ? restart : maxiter;
  if (mm == 0) mm = 1;

  std::vector<double> x(n, 0.0);
  std::vector<double> r(n, 0.0);
  KrylovBuffers& buf = workspace.fit(mm, n);
  for (std::size_t i = 0; i < n; ++i) r[i] = b[i] * down;
  const double target = tol * kelmora::vector::norm(r.data(), n);
  std::uint64_t count = 0;

  const std::size_t ld = buf.ld();
  double* const xp = x.data();
  double* const rp = r.data();
  double* const vp = buf.v.data();
  double* const zp = buf.z.data();
  double* const hp = buf.h.data();
  double* const wp = buf.w.data();
  const std::span<double> w(buf.w);
  auto outcome = [&](std::uint64_t iterations, bool converged) {
    for (std::size_t i = 0; i < n; ++i) xp[i] *= up;
    return KrylovOutcome{std::move(x), iterations, converged};
  };

  for (;;) {
    auto beta_or = detail::residual(a, b, down, x, r);
    if (!beta_or) return std::unexpected(SolveError::operator_apply(std::move(beta_or.error())));
    const double beta = *beta_or;
    if (beta <= target) return outcome(count, true);
    if (maxiter <= count) return outcome(count, false);
    // An exact residual (reachable only with a negative or NaN target):
    // scaling by 1/0 would destroy the exact x.
    if (beta == 0.0) return outcome(count, false);

    for (double& e : buf.h) e = 0.0;
    for (double& e : buf.cs) e = 0.0;
    for (double& e : buf.sn) e = 0.0;
    for (double& e : buf.g) e = 0.0;
    buf.g[0] = beta;

    const double inv_beta = 1.0 / beta;
    for (std::size_t i = 0; i < n; ++i) vp[i] = rp[i] * inv_beta;

    const std::uint64_t c0 = count;
    const std::uint64_t left = maxiter - count;
    const std::size_t steps = static_cast<std::size_t>(mm < left ? mm : left);
    double scale = 0.0;

    enum class Exit { Converged, Limit, Breakdown, Restart };
    Exit exit = Exit::Restart;
    std::size_t j = 0;

    for (std::size_t k = 0; k < steps; ++k) {
      double* const zk = zp + k * n;
      const std::span<double> zk_span(zk, n);
      if (auto e = kelmora::try_apply(m, std::span<const double>(vp + k * n, n), zk_span); !e) {
        return std::unexpected(SolveError::operator_apply(std::move(e.error())));
      }
      if (auto e = kelmora::try_apply(a, std::span<const double>(zk, n), w); !e) {
        return std::unexpected(SolveError::operator_apply(std::move(e.error())));
      }

      const auto [wnorm, hmax] =
          modified_gram_schmidt(w, std::span<const double>(vp, (k + 1) * n), buf.h, ld, k);
      // The magnitude of this cycle's coefficients so far, for the breakdown
      // test and the back-substitution; it starts afresh every cycle.
      scale = std::fmax(std::fmax(scale, hmax), wnorm);
      apply_previous_givens(buf.h, ld, buf.cs, buf.sn, k);

      double* const hk = hp + k * ld;
      const double d = std::hypot(hk[k], hk[k + 1]);
      double c = 1.0;
      double s = 0.0;
      if (d != 0.0) {
        c = hk[k] / d;
        s = hk[k + 1] / d;
      }
      buf.cs[k] = c;
      buf.sn[k] = s;
      hk[k] = c * hk[k] + s * hk[k + 1];
      hk[k + 1] = 0.0;
      const double gk = buf.g[k];
      const double gk1 = buf.g[k + 1];
      buf.g[k] = c * gk + s * gk1;
      buf.g[k + 1] = c * gk1 - s * gk;
      const double res = std::fabs(buf.g[k + 1]);

      if (res <= target) {
        exit = Exit::Converged;
        j = k + 1;
        count += k + 1;
        break;
      }
      if (k == maxiter - c0 - 1) {
        exit = Exit::Limit;
        j = k + 1;
        count = maxiter;
        break;
      }
      if (!(wnorm > 1e-14 * scale)) {
        exit = Exit::Breakdown;
        j = k + 1;
        count += k + 1;
        break;
      }
      const double inv_w = 1.0 / wnorm;
      double* const vk1 = vp + (k + 1) * n;
      for (std::size_t i = 0; i < n; ++i) vk1[i] = wp[i] * inv_w;
      if (k + 1 == steps) {
        j = steps;
        count += steps;
      }
    }

    solve_upper_triangular(buf.h, ld, buf.g, j, buf.y, scale);
    for (std::size_t l = 0; l < j; ++l) {
      const double yl = buf.y[l];
      const double* const zl = zp + l * n;
      for (std::size_t i = 0; i < n; ++i) xp[i] = xp[i] + yl * zl[i];
    }

    switch (exit) {
      case Exit::Restart:
        break;
      case Exit::Converged:
        return outcome(count, true);
      case Exit::Limit:
        return outcome(maxiter, false);
      case Exit::Breakdown: {
        auto rn = detail::residual(a, b, down, x, r);
        if (!rn) return std::unexpected(SolveError::operator_apply(std::move(rn.error())));
        return outcome(count, *rn <= target);
      }
    }
  }
}

// The same with buffers of its own.
template <kelmora::Operator A, kelmora::Operator M>
std::expected<KrylovOutcome, kelmora::error::SolveError> gmres_solve(const A& a, const M& m, std::span<const double> b,
                                                                     const GmresParams& params) {
  KrylovWorkspace workspace;
  return gmres_solve(a, m, b, params, workspace);
}

}  // namespace kelmora::solve::gmres
