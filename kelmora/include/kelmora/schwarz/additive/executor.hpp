#pragma once
// Additive Schwarz: y = sum over subdomains of R' W S(W R x), all subdomains
// solved in parallel on the worker pool. The corrections are combined either
// by relaxed CAS additions into one shared vector (AtomicScatter) or in
// per-thread accumulators summed at the end (ParallelReduction). Buffer sets
// are pooled (at most 4 kept) and shared by every copy of the executor.
//
// Locks: the pool lock is held only to take or return a set, the spare-set
// lock of a ParallelReduction application only for one pop, and a thread's
// own list only for one pop or push; none is held while solving, and no two
// are held at once.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelmora/error.hpp"
#include "kelmora/local_solve.hpp"
#include "kelmora/schwarz/additive/buffers.hpp"
#include "kelmora/schwarz/prefetch.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "platform/mutex.hpp"
#include "platform/pool.hpp"

namespace kelmora::schwarz::additive::executor {

using buffers::AdditiveSweepBuffers;
using buffers::SchwarzBuffers;

// Buffer sets kept in the pool at most.
inline constexpr std::size_t kPoolKeep = 4;

// How one application combines the corrections (the alternative index of
// its buffer set).
enum class Reduction : std::uint8_t { AtomicScatter = 0, ParallelReduction = 1 };

// What one application does: the combination, and whether every local solve
// may fork nested loops.
struct ApplyStrategy {
  Reduction reduction = Reduction::AtomicScatter;
  bool inner_parallel = false;
};

template <LocalSolver S>
class AdditiveExecutor {
 public:
  using Entry = local_solve::SubdomainEntry<S>;
  using EntryList = std::vector<Entry>;
  using Pool = platform::Mutex<std::vector<SchwarzBuffers>>;

  // max_scratch is the largest scratch size of the entries.
  AdditiveExecutor(std::shared_ptr<const EntryList> entries, std::uint64_t n)
      : AdditiveExecutor(entries, n, entries ? local_solve::max_scratch_size<S>(*entries) : 0) {}

  // With a recorded max_scratch; one below an entry's scratch size is an
  // internal failure (local solves would get too short buffers).
  AdditiveExecutor(std::shared_ptr<const EntryList> entries, std::uint64_t n, std::uint64_t max_scratch)
      : entries_(entries ? std::move(entries) : std::make_shared<const EntryList>()),
        pool_(std::make_shared<Pool>()),
        n_(n),
        max_scratch_(max_scratch) {
    platform::check_min_size("additive executor: max_scratch", max_scratch_,
                             local_solve::max_scratch_size<S>(*entries_));
    if (auto g = pool_->lock()) (*g)->reserve(kPoolKeep);
  }

  // One application as `strategy` says. x and y must hold n values (else
  // internal failure). On success all of y is written; on failure y is left
  // as it was.
  std::expected<void, error::ApplyError> try_apply(ApplyStrategy strategy, std::span<const double> x,
                                                   std::span<double> y) const {
    platform::check_size("additive executor: x", x.size(), n_);
    platform::check_size("additive executor: y", y.size(), n_);
    const bool parallel_reduction = strategy.reduction == Reduction::ParallelReduction;
    const auto kind = static_cast<std::size_t>(strategy.reduction);
    std::optional<SchwarzBuffers> set;
    {
      auto guard = pool_->lock();
      if (!guard) return std::unexpected(error::ApplyError::synchronization(error::locks::kPoolPop));
      auto& pooled = **guard;
      for (std::size_t i = 0; i < pooled.size(); ++i) {
        if (pooled[i].kind.index() != kind) continue;
        set.emplace(std::move(pooled[i]));
        if (i + 1 != pooled.size()) pooled[i] = std::move(pooled.back());
        pooled.pop_back();
        break;
      }
      if (!set) {
        if (parallel_reduction) {
          std::vector<AdditiveSweepBuffers> sets;
          sets.emplace_back(n_, max_scratch_);
          set.emplace(SchwarzBuffers{SchwarzBuffers::ParallelReduction{std::move(sets)}});
        } else {
          set.emplace(SchwarzBuffers{SchwarzBuffers::AtomicScatter{std::vector<std::uint64_t>(n_, 0)}});
        }
      }
    }

    std::optional<error::ApplyError> failure =
        parallel_reduction
            ? run_reduction(std::get<SchwarzBuffers::ParallelReduction>(set->kind), strategy.inner_parallel, x, y)
            : run_atomic(std::get<SchwarzBuffers::AtomicScatter>(set->kind), strategy.inner_parallel, x, y);

    std::optional<SchwarzBuffers> dropped;  // freed after the lock is released
    {
      auto guard = pool_->lock();
      if (!guard) {
        dropped = std::move(set);
        return std::unexpected(failure ? std::move(*failure)
                                       : error::ApplyError::synchronization(error::locks::kPoolPush));
      }
      if ((*guard)->size() < kPoolKeep) {
        (*guard)->push_back(std::move(*set));
      } else {
        dropped = std::move(set);
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  const std::shared_ptr<const EntryList>& entries() const noexcept { return entries_; }
  const std::shared_ptr<Pool>& pool() const noexcept { return pool_; }
  std::uint64_t n() const noexcept { return n_; }
  std::uint64_t max_scratch() const noexcept { return max_scratch_; }

 private:
  using Outcome = std::optional<error::ApplyError>;

  // The parallel loop over the entries (platform::pool::try_for_each_index:
  // pieces of at least one entry, stopped at the first failure), empty
  // entries skipped. run(entry, piece_state) solves one entry. The outcome is
  // the failure at the lowest attempted position.
  template <class Piece, class Run>
  Outcome entry_loop(Run&& run) const {
    const EntryList& list = *entries_;
    const std::size_t count = list.size();
    auto done = platform::pool::try_for_each_index<Piece>(
        count, [&](std::size_t i, Piece& piece) -> std::expected<void, error::ApplyError> {
          if (i + 2 < count) prefetch::entry_objects(list[i + 2]);
          if (i + 1 < count) prefetch::entry(list[i + 1]);
          const Entry& entry = list[i];
          if (entry.core().index_count() == 0) return {};
          auto r = run(entry, piece);
          if (!r) return std::unexpected(error::ApplyError::local_solve(i, std::move(r.error())));
          return {};
        });
    if (!done) return std::move(done.error());
    return std::nullopt;
  }

  // Local buffers of one piece of the AtomicScatter loop, made at its first
  // solve (never per thread: a nested loop can run two entries on one thread).
  struct LocalPair {
    std::vector<double> rhs;
    std::vector<double> sol;
  };

  Outcome run_atomic(SchwarzBuffers::AtomicScatter& target, bool allow_inner_parallel, std::span<const double> x,
                     std::span<double> y) const {
    std::span<std::uint64_t> cells(target.cells);
    platform::check_size("additive executor: shared vector", cells.size(), n_);
    Outcome failure = entry_loop<LocalPair>([&](const Entry& entry, LocalPair& local) {
      if (local.rhs.size() != max_scratch_) {
        local.rhs.assign(max_scratch_, 0.0);
        local.sol.assign(max_scratch_, 0.0);
      }
      entry.core().gather(x, local.rhs);
      auto r = entry.solver().solve_local(std::span<double>(local.rhs), std::span<double>(local.sol),
                                          allow_inner_parallel);
      if (r) entry.core().atomic_scatter_add(local.sol, cells);
      return r;
    });
    using platform::pool::kPieceLength;
    std::uint64_t* c = cells.data();
    if (!failure) {
      // Swap-out: y[i] = cell i, cell i = 0. The entry loop has completed, so
      // nothing else touches the cells: a relaxed load and store per cell give
      // the swap without a locked read-modify-write.
      double* out = y.data();
      platform::pool::for_each_piece(n_, kPieceLength, [c, out](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          std::atomic_ref<std::uint64_t> cell(c[i]);
          out[i] = std::bit_cast<double>(cell.load(std::memory_order_relaxed));
          cell.store(0, std::memory_order_relaxed);
        }
      });
    } else {
      // Partial sums of the completed entries are cleared before pooling.
      platform::pool::for_each_piece(n_, kPieceLength, [c](std::size_t, std::size_t b, std::size_t e) {
        std::fill(c + b, c + e, std::uint64_t{0});
      });
    }
    return failure;
  }

  struct NoPiece {};

  Outcome run_reduction(SchwarzBuffers::ParallelReduction& target, bool allow_inner_parallel,
                        std::span<const double> x, std::span<double> y) const {
    platform::Mutex<std::vector<AdditiveSweepBuffers>> spare(std::move(target.sets));
    target.sets.clear();
    // Each thread's own list (any thread that runs an entry, also a caller
    // that joined the pool).
    platform::pool::PerThread<std::vector<AdditiveSweepBuffers>> mine;

    Outcome failure = entry_loop<NoPiece>([&](const Entry& entry, NoPiece&) {
      std::optional<AdditiveSweepBuffers> set;
      {
        auto& list = mine.local();
        if (!list.empty()) {
          set.emplace(std::move(list.back()));
          list.pop_back();
        }
      }
      if (!set) {
        if (auto g = spare.lock(); g && !(*g)->empty()) {
          set.emplace(std::move((*g)->back()));
          (*g)->pop_back();
        }
      }
      if (!set) set.emplace(n_, max_scratch_);
      entry.core().gather(x, set->local_rhs);
      auto r = entry.solver().solve_local(std::span<double>(set->local_rhs), std::span<double>(set->local_sol),
                                          allow_inner_parallel);
      if (r) entry.core().scatter_add(set->local_sol, set->accumulator);
      mine.local().push_back(std::move(*set));
      return r;
    });

    auto spare_sets = std::move(spare).into_inner();
    if (!spare_sets) return error::ApplyError::synchronization(error::locks::kReductionIntoInner);
    std::vector<AdditiveSweepBuffers> all = std::move(*spare_sets);
    mine.for_each([&](std::vector<AdditiveSweepBuffers>& list) {
      for (auto& s : list) all.push_back(std::move(s));
    });
    if (!failure) {
      buffers::reduce_into_and_clear(all, y);
    } else {
      buffers::clear_accumulators(all);
    }
    target.sets = std::move(all);
    return failure;
  }

  std::shared_ptr<const EntryList> entries_;
  std::shared_ptr<Pool> pool_;
  std::uint64_t n_ = 0;
  std::uint64_t max_scratch_ = 0;
};

// The check for an executor rebuilt from a stored record, before it is made:
// every index below n, and max_scratch equal to the largest scratch size of
// the entries (what a built executor carries).
template <LocalSolver S>
bool check_decoded(std::span<const local_solve::SubdomainEntry<S>> entries, std::uint64_t n,
                   std::uint64_t max_scratch) {
  return local_solve::indices_below<S>(entries, n) && max_scratch == local_solve::max_scratch_size<S>(entries);
}

}  // namespace kelmora::schwarz::additive::executor
