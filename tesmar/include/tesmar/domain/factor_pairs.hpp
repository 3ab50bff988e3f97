#pragma once
// Subdomains of the Schwarz preconditioner: one per connected component of
// each factor pair's bipartite co-occurrence graph, with the global DOFs of
// its levels (first-factor levels ascending, then second-factor levels
// ascending) and partition-of-unity weights where DOFs are shared.
//
// Pairs are (i, j), i < j, ordered by i then j; results are concatenated in
// that order and, inside a pair, in component order, whatever the schedule.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelmora/domain.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/error.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace tesmar::domain {

struct Subdomain {
  kelmora::domain::SubdomainCore core;
  std::pair<std::uint64_t, std::uint64_t> pair;  // the factor pair, first < second
};

}  // namespace tesmar::domain

namespace tesmar::domain::factor_pairs {

using operator_::gramian::cross_tab::ActiveLevels;
using operator_::gramian::cross_tab::CrossTab;

// A subdomain with its own table (component numbering).
using SubdomainCouple = std::pair<Subdomain, CrossTab>;

// A pair's whole table kept for the Gramian assembly from pair blocks.
struct PairBlockData {
  std::vector<std::uint32_t> dofs_a;  // DOFs of fa's active levels, compact order
  std::vector<std::uint32_t> dofs_b;
  std::shared_ptr<const CrossTab> cross;
  std::uint64_t fa = 0;
  std::uint64_t fb = 0;
};

// The result of one pair on the pair-block path: its subdomains and, when the
// pair has active levels in both factors, its block.
struct PairSplit {
  std::vector<SubdomainCouple> subdomains;
  std::optional<PairBlockData> block;
};

// How a pair of one component shares its table on the pair-block path (see
// split_pairs_with_blocks).
enum class BlockTables { Copied, Viewed };

// All couples of all pairs and the present blocks, both in pair order.
struct PairSplits {
  std::vector<SubdomainCouple> subdomains;
  std::vector<PairBlockData> blocks;
};

// The pairs (i, j), i < j, of n factors, ordered by i, then j.
std::vector<std::pair<std::uint64_t, std::uint64_t>> factor_pair_list(std::uint64_t n_factors);

// One couple per component, in component order, without weights. `dofs` and
// `n_a` as delivered with the table by build_for_pair_with_active. A single
// component keeps the table itself.
std::vector<SubdomainCouple> split_into_subdomains(CrossTab cross, std::span<const std::uint32_t> dofs,
                                                   std::uint64_t n_a, std::uint64_t fa, std::uint64_t fb);

// The same from a shared table, one reference handed over: a single
// component takes the table over when that reference is the only one, and
// copies it otherwise.
std::vector<SubdomainCouple> split_into_subdomains_arc(std::shared_ptr<CrossTab> cross,
                                                       std::span<const std::uint32_t> dofs, std::uint64_t n_a,
                                                       std::uint64_t fa, std::uint64_t fb);

// Sets weights 1 / sqrt(count) on every subdomain holding a DOF that several
// subdomains share, clears them on the others. Indices must be below n_dofs.
void compute_partition_weights(std::span<SubdomainCouple> subdomains, std::uint64_t n_dofs);

// Per-pair tasks: build the pair's table and split it (no weights).
template <observation::ObservationStore S>
error::Result<std::vector<SubdomainCouple>> split_pair_task(const WeightedDesign<S>& design,
                                                            const ActiveLevels& active,
                                                            std::pair<std::uint64_t, std::uint64_t> pair);
template <observation::ObservationStore S>
error::Result<PairSplit> split_pair_block_task(const WeightedDesign<S>& design, const ActiveLevels& active,
                                               std::pair<std::uint64_t, std::uint64_t> pair);

// The tasks over a pair list on the worker pool (one task per pair, one
// result slot per pair), concatenated in pair order; the first failing pair
// in pair order gives the error. No partition weights are set: call
// compute_partition_weights on the result.
template <observation::ObservationStore S>
error::Result<std::vector<SubdomainCouple>> split_pairs(
    const WeightedDesign<S>& design, const ActiveLevels& active,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);
//
// `tables` decides how a pair that forms one component serves both its couple
// and its block: Copied gives the couple a copy of the block's table; Viewed
// moves the table into the couple and makes the block's `cross` a view of it
// (owning nothing), valid as long as the couple list is neither changed nor
// moved from. Viewed is for a caller that reads the blocks only before it
// hands the couples on (the Gramian assembly of a construction).
template <observation::ObservationStore S>
error::Result<PairSplits> split_pairs_with_blocks(const WeightedDesign<S>& design, const ActiveLevels& active,
                                                  std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                  BlockTables tables = BlockTables::Copied);

}  // namespace tesmar::domain::factor_pairs
