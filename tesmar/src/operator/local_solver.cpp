/*
 * Solves one subdomain's local system by block elimination. One block of unknowns is scaled by its
 * inverse diagonal. The other block's reduced system is solved with either a dense Cholesky factor
 * of its leading minor or an approximate factor sequence. The eliminated block is then recovered
 * by back-substitution. factor_dense_minor builds the dense factor, ReducedFactor::solve_in_place
 * applies whichever factor is held, and from_parts checks that the cross table, inverse diagonal
 * and reduced factor agree in size before solve_local_with_parallelism runs. The rhs buffer is
 * also workspace: the reduced right-hand side is written behind its first n_local entries.
 */
#include "tesmar/operator/local_solver.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "kelmora/schwarz/prefetch.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace tesmar::operator_::local_solver {

namespace {

// (m - 1)^2 for m >= 2, else 0; nothing when it does not fit u64.
std::optional<std::uint64_t> dense_factor_len(std::uint64_t m) {
  // Sizes 0 and 1 leave no minor to factor, so their factor is empty.
  if (m < 2) return 0;
  const std::uint64_t s = m - 1;
  // Bounding s by the u32 maximum keeps s * s inside u64; for example m = 2^32 + 2 gives s = 2^32
  // + 1, which is refused.
  if (s > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return s * s;
}

// Left-to-right sum from -0.0 divided by the count.
double mean(const double* v, std::size_t n) {
  // Starting at -0.0 keeps a sum of all -0.0 entries at -0.0, since 0.0 + -0.0 would give +0.0.
  // For n == 0 the result is 0/0, so callers test n > 0 first.
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s / static_cast<double>(n);
}

}  // namespace

// Factors the leading (m-1) x (m-1) minor in place. The last unknown is not factored and is pinned
// to zero when solving. Returns nothing when the minor is not positive definite.
std::optional<AnchoredDenseCholesky> AnchoredDenseCholesky::factor_dense_minor(std::vector<double> matrix,
                                                                               std::uint64_t m) {
  const auto len = dense_factor_len(m);
  // A size whose factor length overflows is an internal failure, not a refused factor.
  if (!len) platform::internal_failure("dense minor: no factor length for reduced size " + std::to_string(m));
  platform::check_size("dense minor: matrix", matrix.size(), *len);
  if (m < 2) return AnchoredDenseCholesky{{}, m};
  const auto n = static_cast<Eigen::Index>(m - 1);
  {
    Eigen::Map<Eigen::MatrixXd> map(matrix.data(), n, n);
    // LLT over a Ref writes L into the lower triangle of the caller's buffer itself, so no copy of
    // the matrix is made.
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(map);
    if (llt.info() != Eigen::Success) return std::nullopt;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double d = map(i, i);
      // Every pivot must be finite and positive, because solve_in_place divides by each one. The
      // negated test also rejects NaN.
      if (!(std::isfinite(d) && d > 0.0)) return std::nullopt;
    }
  }
  // The column-major lower triangle of L read row-major is L'; swap the two
  // triangles so the buffer holds L row-major with zeros above the diagonal.
  const auto un = static_cast<std::size_t>(n);
  double* const a = matrix.data();
  // For example, with n = 2, L(1,0) sits at index 1 in column-major order and moves to index 2
  // (row 1, column 0 row-major), and index 1 becomes zero.
  for (std::size_t j = 0; j < un; ++j) {
    for (std::size_t i = j + 1; i < un; ++i) {
      a[i * un + j] = a[j * un + i];
      a[j * un + i] = 0.0;
    }
  }
  return AnchoredDenseCholesky{std::move(matrix), m};
}

std::uint64_t ReducedFactor::size() const noexcept {
  if (const auto* d = std::get_if<Dense>(&kind)) return d->dim;
  return std::get<Approximate>(kind).factor_dim;
}

// Approximate factors solve the first factor_dim entries through their sequence. Dense factors do
// a forward then a backward triangular solve on the first dim - 1 entries and set entry dim - 1 to
// zero.
std::expected<void, kelmora::error::LocalSolveError> ReducedFactor::solve_in_place(std::span<double> x) const {
  if (const auto* approx = std::get_if<Approximate>(&kind)) {
    // Only this path reports a short buffer as an error; the dense path treats it as a checked
    // failure.
    if (x.size() < approx->factor_dim) {
      return std::unexpected(kelmora::error::LocalSolveError{"work buffer too small: got " + std::to_string(x.size()) +
                                                                 ", need at least " +
                                                                 std::to_string(approx->factor_dim),
                                                             kReducedApproxContext});
    }
    approx->sequence.solve_in_place(x.first(approx->factor_dim));
    return {};
  }
  const Dense& d = std::get<Dense>(kind);
  const std::uint64_t m = d.dim;
  if (m == 0) return {};
  platform::check_min_size("dense reduced solve: buffer", x.size(), m);
  if (m == 1) {
    // With one unknown, the minor is empty and the only entry is the pinned one.
    x[0] = 0.0;
    return {};
  }
  // The factor length is checked against dim here, once: a factor read back
  // from a record may be shorter than dim claims.
  const auto len = dense_factor_len(m);
  if (!len) platform::internal_failure("dense reduced solve: no factor length for size " + std::to_string(m));
  platform::check_size("dense reduced solve: factor", d.factor.size(), *len);
  const std::size_t n = m - 1;
  const double* const l = d.factor.data();
  double* const v = x.data();
  // Forward solve L y = b: row i of L is stored row-major, with its nonzeros at row[0..i].
  for (std::size_t i = 0; i < n; ++i) {
    double b = v[i];
    const double* const row = l + i * n;
    for (std::size_t j = 0; j < i; ++j) b -= row[j] * v[j];
    v[i] = b / row[i];
  }
  // Backward solve L' x = y: L'(i,j) equals L(j,i), read at l[j * n + i].
  for (std::size_t i = n; i-- > 0;) {
    double b = v[i];
    for (std::size_t j = i + 1; j < n; ++j) b -= l[j * n + i] * v[j];
    v[i] = b / l[i * n + i];
  }
  // For example, m = 3 gives n = 2: entries 0 and 1 are solved from four factor values, and entry
  // 2 is pinned to zero.
  v[n] = 0.0;
  return {};
}

// Returns nothing unless n_local equals n_a + n_b, inv_diag has one entry per eliminated row, and
// the reduced factor covers exactly the kept block.
std::optional<BlockElimSolver> BlockElimSolver::from_parts(std::shared_ptr<const gramian::cross_tab::CrossTab> cross,
                                                           std::vector<double> inv_diag, ReducedFactor reduced,
                                                           bool eliminate_first, std::uint64_t n_local,
                                                           std::uint64_t reduced_size) {
  if (!cross) return std::nullopt;
  const std::uint64_t n_a = cross->n_a();
  const std::uint64_t n_b = cross->n_b();
  // The first test catches n_a + n_b wrapping around u64.
  if (n_a + n_b < n_a || n_local != n_a + n_b) return std::nullopt;
  // e counts the eliminated unknowns, and k = n_local - e counts the kept ones.
  const std::uint64_t e = eliminate_first ? n_a : n_b;
  const std::uint64_t k = n_local - e;
  if (inv_diag.size() != e) return std::nullopt;
  if (const auto* d = std::get_if<ReducedFactor::Dense>(&reduced.kind)) {
    const auto len = dense_factor_len(d->dim);
    // A dense factor needs dim == k, (k-1)^2 factor values and reduced_size == k.
    if (d->dim != k || !len || d->factor.size() != *len || reduced_size != k) return std::nullopt;
  } else {
    const auto& a = std::get<ReducedFactor::Approximate>(reduced.kind);
    // An approximate factor may carry one slot beyond the k kept unknowns. The solve fills that
    // slot as the ground value in step 5.
    if (a.schur_dim != k || (a.factor_dim != k && a.factor_dim != k + 1) ||
        a.sequence.vertex_count() != a.factor_dim || reduced_size != a.factor_dim) {
      return std::nullopt;
    }
  }
  // Refused on overflow, because the solve requires an rhs of n_local + reduced_size entries.
  if (n_local + reduced_size < n_local) return std::nullopt;
  return BlockElimSolver(std::move(cross), std::move(inv_diag), std::move(reduced), eliminate_first, n_local,
                         reduced_size);
}

BlockElimSolver BlockElimSolver::create(std::shared_ptr<const gramian::cross_tab::CrossTab> cross,
                                        std::vector<double> inv_diag, ReducedFactor reduced, bool eliminate_first,
                                        std::uint64_t n_local, std::uint64_t reduced_size) {
  // Same checks as from_parts, but an inconsistent part is an internal failure here.
  auto s = from_parts(std::move(cross), std::move(inv_diag), std::move(reduced), eliminate_first, n_local,
                      reduced_size);
  if (!s) platform::internal_failure("block elimination solver: inconsistent parts");
  return std::move(*s);
}

void BlockElimSolver::prefetch() const noexcept {
  namespace pf = kelmora::schwarz::prefetch;
  const gramian::cross_tab::CrossTab& c = *cross_;
  // Both blocks are touched, because the solve uses one as E and the other as K.
  for (const csr_block::CsrBlock* b : {&c.ab(), &c.ba()}) {
    pf::span(b->indptr());
    pf::span(b->indices());
    pf::span(b->values());
  }
  pf::span(std::span<const double>(inv_diag_));
  // Only a dense factor's values are prefetched; an approximate factor's sequence is not touched
  // here.
  if (const auto* d = std::get_if<ReducedFactor::Dense>(&reduced_.kind)) pf::span(std::span<const double>(d->factor));
}

void BlockElimSolver::prefetch_objects() const noexcept {
  // Touches only the lines of the CrossTab object itself, not the arrays it points to.
  kelmora::schwarz::prefetch::lines(cross_.get(), sizeof(gramian::cross_tab::CrossTab));
}

// For each of out.size() rows, sets out[i] = y[i] + inv_diag[i] * (sum over the stored entries p
// of row i of val[p] * xk[idx[p]]).
void backsub_block_from_scaled_rhs(std::span<double> out, std::span<const double> y,
                                   const csr_block::CsrBlock& block, std::span<const double> inv_diag,
                                   std::span<const double> xk, bool parallel) {
  const std::size_t rows = out.size();
  platform::check_min_size("back-substitution: block rows", block.nrows(), rows);
  platform::check_min_size("back-substitution: y", y.size(), rows);
  platform::check_min_size("back-substitution: inv_diag", inv_diag.size(), rows);
  platform::check_min_size("back-substitution: xk", xk.size(), block.ncols());
  // Columns are below ncols <= len(xk): CsrBlock proves its structure.
  const std::uint32_t* const ptr = block.indptr().data();
  const std::uint32_t* const idx = block.indices().data();
  const double* const val = block.values().data();
  const double* const x = xk.data();
  const double* const yy = y.data();
  const double* const inv = inv_diag.data();
  double* const o = out.data();
  // Four rows at a time, each its own chain of additions in stored order
  // (the same sums as row after row), so that the chains overlap.
  auto run = [&](std::size_t b, std::size_t e) {
    std::size_t i = b;
    for (; i + 4 <= e; i += 4) {
      const std::uint32_t p0 = ptr[i], p1 = ptr[i + 1], p2 = ptr[i + 2], p3 = ptr[i + 3], p4 = ptr[i + 4];
      // len is the shortest of the four rows. For example, rows of lengths 3, 5, 2 and 4 share 2
      // interleaved steps, then add 1, 3, 0 and 2 more entries, each row still in stored order.
      const std::uint32_t len = std::min(std::min(p1 - p0, p2 - p1), std::min(p3 - p2, p4 - p3));
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::uint32_t t = 0; t < len; ++t) {
        s0 += val[p0 + t] * x[idx[p0 + t]];
        s1 += val[p1 + t] * x[idx[p1 + t]];
        s2 += val[p2 + t] * x[idx[p2 + t]];
        s3 += val[p3 + t] * x[idx[p3 + t]];
      }
      for (std::uint32_t p = p0 + len; p < p1; ++p) s0 += val[p] * x[idx[p]];
      for (std::uint32_t p = p1 + len; p < p2; ++p) s1 += val[p] * x[idx[p]];
      for (std::uint32_t p = p2 + len; p < p3; ++p) s2 += val[p] * x[idx[p]];
      for (std::uint32_t p = p3 + len; p < p4; ++p) s3 += val[p] * x[idx[p]];
      o[i] = yy[i] + s0 * inv[i];
      o[i + 1] = yy[i + 1] + s1 * inv[i + 1];
      o[i + 2] = yy[i + 2] + s2 * inv[i + 2];
      o[i + 3] = yy[i + 3] + s3 * inv[i + 3];
    }
    // Rows left over when b..e is not a multiple of four.
    for (; i < e; ++i) {
      double s = 0.0;
      for (std::uint32_t p = ptr[i]; p < ptr[i + 1]; ++p) s += val[p] * x[idx[p]];
      o[i] = yy[i] + s * inv[i];
    }
  };
  // Splits the work only when asked, when the rows pass the serial limit, and when the rows
  // average at least kBacksubMinRowEntries stored entries. Each run call writes only rows b..e of
  // out.
  if (parallel && rows > platform::pool::kSerialLimit && ptr[rows] - ptr[0] >= kBacksubMinRowEntries * rows) {
    platform::pool::for_each_piece(rows, platform::pool::kPieceLength,
                                   [&](std::size_t, std::size_t b, std::size_t e) { run(b, e); });
  } else {
    run(0, rows);
  }
}

// rhs is overwritten as workspace. sol receives the local solution in its first n_local entries.
// An error is returned only from an approximate reduced factor, and sol may then be partly
// written.
std::expected<void, kelmora::error::LocalSolveError> BlockElimSolver::solve_local_with_parallelism(
    std::span<double> rhs, std::span<double> sol, bool parallel) const {
  const std::uint64_t n_local = n_local_;
  const std::uint64_t h = reduced_size_;
  const gramian::cross_tab::CrossTab& cross = *cross_;
  const std::uint64_t n_a = cross.ab().nrows();
  const std::uint64_t kept_off = eliminate_first_ ? n_a : 0;
  // A first block larger than n_local would make the ranges of steps 1 and 11 wrong.
  if (n_a > n_local) {
    platform::internal_failure("local solve: a first block of " + std::to_string(n_a) + " rows for n_local " +
                               std::to_string(n_local));
  }
  // The reduced right-hand side of h entries is built at rhs[n_local..].
  platform::check_min_size("local solve: rhs", rhs.size(), platform::saturating_add(n_local, h));
  // The reduced solution is written at kept_off, so with eliminate_first it can pass n_local. For
  // example, n_a = 3, n_b = 2 and h = 3 need 6 entries for n_local = 5.
  platform::check_min_size("local solve: solution", sol.size(),
                           std::max(n_local, platform::saturating_add(kept_off, h)));
  // From here on the invariants of create() hold: k <= h, the blocks match.
  const std::uint64_t elim_off = eliminate_first_ ? 0 : n_a;
  const std::uint64_t e_size = eliminate_first_ ? n_a : n_local - n_a;
  const std::uint64_t k = n_local - e_size;
  const csr_block::CsrBlock& E = eliminate_first_ ? cross.ab() : cross.ba();
  const csr_block::CsrBlock& K = eliminate_first_ ? cross.ba() : cross.ab();
  double* const r = rhs.data();

  // 1. Sign flip of the second-factor block.
  for (std::size_t i = n_a; i < n_local; ++i) r[i] = -r[i];
  // 2. Centring.
  if (n_local > 0) {
    const double m1 = mean(r, n_local);
    for (std::size_t i = 0; i < n_local; ++i) r[i] -= m1;
  }
  // 3. Scaling of the eliminated block.
  const std::size_t n_scale = std::min<std::size_t>(inv_diag_.size(), e_size);
  // create() makes inv_diag exactly e_size long, so n_scale equals e_size.
  for (std::size_t j = 0; j < n_scale; ++j) r[elim_off + j] = inv_diag_[j] * r[elim_off + j];
  // 4. Reduced right-hand side r_k + K D_e^-1 r_e behind the local part.
  const std::span<double> reduced = rhs.subspan(n_local, h);
  // The scaled eliminated block stays in rhs, because step 9 reads it again as y.
  K.spmv_assign_add(rhs.subspan(elim_off, e_size), rhs.subspan(kept_off, k), reduced.first(k), parallel);
  // 5. Ground slot.
  if (h > k) reduced[k] = 0.0;
  // 6. Reduced centring (the ground slot included).
  if (h > 0) {
    const double m2 = mean(reduced.data(), h);
    for (std::size_t i = 0; i < h; ++i) reduced[i] -= m2;
  }
  // 7.-8. Reduced solve in the kept block's place in sol.
  const std::span<double> xk_slot = sol.subspan(kept_off, h);
  // The reduced factor solves in place, so the reduced right-hand side is first copied into its
  // slot in sol.
  std::copy(reduced.begin(), reduced.end(), xk_slot.begin());
  if (auto res = reduced_.solve_in_place(xk_slot); !res) return res;
  // 9. Back-substitution into the eliminated block; without eliminate_first
  // this overwrites a ground value left at sol[n_a].
  const std::span<const double> xk = eliminate_first_ ? std::span<const double>(sol.subspan(n_a))
                                                      : std::span<const double>(sol.first(n_a));
  backsub_block_from_scaled_rhs(sol.subspan(elim_off, e_size), rhs.subspan(elim_off, e_size), E, inv_diag_, xk,
                                parallel);
  // 10. Solution centring.
  double* const s = sol.data();
  if (n_local > 0) {
    const double m3 = mean(s, n_local);
    for (std::size_t i = 0; i < n_local; ++i) s[i] -= m3;
  }
  // 11. Sign flip back.
  for (std::size_t i = n_a; i < n_local; ++i) s[i] = -s[i];
  return {};
}

}  // namespace tesmar::operator_::local_solver
