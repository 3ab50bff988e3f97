#pragma once
// Weighted cross tables of factor pairs over their active levels, and the
// connected components of their bipartite co-occurrence graphs.
//
// Active levels of a factor (used by at least one observation) get compact
// numbers 0, 1, ... in ascending level order; they are the rows (first
// factor) and columns (second factor) of a pair's table. The table of pair
// (fa, fb) holds `ab` (n_a x n_b weighted co-occurrence sums, stored where
// != 0.0; NaN stored), `ba` = its transpose, and the weighted level counts
// `diag_a`, `diag_b` (every value kept).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tesmar/domain.hpp"
#include "tesmar/error.hpp"
#include "tesmar/operator/csr_block.hpp"

namespace tesmar::operator_::gramian::cross_tab {

using csr_block::CsrBlock;

// Compact-number sentinel of an inactive level.
inline constexpr std::uint32_t kInactive = 4294967295u;
// Tables of at most this many cells are accumulated densely.
inline constexpr std::uint64_t kDenseCells = 5000000;

// One flag vector per factor (n_levels entries, 1 = active), factor order.
using ActiveLevels = std::vector<std::vector<std::uint8_t>>;

struct CompactMapping {
  std::vector<std::uint32_t> map_a;  // compact number per level of fa, kInactive if inactive
  std::vector<std::uint32_t> map_b;
  std::vector<std::uint32_t> dofs;   // DOFs of fa's active levels, then fb's, ascending
  std::uint64_t n_a = 0;
  std::uint64_t n_b = 0;
};

// One connected component in compact numbering; both lists strictly
// ascending, not both empty.
struct BipartiteComponent {
  std::vector<std::uint64_t> a_levels;
  std::vector<std::uint64_t> b_levels;
  friend bool operator==(const BipartiteComponent&, const BipartiteComponent&) = default;
};

// All components in one pair of flat level arrays: component k holds
// a_levels[a_start[k] .. a_start[k + 1]) and likewise for b (both ascending).
struct ComponentList {
  std::vector<std::uint64_t> a_levels, b_levels;
  std::vector<std::uint64_t> a_start{0}, b_start{0};
  std::uint64_t size() const noexcept { return a_start.size() - 1; }
  std::span<const std::uint64_t> a(std::uint64_t k) const { return {a_levels.data() + a_start[k], a_levels.data() + a_start[k + 1]}; }
  std::span<const std::uint64_t> b(std::uint64_t k) const { return {b_levels.data() + b_start[k], b_levels.data() + b_start[k + 1]}; }
};

// Position maps reused across the extractions of one split: n_a and n_b
// entries of kInactive, set and reset through each component's level lists.
struct ComponentMaps {
  std::vector<std::uint32_t> pos_a;
  std::vector<std::uint32_t> pos_b;
};

class CrossTab {
 public:
  CrossTab() = default;

  // A table from its parts; the shapes must agree (ab n_a x n_b, ba n_b x
  // n_a with as many entries, diag_a n_a, diag_b n_b). The text names the
  // first disagreement.
  static std::expected<CrossTab, std::string> create(CsrBlock ab, CsrBlock ba, std::vector<double> diag_a,
                                                     std::vector<double> diag_b);

  // The pair's table and its `dofs` (n_a first-factor DOFs, then n_b), or
  // nothing when either factor has no active level. NumericOverflow "cross
  // table indptr exceeds u32 for factor pair ({fa}, {fb})" when more than
  // 4294967295 entries would be bucketed. Dense accumulation for n_a * n_b
  // <= 5000000 cells, else sparse; both give identical bits.
  template <observation::ObservationStore S>
  static error::Result<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>> build_for_pair_with_active(
      const domain::WeightedDesign<S>& design, std::uint64_t fa, std::uint64_t fb, const ActiveLevels& active);

  // All components of the bipartite graph: in the order of their smallest
  // node (first-factor levels count before second-factor levels).
  std::vector<BipartiteComponent> bipartite_connected_components() const;
  // The same components, flat (what the split uses: no vector per component).
  ComponentList component_list() const;

  // The table restricted to a component, renumbered by position in its level
  // lists. The second form reuses `maps` (sized to n_a / n_b of kInactive on
  // first use, left all kInactive again on return).
  CrossTab extract_component(const BipartiteComponent& component) const;
  CrossTab extract_component(const BipartiteComponent& component, ComponentMaps& maps) const;
  CrossTab extract_component(std::span<const std::uint64_t> a_levels, std::span<const std::uint64_t> b_levels,
                             ComponentMaps& maps) const;

  const CsrBlock& ab() const noexcept { return ab_; }
  const CsrBlock& ba() const noexcept { return ba_; }
  std::span<const double> diag_a() const noexcept { return diag_a_; }
  std::span<const double> diag_b() const noexcept { return diag_b_; }
  std::uint64_t n_a() const noexcept { return diag_a_.size(); }
  std::uint64_t n_b() const noexcept { return diag_b_.size(); }

  // Field-wise; a NaN value compares unequal.
  friend bool operator==(const CrossTab&, const CrossTab&) = default;

 private:
  CrossTab(CsrBlock ab, CsrBlock ba, std::vector<double> diag_a, std::vector<double> diag_b) noexcept
      : ab_(std::move(ab)), ba_(std::move(ba)), diag_a_(std::move(diag_a)), diag_b_(std::move(diag_b)) {}

  CsrBlock ab_;
  CsrBlock ba_;
  std::vector<double> diag_a_;
  std::vector<double> diag_b_;
};

// The active levels of every factor; reads codes only (weights play no part).
template <observation::ObservationStore S>
ActiveLevels find_all_active_levels(const domain::WeightedDesign<S>& design);

// Compact numbering of a pair; nothing when either factor has no active
// level. offset + n_levels must not exceed 2^32 for either factor.
std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> active_a,
                                                    std::span<const std::uint8_t> active_b,
                                                    std::uint64_t n_levels_a, std::uint64_t offset_a,
                                                    std::uint64_t n_levels_b, std::uint64_t offset_b);

extern template ActiveLevels find_all_active_levels(const domain::WeightedDesign<observation::FactorMajorStore>&);
extern template ActiveLevels find_all_active_levels(const domain::WeightedDesign<observation::ArrayStore>&);
extern template error::Result<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>>
CrossTab::build_for_pair_with_active(const domain::WeightedDesign<observation::FactorMajorStore>&, std::uint64_t,
                                     std::uint64_t, const ActiveLevels&);
extern template error::Result<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>>
CrossTab::build_for_pair_with_active(const domain::WeightedDesign<observation::ArrayStore>&, std::uint64_t,
                                     std::uint64_t, const ActiveLevels&);

}  // namespace tesmar::operator_::gramian::cross_tab
