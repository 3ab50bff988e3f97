/*
 * Splits the cross-table of each pair of factors into subdomains, one per component the table
 * reports, so that each couple holds a subdomain and the table of its component. A subdomain lists
 * the DOFs of its component's levels, a-side then b-side, and carries the pair's factor numbers.
 * split_pairs and split_pairs_with_blocks run one task per pair on the pool. Each task builds the
 * pair's table over the active levels and hands it, with its DOF list, to the splitting functions.
 * A table of one component is moved or copied whole into its couple, and several components are
 * extracted in parallel pieces. compute_partition_weights runs on the finished couples and gives
 * 1/sqrt(count) weights to DOFs that several subdomains share.
 */
#include "tesmar/domain/factor_pairs.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/text.hpp"

namespace tesmar::domain::factor_pairs {
namespace {

using observation::ArrayStore;
using observation::FactorMajorStore;
using operator_::gramian::cross_tab::ComponentList;
using operator_::gramian::cross_tab::ComponentMaps;

using platform::text::num;

// The DOF list holds the a-side DOFs at [0, n_a) and the b-side DOFs from n_a onward. For example,
// n_a = 3 with five DOFs admits a 3 x 2 table but rejects a 3 x 3 one, since 5 - 3 < 3. The
// subtraction runs only after n_a <= dofs.size() has held, so it cannot wrap.
void check_dofs(const CrossTab& cross, std::span<const std::uint32_t> dofs, std::uint64_t n_a) {
  if (cross.n_a() > n_a || n_a > dofs.size() || dofs.size() - n_a < cross.n_b()) {
    platform::internal_failure("split_into_subdomains: table of " + num(cross.n_a()) + " x " + num(cross.n_b()) +
                               " levels for " + num(dofs.size()) + " DOFs with n_a " + num(n_a));
  }
}

// Maps each a level to dofs[a] and each b level to dofs[n_a + b]. With n_a = 3, a levels {0, 2}
// and b level {1}, the indices are dofs[0], dofs[2] and dofs[4]. The core is created without
// weights.
Subdomain make_subdomain(std::span<const std::uint64_t> a_levels, std::span<const std::uint64_t> b_levels,
                         std::span<const std::uint32_t> dofs, std::uint64_t n_a, std::uint64_t fa, std::uint64_t fb) {
  std::vector<std::uint32_t> indices;
  indices.reserve(a_levels.size() + b_levels.size());
  for (const std::uint64_t a : a_levels) indices.push_back(dofs[a]);
  for (const std::uint64_t b : b_levels) indices.push_back(dofs[n_a + b]);
  auto core = kelmora::domain::SubdomainCore::create(std::move(indices));
  if (!core) {
    platform::internal_failure("partition weight count must match index count: " + core.error().debug_string());
  }
  return Subdomain{std::move(*core), {fa, fb}};
}

// Components per piece of the parallel split.
constexpr std::size_t kComponentsPerPiece = 512;

// The couples of several components, each table cut out of `cross`, in
// parallel pieces of components. The components are disjoint, so the pieces
// share one pair of position maps: each extraction sets and resets only its
// own levels' entries.
std::vector<SubdomainCouple> split_many(const CrossTab& cross, const ComponentList& comps,
                                        std::span<const std::uint32_t> dofs, std::uint64_t n_a, std::uint64_t fa,
                                        std::uint64_t fb) {
  const std::uint64_t n = comps.size();
  ComponentMaps maps;
  // Both maps span the whole table's levels, with kInactive marking every level outside the
  // component being extracted.
  maps.pos_a.assign(cross.n_a(), operator_::gramian::cross_tab::kInactive);
  maps.pos_b.assign(cross.n_b(), operator_::gramian::cross_tab::kInactive);
  // One slot per component lets each piece write only its own indices without a shared push_back.
  // The dereference below relies on for_each_piece having visited every index in [0, n).
  std::vector<std::optional<SubdomainCouple>> slots(n);
  platform::pool::for_each_piece(n, kComponentsPerPiece, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      slots[k].emplace(make_subdomain(comps.a(k), comps.b(k), dofs, n_a, fa, fb),
                       cross.extract_component(comps.a(k), comps.b(k), maps));
    }
  });
  std::vector<SubdomainCouple> out;
  out.reserve(n);
  // Couples keep the order of the component list, whatever order the pieces ran in.
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

// Lists every pair i < j in lexicographic order, n(n-1)/2 pairs in all. For three factors that
// gives (0,1), (0,2), (1,2), and for zero or one factor the list is empty.
std::vector<std::pair<std::uint64_t, std::uint64_t>> factor_pair_list(std::uint64_t n_factors) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t i = 0; i < n_factors; ++i) {
    for (std::uint64_t j = i + 1; j < n_factors; ++j) out.emplace_back(i, j);
  }
  return out;
}

namespace {

// split_into_subdomains with the table's components already found.
std::vector<SubdomainCouple> split_by_components(CrossTab cross, const ComponentList& comps,
                                                 std::span<const std::uint32_t> dofs, std::uint64_t n_a,
                                                 std::uint64_t fa, std::uint64_t fb) {
  // With a single component, the table goes into the couple by move rather than through
  // extraction.
  if (comps.size() == 1) {
    std::vector<SubdomainCouple> out;
    out.emplace_back(make_subdomain(comps.a(0), comps.b(0), dofs, n_a, fa, fb), std::move(cross));
    return out;
  }
  return split_many(cross, comps, dofs, n_a, fa, fb);
}

}  // namespace

// Takes the table by value so callers can move it in. The DOF check runs before the components are
// listed.
std::vector<SubdomainCouple> split_into_subdomains(CrossTab cross, std::span<const std::uint32_t> dofs,
                                                   std::uint64_t n_a, std::uint64_t fa, std::uint64_t fb) {
  check_dofs(cross, dofs, n_a);
  const ComponentList comps = cross.component_list();
  return split_by_components(std::move(cross), comps, dofs, n_a, fa, fb);
}

std::vector<SubdomainCouple> split_into_subdomains_arc(std::shared_ptr<CrossTab> cross,
                                                       std::span<const std::uint32_t> dofs, std::uint64_t n_a,
                                                       std::uint64_t fa, std::uint64_t fb) {
  if (!cross) platform::internal_failure("split_into_subdomains_arc: no table");
  check_dofs(*cross, dofs, n_a);
  const ComponentList comps = cross->component_list();
  if (comps.size() == 1) {
    std::vector<SubdomainCouple> out;
    // The sole holder may take the table; any other holder keeps it intact.
    CrossTab table = cross.use_count() == 1 ? std::move(*cross) : CrossTab(*cross);
    // Drops this function's reference at once, releasing the moved-from shell when this was the
    // sole holder.
    cross.reset();
    out.emplace_back(make_subdomain(comps.a(0), comps.b(0), dofs, n_a, fa, fb), std::move(table));
    return out;
  }
  std::vector<SubdomainCouple> out = split_many(*cross, comps, dofs, n_a, fa, fb);
  cross.reset();
  return out;
}

// First counts how many subdomains list each DOF, then rebuilds every core. A subdomain with no
// shared DOF gets no weights; otherwise each of its DOFs gets 1/sqrt(count). A DOF held by four
// subdomains gets 0.5 in each, and the squares sum to 1 across its holders when each subdomain
// lists it once.
void compute_partition_weights(std::span<SubdomainCouple> subdomains, std::uint64_t n_dofs) {
  std::vector<std::uint32_t> count(n_dofs, 0);
  for (const auto& [sub, table] : subdomains) {
    // Bounds-checks the indices before they index count.
    if (!sub.core.indices_below(n_dofs)) {
      platform::internal_failure("compute_partition_weights: index " + num(sub.core.index_bound() - 1) +
                                 " not below n_dofs " + num(n_dofs));
    }
    for (const std::uint32_t d : sub.core.indices()) ++count[d];
  }
  for (auto& [sub, table] : subdomains) {
    const auto idx = sub.core.indices();
    bool shared = false;
    for (const std::uint32_t d : idx) {
      if (count[d] > 1) {
        shared = true;
        break;
      }
    }
    std::optional<std::vector<double>> weights;
    if (shared) {
      weights.emplace();
      weights->reserve(idx.size());
      for (const std::uint32_t d : idx) weights->push_back(1.0 / std::sqrt(static_cast<double>(count[d])));
    }
    // The indices are copied because idx views the old core, which the next assignment replaces.
    auto core = kelmora::domain::SubdomainCore::create(std::vector<std::uint32_t>(idx.begin(), idx.end()),
                                                       std::move(weights));
    if (!core) {
      platform::internal_failure("partition weight count must match index count: " + core.error().debug_string());
    }
    sub.core = std::move(*core);
  }
}

template <observation::ObservationStore S>
error::Result<std::vector<SubdomainCouple>> split_pair_task(const WeightedDesign<S>& design,
                                                            const ActiveLevels& active,
                                                            std::pair<std::uint64_t, std::uint64_t> pair) {
  // The result is an error, an empty optional meaning no couples for this pair, or a table with
  // its DOF list.
  auto built = CrossTab::build_for_pair_with_active(design, pair.first, pair.second, active);
  if (!built) return std::unexpected(std::move(built.error()));
  if (!*built) return std::vector<SubdomainCouple>{};
  auto& [table, dofs] = **built;
  // n_a comes from the table itself, so check_dofs's first condition holds by construction.
  const std::uint64_t n_a = table.n_a();
  return split_into_subdomains(std::move(table), dofs, n_a, pair.first, pair.second);
}

namespace {

// split_pair_block_task; with BlockTables::Viewed a pair of one component
// hands its table to its couple and leaves the block's table empty, for the
// caller to point at the couple's table once the couples have their places.
template <observation::ObservationStore S>
error::Result<PairSplit> pair_block_task(const WeightedDesign<S>& design, const ActiveLevels& active,
                                         std::pair<std::uint64_t, std::uint64_t> pair, BlockTables tables) {
  auto built = CrossTab::build_for_pair_with_active(design, pair.first, pair.second, active);
  if (!built) return std::unexpected(std::move(built.error()));
  if (!*built) return PairSplit{};
  auto& [table, dofs] = **built;
  const std::uint64_t n_a = table.n_a();
  // Checked before the DOF list is sliced at n_a.
  if (n_a > dofs.size()) {
    platform::internal_failure("split_pair_block_task: n_a " + num(n_a) + " exceeds " + num(dofs.size()) + " DOFs");
  }
  // The block keeps the a-side and b-side DOFs apart; its table pointer is set by the branch
  // below, or left empty for a later view.
  PairBlockData block{std::vector<std::uint32_t>(dofs.begin(), dofs.begin() + static_cast<std::ptrdiff_t>(n_a)),
                      std::vector<std::uint32_t>(dofs.begin() + static_cast<std::ptrdiff_t>(n_a), dofs.end()),
                      nullptr, pair.first, pair.second};
  PairSplit out;
  if (tables == BlockTables::Viewed) {
    check_dofs(table, dofs, n_a);
    const ComponentList comps = table.component_list();
    if (comps.size() == 1) {
      // The couple takes the table; block.cross stays empty for the view.
      out.subdomains = split_by_components(std::move(table), comps, dofs, n_a, pair.first, pair.second);
    } else {
      // With several components, the block owns a shared const table and the couples are extracted
      // from it.
      block.cross = std::make_shared<const CrossTab>(std::move(table));
      out.subdomains = split_many(*block.cross, comps, dofs, n_a, pair.first, pair.second);
    }
  } else {
    // The block holds a reference before the call, so split_into_subdomains_arc copies a
    // single-component table and the block's table stays intact.
    auto handle = std::make_shared<CrossTab>(std::move(table));
    block.cross = handle;
    out.subdomains = split_into_subdomains_arc(std::move(handle), dofs, n_a, pair.first, pair.second);
  }
  out.block = std::move(block);
  return out;
}

}  // namespace

template <observation::ObservationStore S>
error::Result<PairSplit> split_pair_block_task(const WeightedDesign<S>& design, const ActiveLevels& active,
                                               std::pair<std::uint64_t, std::uint64_t> pair) {
  // Each call on its own has no later step to point a block at its couple, so it always copies.
  return pair_block_task(design, active, pair, BlockTables::Copied);
}

template <observation::ObservationStore S>
error::Result<std::vector<SubdomainCouple>> split_pairs(
    const WeightedDesign<S>& design, const ActiveLevels& active,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
  // Every pair is checked for failure before any couple moves. The first failure in pair order is
  // returned, and the couples are concatenated in pair order.
  auto slots =
      platform::pool::map_collect(pairs.size(), [&](std::size_t p) { return split_pair_task(design, active, pairs[p]); });
  std::vector<SubdomainCouple> out;
  for (auto& s : slots) {
    if (!s) return std::unexpected(std::move(s.error()));
  }
  for (auto& s : slots) {
    for (auto& c : *s) out.push_back(std::move(c));
  }
  return out;
}

template <observation::ObservationStore S>
error::Result<PairSplits> split_pairs_with_blocks(const WeightedDesign<S>& design, const ActiveLevels& active,
                                                  std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                  BlockTables tables) {
  auto slots = platform::pool::map_collect(
      pairs.size(), [&](std::size_t p) { return pair_block_task(design, active, pairs[p], tables); });
  for (auto& s : slots) {
    if (!s) return std::unexpected(std::move(s.error()));
  }
  PairSplits out;
  std::size_t count = 0;
  // Reserving the full count keeps out.subdomains from growing while the couples are appended.
  for (const auto& s : slots) count += s->subdomains.size();
  out.subdomains.reserve(count);
  // (block, couple) of the pairs whose block is to view its couple's table.
  std::vector<std::pair<std::size_t, std::size_t>> views;
  for (auto& s : slots) {
    // A block left without a table comes only from the Viewed one-component branch. Its block and
    // couple positions are recorded before either is appended.
    if (s->block && !s->block->cross) {
      if (s->subdomains.size() != 1) platform::internal_failure("split_pairs_with_blocks: a viewed table without its couple");
      views.emplace_back(out.blocks.size(), out.subdomains.size());
    }
    for (auto& c : s->subdomains) out.subdomains.push_back(std::move(c));
    if (s->block) out.blocks.push_back(std::move(*s->block));
  }
  // The couples stay where they are from here on; the views own nothing.
  for (const auto& [b, c] : views) {
    // The aliasing constructor with an empty owner gives a non-null pointer with use count 0. It
    // stays valid only while out.subdomains keeps its storage, so resizing or destroying that
    // vector leaves it dangling.
    out.blocks[b].cross = std::shared_ptr<const CrossTab>(std::shared_ptr<const void>(), &out.subdomains[c].second);
  }
  return out;
}

// The templates are defined in this file, so each store type they are used with needs these
// explicit instantiations.
#define TESMAR_FACTOR_PAIRS_FOR(S)                                                                                  \
  template error::Result<std::vector<SubdomainCouple>> split_pair_task(                                            \
      const WeightedDesign<S>&, const ActiveLevels&, std::pair<std::uint64_t, std::uint64_t>);                     \
  template error::Result<PairSplit> split_pair_block_task(const WeightedDesign<S>&, const ActiveLevels&,           \
                                                          std::pair<std::uint64_t, std::uint64_t>);                \
  template error::Result<std::vector<SubdomainCouple>> split_pairs(                                                \
      const WeightedDesign<S>&, const ActiveLevels&, std::span<const std::pair<std::uint64_t, std::uint64_t>>);    \
  template error::Result<PairSplits> split_pairs_with_blocks(                                                      \
      const WeightedDesign<S>&, const ActiveLevels&, std::span<const std::pair<std::uint64_t, std::uint64_t>>,     \
      BlockTables);

TESMAR_FACTOR_PAIRS_FOR(FactorMajorStore)
TESMAR_FACTOR_PAIRS_FOR(ArrayStore)
#undef TESMAR_FACTOR_PAIRS_FOR

}  // namespace tesmar::domain::factor_pairs
