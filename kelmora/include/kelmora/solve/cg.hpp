#pragma once
// Preconditioned conjugate gradients from x0 = 0 for a symmetric positive
// semi-definite A and a symmetric preconditioner M.
//
// Inner products and norms follow kelmora/vector.hpp (plain sums in
// ascending index order), so a solve is bitwise reproducible whenever A and M
// are. The call owns five vectors of n entries and allocates nothing inside
// its loop.

#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/lib.hpp"
#include "kelmora/solve.hpp"
#include "kelmora/vector.hpp"
#include "platform/checked.hpp"

namespace kelmora::solve::cg {

// Solves a x = b to the relative residual `params.tol` (recursive residual
// over the norm of b) within `params.maxiter` iterations. `iterations` is
// the number of products A p formed. b = 0 gives x = 0, converged, without
// applying A or M; a b with an infinite or NaN entry gives x = 0, not
// converged, likewise.
// Scaling b by a power of two scales x by it, bit for bit (short of overflow
// and subnormals). An application error of A or M ends the call with
// SolveError::OperatorApply and no x.
template <kelmora::Operator A, kelmora::Operator M>
std::expected<KrylovOutcome, kelmora::error::SolveError> cg_solve(const A& a, const M& m, std::span<const double> b,
                                                                  const KrylovParams& params) {
  const double tol = params.tol;
  const std::uint64_t maxiter = params.maxiter;
  platform::check_size("conjugate gradients: b", b.size(), a.nrows());
  const std::size_t n = b.size();
  constexpr double kTiny = 0x1p-52;
  constexpr double kMinNormal = 0x1p-1022;

  const double norm_b = kelmora::vector::norm(b.data(), n);
  if (norm_b == 0.0) return KrylovOutcome{std::vector<double>(n, 0.0), 0, true};
  if (!std::isfinite(norm_b)) return KrylovOutcome{std::vector<double>(n, 0.0), 0, false};

  // The method runs on 2^-e b, whose norm lies in [1, 2), and returns 2^e x:
  // every step commutes exactly with that scaling, while its absolute
  // constants become relative to b.
  const auto [down, up] = kelmora::vector::Pow2Scale::of(norm_b);

  std::vector<double> x(n, 0.0);
  std::vector<double> r(n, 0.0);
  std::vector<double> z(n, 0.0);
  std::vector<double> q(n, 0.0);
  std::vector<double> p(n, 0.0);
  double* xp = x.data();
  double* rp = r.data();
  double* zp = z.data();
  double* qp = q.data();
  double* pp = p.data();
  for (std::size_t i = 0; i < n; ++i) rp[i] = b[i] * down;
  const double bnorm = kelmora::vector::norm(rp, n);
  auto outcome = [&](std::uint64_t iterations, bool converged) {
    for (std::size_t i = 0; i < n; ++i) xp[i] *= up;
    return KrylovOutcome{std::move(x), iterations, converged};
  };

  if (auto e = kelmora::try_apply(m, std::span<const double>(r), std::span<double>(z)); !e) {
    return std::unexpected(kelmora::error::SolveError::operator_apply(std::move(e.error())));
  }
  for (std::size_t i = 0; i < n; ++i) pp[i] = zp[i];
  double rz = kelmora::vector::dot(rp, zp, n);
  if (maxiter == 0) return KrylovOutcome{std::move(x), 0, false};

  // Fixed for the whole call; fmax ignores a NaN rz.
  const double thr = std::fmax(std::fabs(rz), kMinNormal) * kTiny;

  for (std::uint64_t k = 1;; ++k) {
    if (auto e = kelmora::try_apply(a, std::span<const double>(p), std::span<double>(q)); !e) {
      return std::unexpected(kelmora::error::SolveError::operator_apply(std::move(e.error())));
    }
    const double pq = kelmora::vector::dot(pp, qp, n);
    // Loss of positive curvature (a NaN goes on).
    if (pq <= 0.0) return outcome(k, false);

    const double alpha = rz / pq;
    double rr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      xp[i] = alpha * pp[i] + xp[i];
      rp[i] = rp[i] - alpha * qp[i];
      rr += rp[i] * rp[i];
    }
    if (std::sqrt(rr) / bnorm <= tol) return outcome(k, true);

    if (auto e = kelmora::try_apply(m, std::span<const double>(r), std::span<double>(z)); !e) {
      return std::unexpected(kelmora::error::SolveError::operator_apply(std::move(e.error())));
    }
    const double rz_new = kelmora::vector::dot(rp, zp, n);
    // Breakdown of r'z (a NaN goes on).
    if (std::fabs(rz_new) < thr) return outcome(k, false);

    const double beta = rz_new / rz;
    for (std::size_t i = 0; i < n; ++i) pp[i] = zp[i] + beta * pp[i];
    if (k >= maxiter) return outcome(maxiter, false);
    rz = rz_new;
  }
}

}  // namespace kelmora::solve::cg
