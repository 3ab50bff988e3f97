#include "tesmar/operator/schwarz_entries.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "platform/failure.hpp"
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
  // An entry finished after another couple failed still fills its slot;
  // on failure every slot is dropped below.
  auto built = platform::pool::try_for_each_index(n, [&](std::size_t k) -> error::Result<void> {
    const std::size_t i = order[k];
    auto entry = build_entry_task(std::move(pairs[i]), local);
    if (!entry) return std::unexpected(std::move(entry.error()));
    slots[i].emplace(std::move(*entry));
    return {};
  });
  // The couples not consumed (skipped after a failure) go now.
  std::vector<SubdomainCouple>().swap(pairs);

  if (!built) {
    std::vector<std::optional<BlockEntry>>().swap(slots);
    return std::unexpected(std::move(built.error()));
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
