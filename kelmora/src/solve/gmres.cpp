/*
 * Sizes the GMRES working storage and supplies the Arnoldi step pieces: modified Gram-Schmidt
 * orthogonalisation of a new vector, application of earlier Givens rotations to a Hessenberg
 * column, and back-substitution for the coefficients. KrylovBuffers proves every element count and
 * their sum before allocating. H is stored by columns with leading dimension ld, so column k
 * starts at h + k * ld, and basis columns are contiguous blocks of n. Each step function checks
 * its indices against the buffer sizes and raises an internal failure on overrun.
 */
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "kelmora/solve/gmres.hpp"
#include "kelmora/vector.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"

namespace kelmora::solve::gmres {

namespace {

[[noreturn]] void too_large(std::uint64_t restart, std::uint64_t n) {
  platform::internal_failure("GMRES buffers: byte count overflows for restart " + std::to_string(restart) +
                             " and dimension " + std::to_string(n));
}

// a * b elements of f64, proven to fit a vector and to add up with `total`.
std::size_t elements(std::uint64_t a, std::uint64_t b, std::uint64_t& total, std::uint64_t restart,
                     std::uint64_t n) {
  // This bound keeps any byte count within ptrdiff_t: PTRDIFF_MAX / 8 elements.
  constexpr std::uint64_t kMaxElems =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
  // Both the product and the running total are bounded, so the sum of all the buffers below also
  // fits one allocation.
  const auto count = platform::checked_mul(a, b);
  if (!count || *count > kMaxElems) too_large(restart, n);
  const auto sum = platform::checked_add(total, *count);
  if (!sum || *sum > kMaxElems) too_large(restart, n);
  total = *sum;
  return static_cast<std::size_t>(*count);
}

}  // namespace

KrylovBuffers::KrylovBuffers(std::uint64_t restart, std::uint64_t n_) {
  // restart + 1 overflows only for restart = UINT64_MAX.
  const auto m1 = platform::checked_add(restart, 1);
  if (!m1) too_large(restart, n_);
  std::uint64_t total = 0;
  // V has restart + 1 basis columns of n, Z has restart columns, and H is (restart + 1) x restart.
  // For example, restart 30 and n 1000 give 31000, 30000 and 930 elements.
  const std::size_t nv = elements(n_, *m1, total, restart, n_);
  const std::size_t nz = elements(n_, restart, total, restart, n_);
  const std::size_t nh = elements(*m1, restart, total, restart, n_);
  elements(*m1, 4, total, restart, n_);  // bounds cs, sn, g and y together
  const std::size_t nw = elements(n_, 1, total, restart, n_);
  m = static_cast<std::size_t>(restart);
  n = static_cast<std::size_t>(n_);
  // Default-initialised: nothing is written here. A large block comes fresh
  // from the system, and only the columns a solve uses are faulted in.
  vz_.reset(new double[nv + nz]);
  // v and z share one block, with v first and z directly after it.
  v = std::span<double>(vz_.get(), nv);
  z = std::span<double>(vz_.get() + nv, nz);
  // Only a hint about the block; it does not change its contents.
  platform::memory::advise_huge_pages(vz_.get(), (nv + nz) * sizeof(double));
  h.assign(nh, 0.0);
  cs.assign(m, 0.0);
  sn.assign(m, 0.0);
  // g has m + 1 entries, and cs, sn and y m each, all within the (m + 1) * 4 bound counted above.
  g.assign(m + 1, 0.0);
  w.assign(nw, 0.0);
  y.assign(m, 0.0);
}

// For l = 0..k, h(l,k) = w·v_l and w -= h(l,k) v_l, and then h(k+1,k) = |w|. Returns that norm and
// the largest |h(l,k)|.
std::pair<double, double> modified_gram_schmidt(std::span<double> w, std::span<const double> basis,
                                                std::span<double> h, std::size_t ld, std::size_t k) {
  const std::size_t n = w.size();
  // Columns 0..k of the basis and entries H(0..k+1, k) must exist.
  if (k + 1 >= ld || basis.size() / (k + 1) < n || h.size() / ld <= k) {
    platform::internal_failure("modified Gram-Schmidt: step " + std::to_string(k) + " exceeds the buffers");
  }
  double* const wp = w.data();
  // Column k of H.
  double* const hk = h.data() + k * ld;
  double hmax = 0.0;
  for (std::size_t l = 0; l <= k; ++l) {
    const double* const vl = basis.data() + l * n;
    const double s = kelmora::vector::dot(wp, vl, n);
    hk[l] = s;
    // Each projection is taken against the w already reduced by the earlier columns, not against
    // the original w.
    for (std::size_t i = 0; i < n; ++i) wp[i] = wp[i] - s * vl[i];
    // std::fmax returns the other operand when one is NaN, so a NaN coefficient leaves hmax
    // unchanged.
    hmax = std::fmax(hmax, std::fabs(s));
  }
  // vector::norm neither overflows nor underflows for finite w.
  const double wnorm = kelmora::vector::norm(wp, n);
  hk[k + 1] = wnorm;
  return {wnorm, hmax};
}

// Applies rotations 0..k-1 to column k from the top down; rotation i mixes rows i and i + 1.
void apply_previous_givens(std::span<double> h, std::size_t ld, std::span<const double> cs,
                           std::span<const double> sn, std::size_t k) {
  // Column 0 has no earlier rotations to apply.
  if (k == 0) return;
  if (k >= ld || h.size() / ld <= k || cs.size() < k || sn.size() < k) {
    platform::internal_failure("Givens rotations: column " + std::to_string(k) + " exceeds the buffers");
  }
  double* const hk = h.data() + k * ld;
  for (std::size_t i = 0; i < k; ++i) {
    const double p1 = hk[i];
    const double p2 = hk[i + 1];
    // (p1, p2) becomes (c p1 + s p2, c p2 - s p1).
    hk[i] = p1 * cs[i] + p2 * sn[i];
    hk[i + 1] = p2 * cs[i] - p1 * sn[i];
  }
}

// Solves R y = g for j unknowns, with R(i,l) read at h[l * ld + i].
void solve_upper_triangular(std::span<const double> h, std::size_t ld, std::span<const double> g, std::size_t j,
                            std::span<double> y, double scale) {
  if (j == 0) return;
  if (j > ld || h.size() / ld < j || g.size() < j || y.size() < j) {
    platform::internal_failure("back-substitution: order " + std::to_string(j) + " exceeds the buffers");
  }
  // i runs from j - 1 down to 0, and each row uses the y values already found below it.
  for (std::size_t i = j; i-- > 0;) {
    double t = g[i];
    for (std::size_t l = i + 1; l < j; ++l) t = t - h[l * ld + i] * y[l];
    const double pivot = h[i * ld + i];
    // A pivot is treated as zero when |pivot| < (|t| + 1) * 1e-14 * scale, and y_i is then set to
    // 0 instead of dividing. For example, scale 1 and t 2 zero any pivot below 3e-14.
    const bool tiny = pivot == 0.0 || std::fabs(pivot) < (std::fabs(t) + 1.0) * 1e-14 * scale;
    y[i] = tiny ? 0.0 : t / pivot;
  }
}

}  // namespace kelmora::solve::gmres
