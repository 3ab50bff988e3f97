#include "tesmar/operator/schwarz_entries.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "platform/failure.hpp"
#include "platform/mutex.hpp"
#include "platform/pool.hpp"
#include "tesmar/operator/schwarz.hpp"

namespace tesmar::operator_::schwarz {

using error::TesmarError;

error::Result<BlockEntry> build_entry_task(SubdomainCouple couple, const solver::LocalSolverConfig& local) {
  auto& [subdomain, table] = couple;
  auto parts = build_reduced_schur_factor(table, local);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const std::uint64_t n_local = table.ab().nrows() + table.ab().ncols();
  const std::uint64_t reduced_size = parts->reduced.size();
  auto cross = std::make_shared<const gramian::cross_tab::CrossTab>(std::move(table));
  auto solver = local_solver::BlockElimSolver::create(std::move(cross), std::move(parts->inv_diag),
                                                      std::move(parts->reduced), parts->eliminate_first, n_local,
                                                      reduced_size);
  auto entry = BlockEntry::create(std::move(subdomain.core), std::move(solver));
  if (!entry) return std::unexpected(TesmarError(TesmarError::LocalSolverBuild{"invalid subdomain entry: " +
                                                                               entry.error().to_string()}));
  return std::move(*entry);
}

namespace {

// What a couple's build costs, roughly: its levels and its table's entries.
std::uint64_t build_cost(const SubdomainCouple& couple) {
  const auto& ab = couple.second.ab();
  return ab.nrows() + ab.ncols() + ab.nnz();
}

// The order in which the couples are taken: on one thread the list order
// (so the first failing couple in order is the one reported); otherwise the
// costliest first, ties in list order, so the longest build starts at once
// instead of behind a row of small ones. Results keep the list numbering.
std::vector<std::size_t> build_order(std::span<const SubdomainCouple> pairs) {
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (platform::pool::num_threads() <= 1 || pairs.size() < 2) return order;
  std::vector<std::uint64_t> cost(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) cost[i] = build_cost(pairs[i]);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  return order;
}

}  // namespace

error::Result<std::vector<BlockEntry>> build_entries_from_pairs(std::vector<SubdomainCouple> pairs,
                                                                const solver::LocalSolverConfig& local) {
  const std::size_t n = pairs.size();
  const std::vector<std::size_t> order = build_order(pairs);
  std::vector<std::optional<BlockEntry>> slots(n);
  // Failure is decided by the stop flag alone; the slot only carries the
  // error. The first failure claims the slot by an atomic exchange, so the
  // claimant is its only writer during the loop and its lock never waits.
  std::atomic<bool> stop{false};
  std::atomic<bool> claimed{false};
  platform::Mutex<std::optional<TesmarError>> first_error;

  if (n != 0) {
    platform::pool::run([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        if (stop.load(std::memory_order_relaxed)) return;
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
          const std::size_t i = order[k];
          auto entry = build_entry_task(std::move(pairs[i]), local);
          if (!entry) {
            stop.store(true, std::memory_order_relaxed);
            if (!claimed.exchange(true, std::memory_order_acq_rel)) {
              // A poisoned slot keeps nothing; it is reported after the join.
              if (auto guard = first_error.lock()) **guard = std::move(entry.error());
            }
            return;
          }
          // Once the flag is up the entry just finished is dropped.
          if (stop.load(std::memory_order_relaxed)) return;
          slots[i].emplace(std::move(*entry));
        }
      });
    });
  }
  // The couples not consumed (skipped after a failure) go now.
  std::vector<SubdomainCouple>().swap(pairs);

  if (stop.load(std::memory_order_relaxed)) {
    std::vector<std::optional<BlockEntry>>().swap(slots);
    auto slot = std::move(first_error).into_inner();
    if (!slot) platform::internal_failure("entry build: first-error slot poisoned");
    if (!slot->has_value()) platform::internal_failure("entry build: a failure left no error");
    return std::unexpected(std::move(**slot));
  }
  std::vector<BlockEntry> entries;
  entries.reserve(n);
  for (auto& s : slots) {
    if (!s) platform::internal_failure("entry build: a couple left no entry");
    entries.push_back(std::move(*s));
  }
  return entries;
}

}  // namespace tesmar::operator_::schwarz
