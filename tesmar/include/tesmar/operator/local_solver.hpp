#pragma once
// The local solver of one subdomain: block elimination of the larger diagonal
// block, a factor of the other block's reduced (Schur complement) system,
// back-substitution, and the zero-mean fix of the null-space component.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/local_solve.hpp"
#include "nimbra/nimbra/decomposition.hpp"
#include "tesmar/operator/csr_block.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace tesmar::operator_::local_solver {

// Dense Cholesky factor of a reduced matrix of size `dim` whose last unknown
// is anchored at zero: L of the leading (dim - 1) x (dim - 1) block.
struct AnchoredDenseCholesky {
  // L row-major (entry (i, j) at i * (dim - 1) + j), zeros above the
  // diagonal; empty when dim < 2.
  std::vector<double> factor;
  std::uint64_t dim = 0;

  // Factorises `matrix` ((m - 1)^2 entries, column-major, symmetric; taken
  // over and factorised in place). Nothing when it is not numerically
  // positive definite: the factorisation reports failure, or some diagonal
  // entry of L is not finite and > 0 (a NaN pivot passes the factorisation's
  // own test). A length other than (m - 1)^2 is an internal failure.
  static std::optional<AnchoredDenseCholesky> factor_dense_minor(std::vector<double> matrix, std::uint64_t m);
};

// The factor of the reduced system.
struct ReducedFactor {
  struct Approximate {
    std::uint64_t factor_dim = 0;  // vertex count of the factorised graph: schur_dim, +1 with a ground vertex
    std::uint64_t schur_dim = 0;   // dimension of the Schur complement
    nimbra::nimbra::decomposition::EliminationSequence sequence;
  };
  using Dense = AnchoredDenseCholesky;

  std::variant<Approximate, Dense> kind;  // order: the record's tags 0 and 1

  bool is_dense() const noexcept { return std::holds_alternative<Dense>(kind); }
  // The length of the reduced right-hand side: factor_dim or dim.
  std::uint64_t size() const noexcept;

  // Solves in place on x[0..size()).
  // Dense: m = 0 does nothing, m = 1 sets x[0] = 0; otherwise forward and
  // backward substitution on x[0..m-1) and x[m-1] = 0. A factor whose length
  // is not (m - 1)^2, or x shorter than m, is an internal failure.
  // Approximate: x shorter than factor_dim fails with "work buffer too small:
  // got {len}, need at least {factor_dim}" under the context
  // "tesmar.local.block_elim.reduced_approx"; else the sequence is applied.
  std::expected<void, kelmora::error::LocalSolveError> solve_in_place(std::span<double> x) const;
};

inline constexpr const char* kReducedApproxContext = "tesmar.local.block_elim.reduced_approx";

// Block elimination solver of one subdomain, the system's local solver.
//
// Positions 0..n_a of a local vector are the first-factor levels, n_a..n_local
// the second-factor levels. The solve works in negated coordinates (second
// block sign-flipped), where the subdomain matrix is the component's graph
// Laplacian, and returns the solution whose negated form has zero mean.
//
// Invariants, proven by create() for every solver that exists, so the solve
// checks only its buffer lengths on entry. A decoded record must pass the
// same check (from_parts) before it becomes a solver:
//   - `cross` is non-null; its blocks are well-formed CSR (CsrBlock proves
//     that), ab is n_a x n_b and ba n_b x n_a, diag_a has n_a entries and
//     diag_b n_b (CrossTab proves that);
//   - n_local = n_a + n_b (no wrap-around);
//   - eliminated size e = n_a when eliminate_first, else n_b; kept size
//     k = n_local - e; inv_diag has exactly e entries;
//   - Dense: dim = k, factor has (k - 1)^2 entries (none for k < 2), and
//     reduced_size = k;
//   - Approximate: schur_dim = k, factor_dim is k or k + 1, the sequence
//     (valid by construction, EliminationSequence) has vertex_count() =
//     factor_dim, and reduced_size = factor_dim;
//   - n_local + reduced_size does not wrap around.
// Built solvers satisfy all of these; the choice of the eliminated block
// (the larger one) is not an invariant of the solve.
class BlockElimSolver {
 public:
  // The solver from its fields, in record order; nothing when they break an
  // invariant above.
  static std::optional<BlockElimSolver> from_parts(std::shared_ptr<const gramian::cross_tab::CrossTab> cross,
                                                   std::vector<double> inv_diag, ReducedFactor reduced,
                                                   bool eliminate_first, std::uint64_t n_local,
                                                   std::uint64_t reduced_size);
  // The same for parts that must be consistent (a build); a violation is an
  // internal failure.
  static BlockElimSolver create(std::shared_ptr<const gramian::cross_tab::CrossTab> cross,
                                std::vector<double> inv_diag, ReducedFactor reduced, bool eliminate_first,
                                std::uint64_t n_local, std::uint64_t reduced_size);

  const std::shared_ptr<const gramian::cross_tab::CrossTab>& cross() const noexcept { return cross_; }
  std::span<const double> inv_diag() const noexcept { return inv_diag_; }
  const ReducedFactor& reduced() const noexcept { return reduced_; }
  bool eliminate_first() const noexcept { return eliminate_first_; }
  std::uint64_t reduced_size() const noexcept { return reduced_size_; }

  // kelmora::LocalSolver.
  std::uint64_t n_local() const noexcept { return n_local_; }
  // n_local + reduced_size, wrapping (the entry check catches a wrap).
  std::uint64_t scratch_size() const noexcept { return n_local_ + reduced_size_; }
  // Asks the cache for what a local solve reads first: both blocks, the
  // inverse diagonal and a dense factor (a hint; the Schwarz loops call it
  // one subdomain ahead).
  void prefetch() const noexcept;
  // The step before: the shared table object that holds the blocks.
  void prefetch_objects() const noexcept;
  std::expected<void, kelmora::error::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> sol,
                                                                   bool allow_inner_parallel) const {
    return solve_local_with_parallelism(rhs, sol, allow_inner_parallel);
  }

  // rhs needs n_local + H entries, sol n_local and (kept offset) + H (H =
  // reduced_size); shorter buffers are an internal failure. rhs[0..n_local)
  // holds the right-hand side and is used as scratch; on success
  // sol[0..n_local) holds the solution. `parallel` lets the block product and
  // the back-substitution of large blocks run on the pool. Allocates nothing.
  std::expected<void, kelmora::error::LocalSolveError> solve_local_with_parallelism(std::span<double> rhs,
                                                                                    std::span<double> sol,
                                                                                    bool parallel) const;

 private:
  BlockElimSolver(std::shared_ptr<const gramian::cross_tab::CrossTab> cross, std::vector<double> inv_diag,
                  ReducedFactor reduced, bool eliminate_first, std::uint64_t n_local, std::uint64_t reduced_size)
      : cross_(std::move(cross)),
        inv_diag_(std::move(inv_diag)),
        reduced_(std::move(reduced)),
        eliminate_first_(eliminate_first),
        n_local_(n_local),
        reduced_size_(reduced_size) {}

  std::shared_ptr<const gramian::cross_tab::CrossTab> cross_;
  std::vector<double> inv_diag_;
  ReducedFactor reduced_;
  bool eliminate_first_ = false;
  std::uint64_t n_local_ = 0;
  std::uint64_t reduced_size_ = 0;
};

static_assert(kelmora::LocalSolver<BlockElimSolver>);

// The entries per row the parallel back-substitution needs on average: a
// piece of rows of one entry each is a few microseconds of work, less than
// handing it to another thread costs.
inline constexpr std::size_t kBacksubMinRowEntries = 2;

// out[i] = y[i] + (sum over row i of `block` of value * xk[column], from 0.0
// in stored order) * inv_diag[i] for every row i of out. On the pool by the
// rule of platform::pool::kSerialLimit and kPieceLength when `parallel` is
// set and those rows hold at least kBacksubMinRowEntries entries each on
// average; the bits are the same either way. out needs no more rows than the block,
// y and inv_diag at least as many entries as out, xk at least ncols entries;
// otherwise an internal failure.
void backsub_block_from_scaled_rhs(std::span<double> out, std::span<const double> y,
                                   const csr_block::CsrBlock& block, std::span<const double> inv_diag,
                                   std::span<const double> xk, bool parallel);

}  // namespace tesmar::operator_::local_solver
