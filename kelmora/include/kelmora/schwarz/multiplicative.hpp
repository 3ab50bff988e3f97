#pragma once
// Multiplicative Schwarz: the subdomains are visited one after another, each
// correcting y and updating a running residual r = x - A y through the
// residual updater before the next one gathers from it (block Gauss-Seidel
// over overlapping subdomains). The sweep is sequential; the local solves may
// fork nested parallel loops.
//
// Locks: `scratch` (the sweep buffers), then `updater`, both held for a whole
// application and released in the opposite order. The locked part runs
// isolated inside the worker pool: a thread waiting for the nested loops of a
// local solve only takes tasks of that solve, never another application that
// would block on the locks this thread holds.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/local_solve.hpp"
#include "kelmora/schwarz/prefetch.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/mutex.hpp"
#include "platform/pool.hpp"

namespace kelmora::schwarz::multiplicative {

// The buffers of one application: the running residual (n), two local buffers
// (max_scratch) and the weighted correction (largest index count).
struct SweepBuffers {
  std::vector<double> residual;
  std::vector<double> local_rhs;
  std::vector<double> local_sol;
  std::vector<double> weighted_sol;

  SweepBuffers() = default;
  SweepBuffers(std::uint64_t n, std::uint64_t max_scratch, std::uint64_t max_index_count)
      : residual(n, 0.0), local_rhs(max_scratch, 0.0), local_sol(max_scratch, 0.0), weighted_sol(max_index_count, 0.0) {}
};

// One step of the sweep for one entry: gather the residual, solve locally
// (inner parallelism allowed), add the correction into y and let the updater
// subtract A times it from the residual. A failed solve is returned unchanged
// and leaves y and the residual untouched. Buffers too short for the entry
// are an internal failure.
template <LocalSolver S, ResidualUpdater U>
std::expected<void, error::LocalSolveError> apply_subdomain(const local_solve::SubdomainEntry<S>& entry,
                                                            SweepBuffers& buffers, std::span<double> y,
                                                            U& updater) {
  const domain::SubdomainCore& core = entry.core();
  const std::size_t m = core.index_count();
  if (m == 0) return {};
  const std::uint64_t scratch = entry.solver().scratch_size();
  platform::check_min_size("multiplicative sweep: local rhs", buffers.local_rhs.size(), scratch);
  platform::check_min_size("multiplicative sweep: local solution", buffers.local_sol.size(), scratch);
  if (core.has_weights()) {
    platform::check_min_size("multiplicative sweep: weighted solution", buffers.weighted_sol.size(), m);
  }
  core.gather(buffers.residual, buffers.local_rhs);
  auto r = entry.solver().solve_local(std::span<double>(buffers.local_rhs), std::span<double>(buffers.local_sol), true);
  if (!r) return r;
  core.scatter_add(buffers.local_sol, y);
  std::span<const double> d(buffers.local_sol.data(), m);
  if (const auto w = core.weight_values()) {
    const double* wt = w->data();
    const double* sol = buffers.local_sol.data();
    double* out = buffers.weighted_sol.data();
    for (std::size_t k = 0; k < m; ++k) out[k] = wt[k] * sol[k];
    d = std::span<const double>(buffers.weighted_sol.data(), m);
  }
  updater.update(std::span<double>(buffers.residual), core.indices(), d);
  return {};
}

template <LocalSolver S, ResidualUpdater U>
class MultiplicativeSchwarzPreconditioner {
 public:
  using Entry = local_solve::SubdomainEntry<S>;

  // Buffers sized by the entries: max_scratch = largest scratch size,
  // weighted correction = largest index count (0 without entries).
  MultiplicativeSchwarzPreconditioner(std::vector<Entry> entries, U updater, std::uint64_t n, bool symmetric = false)
      : entries_(std::move(entries)),
        updater_(std::make_unique<platform::Mutex<U>>(std::move(updater))),
        n_(n),
        scratch_(std::make_unique<platform::Mutex<SweepBuffers>>(
            SweepBuffers(n, local_solve::max_scratch_size<S>(entries_), local_solve::max_index_count<S>(entries_)))),
        symmetric_(symmetric) {}

  MultiplicativeSchwarzPreconditioner(MultiplicativeSchwarzPreconditioner&&) noexcept = default;
  MultiplicativeSchwarzPreconditioner& operator=(MultiplicativeSchwarzPreconditioner&&) noexcept = default;

  std::uint64_t nrows() const noexcept { return n_; }
  std::uint64_t n() const noexcept { return n_; }
  bool symmetric() const noexcept { return symmetric_; }
  std::span<const Entry> entries() const noexcept { return entries_; }

  // y = M^-1 x: one forward sweep, and with `symmetric` a backward sweep
  // after it. x must hold n values and y at least n (else internal failure).
  // On failure y holds the corrections made so far (scratch for the caller).
  std::expected<void, error::ApplyError> try_apply(std::span<const double> x, std::span<double> y) const {
    platform::check_size("multiplicative sweep: x", x.size(), n_);
    platform::check_min_size("multiplicative sweep: y", y.size(), n_);
    return platform::pool::run([&] {
      return platform::pool::isolate([&]() -> std::expected<void, error::ApplyError> {
        auto scratch = scratch_->lock();
        if (!scratch) return std::unexpected(error::ApplyError::synchronization(error::locks::kScratch));
        auto updater = updater_->lock();
        if (!updater) return std::unexpected(error::ApplyError::synchronization(error::locks::kUpdater));
        SweepBuffers& buf = **scratch;
        U& upd = **updater;
        platform::check_size("multiplicative sweep: residual", buf.residual.size(), n_);
        std::fill(y.begin(), y.end(), 0.0);
        std::copy(x.begin(), x.end(), buf.residual.begin());
        const std::size_t count = entries_.size();
        for (std::size_t i = 0; i < count; ++i) {
          if (i + 2 < count) prefetch::entry_objects(entries_[i + 2]);
          if (i + 1 < count) prefetch::entry(entries_[i + 1]);
          auto r = apply_subdomain(entries_[i], buf, y, upd);
          if (!r) return std::unexpected(error::ApplyError::local_solve(i, std::move(r.error())));
        }
        if (symmetric_) {
          for (std::size_t i = count; i-- > 0;) {
            if (i > 1) prefetch::entry_objects(entries_[i - 2]);
            if (i > 0) prefetch::entry(entries_[i - 1]);
            auto r = apply_subdomain(entries_[i], buf, y, upd);
            if (!r) return std::unexpected(error::ApplyError::local_solve(i, std::move(r.error())));
          }
        }
        return {};
      });
    });
  }

  // The operator interface: y = M^-1 x; when the application fails all of y
  // is set to NaN (callers that need the error use try_apply).
  void apply(std::span<const double> x, std::span<double> y) const {
    if (!try_apply(x, y)) std::fill(y.begin(), y.end(), std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}));
  }

  // An independent copy: entries and updater copied (the updater lock held
  // only while copying it; poisoned: internal failure), fresh buffers and
  // locks.
  MultiplicativeSchwarzPreconditioner clone() const
    requires std::copy_constructible<S> && std::copy_constructible<U>
  {
    std::optional<U> updater;
    {
      auto guard = updater_->lock();
      if (!guard) platform::internal_failure("updater lock poisoned");
      updater.emplace(**guard);
    }
    return MultiplicativeSchwarzPreconditioner(entries_, std::move(*updater), n_, symmetric_);
  }

  // Runs f(updater) under the updater lock (for readers of the updater's
  // state, such as a writer of a stored record); a poisoned lock is reported.
  template <class F>
  auto with_updater(F&& f) const -> std::expected<decltype(f(std::declval<const U&>())), error::ApplyError> {
    auto guard = updater_->lock();
    if (!guard) return std::unexpected(error::ApplyError::synchronization(error::locks::kUpdater));
    if constexpr (std::is_void_v<decltype(f(std::declval<const U&>()))>) {
      f(static_cast<const U&>(**guard));
      return {};
    } else {
      return f(static_cast<const U&>(**guard));
    }
  }

 private:
  std::vector<Entry> entries_;
  std::unique_ptr<platform::Mutex<U>> updater_;
  std::uint64_t n_ = 0;
  std::unique_ptr<platform::Mutex<SweepBuffers>> scratch_;
  bool symmetric_ = false;
};

// The check for a sweep rebuilt from a stored record, before its buffers are
// made: every index below n and the updater's operator n by n (its rows
// given as operator_rows; its structure is proven where it is made).
template <LocalSolver S>
bool check_decoded(std::span<const local_solve::SubdomainEntry<S>> entries, std::uint64_t n,
                   std::uint64_t operator_rows) {
  return operator_rows == n && local_solve::indices_below<S>(entries, n);
}

}  // namespace kelmora::schwarz::multiplicative
