#pragma once
// Inner products and norms of f64 vectors, and the power-of-two scalings that
// make thresholds relative to the data.
//
// Summation order, for every inner product and norm of the Krylov methods
// and the solve driver: a plain sum from 0.0 in ascending index order. A
// vectorised form must keep that order of additions, so results are bitwise
// reproducible.
//
// `norm` neither overflows nor underflows for finite data: the plain sum of
// squares is used when it is finite and not tiny (the same bits as the plain
// formula), otherwise the squares are summed, in the same order, after an
// exact power-of-two prescale by the largest magnitude.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace kelmora::vector {

// sum of a_i * b_i.
inline double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// sum of v_i^2.
inline double sum_squares(const double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

namespace detail {

// The prescaled norm: NaN when an entry is NaN, infinity when one is
// infinite, else 2^e * sqrt(sum (2^-e v_i)^2), e the exponent of the largest
// magnitude.
inline double scaled_norm(const double* v, std::size_t n) {
  double amax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::fabs(v[i]);
    if (std::isnan(a)) return std::numeric_limits<double>::quiet_NaN();
    amax = std::max(amax, a);
  }
  if (amax == 0.0 || std::isinf(amax)) return amax;
  const int e = std::ilogb(amax);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = std::scalbn(v[i], -e);
    s += u * u;
  }
  return std::scalbn(std::sqrt(s), e);
}

}  // namespace detail

// Euclidean norm; NaN for any NaN entry.
inline double norm(const double* v, std::size_t n) {
  const double s = sum_squares(v, n);
  // Against a sum this large, squares that underflow add at most n * 2^-122
  // of it. NaN and infinity fail the test.
  if (s >= 0x1p-900 && s <= std::numeric_limits<double>::max()) return std::sqrt(s);
  return detail::scaled_norm(v, n);
}

inline double norm(std::span<const double> v) { return norm(v.data(), v.size()); }

// The exponent e with |v| * 2^-e in [1, 2), clamped to [-1022, 1022] so that
// 2^e and 2^-e are both normal numbers; 0 for 0, infinities and NaN.
// Multiplying by 2^-e and back is then exact wherever no result is
// subnormal.
inline int exponent_of(double v) {
  if (v == 0.0 || !std::isfinite(v)) return 0;
  return std::clamp(std::ilogb(v), -1022, 1022);
}

// 2^e, exact for e in [-1074, 1023].
inline double pow2(int e) { return std::ldexp(1.0, e); }

// The pair 2^-e, 2^e for the exponent e of v: multiplying by `down` takes v
// to [1, 2), by `up` back.
struct Pow2Scale {
  double down = 1.0;
  double up = 1.0;
  static Pow2Scale of(double v) {
    const int e = exponent_of(v);
    return Pow2Scale{pow2(-e), pow2(e)};
  }
};

}  // namespace kelmora::vector
