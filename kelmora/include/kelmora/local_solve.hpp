#pragma once
// Subdomain entries (a core plus its local solver) and the two interfaces the
// Schwarz code calls back through: local solves and the residual update of the
// multiplicative sweep.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "kelmora/domain.hpp"
#include "kelmora/error.hpp"

namespace kelmora::local_solve {

// A local solver, shared read-only by every thread that applies it.
// solve_local gets two buffers of at least scratch_size() entries: rhs[0..n_local)
// holds the right-hand side, everything else is scratch of arbitrary content.
// On success sol[0..n_local) holds the solution; the rest of both is clobbered.
template <class S>
concept LocalSolver = requires(const S& s, std::span<double> rhs, std::span<double> sol, bool allow_inner_parallel) {
  { s.n_local() } -> std::convertible_to<std::uint64_t>;
  { s.scratch_size() } -> std::convertible_to<std::uint64_t>;
  { s.solve_local(rhs, sol, allow_inner_parallel) } -> std::same_as<std::expected<void, error::LocalSolveError>>;
};

// residual -= A[:, indices] * correction (one correction per index), A being
// the operator being preconditioned.
template <class U>
concept ResidualUpdater = requires(U& u, std::span<double> residual, std::span<const std::uint32_t> indices,
                                   std::span<const double> correction) {
  { u.update(residual, indices, correction) } -> std::same_as<void>;
};

template <LocalSolver S>
class SubdomainEntry {
 public:
  using Solver = S;

  // Checks the index count against the solver's n_local, then the scratch
  // size against n_local.
  static std::expected<SubdomainEntry, error::SubdomainEntryBuildError> create(domain::SubdomainCore core, S solver) {
    const std::uint64_t index_count = core.index_count();
    const std::uint64_t n_local = solver.n_local();
    if (index_count != n_local) {
      return std::unexpected(error::SubdomainEntryBuildError{
          error::SubdomainEntryBuildError::IndexCountMismatch{index_count, n_local}});
    }
    const std::uint64_t scratch = solver.scratch_size();
    if (scratch < n_local) {
      return std::unexpected(
          error::SubdomainEntryBuildError{error::SubdomainEntryBuildError::ScratchTooSmall{scratch, n_local}});
    }
    return SubdomainEntry(std::move(core), std::move(solver));
  }

  const domain::SubdomainCore& core() const noexcept { return core_; }
  const S& solver() const noexcept { return solver_; }

 private:
  SubdomainEntry(domain::SubdomainCore core, S solver) : core_(std::move(core)), solver_(std::move(solver)) {}

  domain::SubdomainCore core_;
  S solver_;
};

// Largest scratch_size over the entries (0 without entries).
template <LocalSolver S>
std::uint64_t max_scratch_size(std::span<const SubdomainEntry<S>> entries) {
  std::uint64_t m = 0;
  for (const auto& e : entries) m = std::max<std::uint64_t>(m, e.solver().scratch_size());
  return m;
}

// Largest index count over the entries (0 without entries).
template <LocalSolver S>
std::uint64_t max_index_count(std::span<const SubdomainEntry<S>> entries) {
  std::uint64_t m = 0;
  for (const auto& e : entries) m = std::max(m, e.core().index_count());
  return m;
}

// Every global index of every entry is below n.
template <LocalSolver S>
bool indices_below(std::span<const SubdomainEntry<S>> entries, std::uint64_t n) {
  return std::all_of(entries.begin(), entries.end(), [n](const auto& e) { return e.core().indices_below(n); });
}

}  // namespace kelmora::local_solve

namespace kelmora {
using local_solve::LocalSolver;
using local_solve::ResidualUpdater;
}  // namespace kelmora
