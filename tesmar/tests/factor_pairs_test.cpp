// Connected components of pair tables, subdomains and partition weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "platform/failure.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace {

using tesmar::domain::WeightedDesign;
using tesmar::observation::FactorMajorStore;
using namespace tesmar::domain::factor_pairs;
using tesmar::operator_::gramian::cross_tab::BipartiteComponent;
using tesmar::operator_::gramian::cross_tab::find_all_active_levels;
using V = std::vector<std::uint32_t>;
using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Compares doubles by bit pattern, so tests demand exact equality: -0.0 differs from 0.0, and
// identical NaNs match.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The observation count comes from the first factor's column, so codes must hold at least one
// factor.
WeightedDesign<FactorMajorStore> design_of(std::vector<V> codes, std::optional<std::vector<double>> w) {
  const std::uint64_t n = codes[0].size();
  return *WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create(std::move(codes), std::move(w), n));
}

// Sparse random co-occurrences with many components; some levels see only
// zero-weight observations and so have no edges.
WeightedDesign<FactorMajorStore> sparse_design(std::uint32_t seed, std::uint32_t na, std::uint32_t nb, int nobs) {
  std::mt19937 rng(seed);
  V a, b;
  std::vector<double> w;
  for (int k = 0; k < nobs; ++k) {
    a.push_back(rng() % na);
    b.push_back(rng() % nb);
    // About one weight in seven is 0.0; the others are 1, 2 or 3.
    w.push_back(rng() % 7 == 0 ? 0.0 : 1.0 + (rng() % 3));
  }
  // A last observation of weight 1 at levels na-1 and nb-1 makes both factors span their full
  // level counts, whatever the random draws hit.
  a.push_back(na - 1), b.push_back(nb - 1), w.push_back(1.0);
  return design_of({a, b}, w);
}

// Reference union-find with path halving, where each step links a node to its grandparent. unite
// hangs x's root under y's root, with no ranking.
struct UnionFind {
  std::vector<std::uint64_t> parent;
  explicit UnionFind(std::uint64_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::uint64_t find(std::uint64_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void unite(std::uint64_t x, std::uint64_t y) { parent[find(x)] = find(y); }
};

// Components by union-find over the stored entries, ordered by smallest node.
std::vector<BipartiteComponent> reference_components(const CrossTab& t) {
  const std::uint64_t na = t.n_a(), nb = t.n_b();
  UnionFind uf(na + nb);
  for (std::uint64_t r = 0; r < na; ++r)
    for (std::uint32_t k = t.ab().indptr()[r]; k < t.ab().indptr()[r + 1]; ++k) uf.unite(r, na + t.ab().indices()[k]);
  std::map<std::uint64_t, std::uint64_t> first;  // root -> smallest node
  std::map<std::uint64_t, BipartiteComponent> by_first;
  // Nodes 0..na-1 are first-factor levels and na.. are second-factor levels shifted by na. Nodes
  // are visited in ascending order, so the first node seen for a root is its smallest. Components
  // are therefore keyed and emitted by smallest node, and the levels inside each one come out
  // ascending.
  for (std::uint64_t v = 0; v < na + nb; ++v) {
    const std::uint64_t root = uf.find(v);
    if (!first.count(root)) first[root] = v;
    auto& c = by_first[first[root]];
    (v < na ? c.a_levels : c.b_levels).push_back(v < na ? v : v - na);
  }
  std::vector<BipartiteComponent> out;
  for (auto& [k, c] : by_first) out.push_back(std::move(c));
  return out;
}

// Reads entry (r, c) of a CSR block by scanning row r; an absent entry reads as 0.0.
double dense_at(const tesmar::operator_::csr_block::CsrBlock& b, std::uint64_t r, std::uint64_t c) {
  for (std::uint32_t k = b.indptr()[r]; k < b.indptr()[r + 1]; ++k)
    if (b.indices()[k] == c) return b.values()[k];
  return 0.0;
}

TEST(Components, MatchUnionFindAndRestrictTables) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    auto d = sparse_design(seed, 300, 200, 220);
    // Both the outer result and the inner value have to be present before the table, the first
    // member, is used.
    auto built = CrossTab::build_for_pair_with_active(d, 0, 1, find_all_active_levels(d));
    ASSERT_TRUE(built && *built);
    const CrossTab& t = (*built)->first;
    const auto comps = t.bipartite_connected_components();
    EXPECT_EQ(comps, reference_components(t));
    // Components holding first-factor levels come first; edgeless
    // second-factor levels last, ascending.
    bool seen_b_only = false;
    std::uint64_t b_only = 0;
    for (const auto& c : comps) {
      if (c.a_levels.empty()) {
        seen_b_only = true;
        ++b_only;
      } else {
        // Once a component with no first-factor levels is seen, no later component may hold
        // first-factor levels.
        EXPECT_FALSE(seen_b_only);
      }
    }
    EXPECT_GT(b_only, 0u) << "the fixture should have edgeless second-factor levels";
    for (const auto& c : comps) {
      // Each extracted table must be the dense restriction of the full table to the component's
      // levels: diagonals, both off-diagonal orientations and the nonzero count, compared bit for
      // bit.
      const CrossTab e = t.extract_component(c);
      ASSERT_EQ(e.n_a(), c.a_levels.size());
      ASSERT_EQ(e.n_b(), c.b_levels.size());
      std::uint64_t nnz = 0;
      for (std::size_t i = 0; i < c.a_levels.size(); ++i) {
        EXPECT_EQ(bits(e.diag_a()[i]), bits(t.diag_a()[c.a_levels[i]]));
        for (std::size_t j = 0; j < c.b_levels.size(); ++j) {
          const double v = dense_at(t.ab(), c.a_levels[i], c.b_levels[j]);
          EXPECT_EQ(bits(dense_at(e.ab(), i, j)), bits(v));
          EXPECT_EQ(bits(dense_at(e.ba(), j, i)), bits(v));
          // Counts the nonzero values of the restriction; the extracted table's stored count must
          // equal it.
          nnz += v != 0.0;
        }
      }
      EXPECT_EQ(e.ab().nnz(), nnz);
      for (std::size_t j = 0; j < c.b_levels.size(); ++j) EXPECT_EQ(bits(e.diag_b()[j]), bits(t.diag_b()[c.b_levels[j]]));
    }
  }
}

TEST(Components, SplitMapsDofsAndKeepsASingleTable) {
  // Two blocks that never co-occur: {a0, a2} x {b1} and {a1} x {b0, b2};
  // level a3 only at weight 0 (its own component).
  auto d = design_of({V{5, 0, 2, 1, 1, 3}, V{0, 1, 1, 0, 2, 0}}, std::vector<double>{1, 1, 1, 1, 1, 0});
  auto built = CrossTab::build_for_pair_with_active(d, 0, 1, find_all_active_levels(d));
  ASSERT_TRUE(built && *built);
  auto [t, dofs] = std::move(**built);
  const std::uint64_t n_a = t.n_a();
  ASSERT_EQ(n_a, 5u);  // levels 0, 1, 2, 3, 5
  // Splits the table into one (subdomain, table) couple per bipartite component, given n_a and the
  // pair's factor indices 0 and 1.
  const auto subs = split_into_subdomains(t, dofs, n_a, 0, 1);
  ASSERT_EQ(subs.size(), 3u);
  // Copies a subdomain's global DOF indices into a vector for comparison.
  const auto idx = [&](std::size_t s) { return V(subs[s].first.core.indices().begin(), subs[s].first.core.indices().end()); };
  // Offsets: factor 0 at 0 (6 levels), factor 1 at 6.
  EXPECT_EQ(idx(0), (V{0, 2, 7}));     // a0 - b1 - a2
  EXPECT_EQ(idx(1), (V{1, 5, 6, 8}));  // a1 - b0 - a5, a1 - b2
  EXPECT_EQ(idx(2), (V{3}));           // a3, weight 0 only
  // The level seen only at weight 0 gets a table with no entries. The second component's table has
  // two rows, one each for first-factor levels a1 and a5.
  EXPECT_EQ(subs[2].second.ab().nnz(), 0u);
  EXPECT_EQ(subs[1].second.ab().nrows(), 2u);
  EXPECT_EQ(subs[0].first.pair, Pair(0, 1));
  // The split alone leaves the subdomains without partition weights; compute_partition_weights
  // fills them in later.
  EXPECT_FALSE(subs[0].first.core.has_weights());
  // Each couple's table covers exactly as many levels as its subdomain lists DOFs.
  for (const auto& [s, table] : subs) EXPECT_EQ(table.n_a() + table.n_b(), s.core.index_count());

  // A single component keeps the table itself; a shared one is copied.
  auto single = design_of({V{0, 1, 1}, V{0, 0, 1}}, std::nullopt);
  auto b2 = CrossTab::build_for_pair_with_active(single, 0, 1, find_all_active_levels(single));
  auto [t2, dofs2] = std::move(**b2);
  auto sole = std::make_shared<CrossTab>(t2);
  const double* data = sole->ab().values().data();
  // Moving in the only owner lets the sole component take over the table's storage, so the values
  // pointer is unchanged.
  auto taken = split_into_subdomains_arc(std::move(sole), dofs2, 2, 0, 1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].second.ab().values().data(), data);
  // Here a second owner exists during the split, so the component gets a distinct copy with equal
  // contents, and the original keeps its 3 entries.
  auto shared = std::make_shared<CrossTab>(t2);
  const auto keep = shared;
  auto copied = split_into_subdomains_arc(shared, dofs2, 2, 0, 1);
  shared.reset();
  EXPECT_NE(copied[0].second.ab().values().data(), keep->ab().values().data());
  EXPECT_EQ(copied[0].second, *keep);
  EXPECT_EQ(keep->ab().nnz(), 3u);
}

TEST(ComponentsThreads, PairOrderWeightsAndBlocks) {
  std::mt19937 rng(4);
  const std::uint64_t n = 20000;
  std::vector<V> codes(3, V(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    codes[0][i] = rng() % 3000;
    // Factor 1 is derived from factor 0 (its code divided by 3, plus 1000 or not), so pair (0, 1)
    // splits into several components. Pair (0, 2) forms one component.
    codes[1][i] = codes[0][i] / 3 + (rng() % 2) * 1000;  // several components with factor 0
    codes[2][i] = rng() % 40;
  }
  auto d3 = design_of(codes, std::nullopt);
  const auto active = find_all_active_levels(d3);
  // Pairs come with first < second, in lexicographic order.
  const auto pairs = factor_pair_list(3);
  ASSERT_EQ(pairs, (std::vector<Pair>{{0, 1}, {0, 2}, {1, 2}}));

  // Sequential reference, pair after pair.
  std::vector<SubdomainCouple> seq;
  for (const auto& p : pairs) {
    auto r = split_pair_task(d3, active, p);
    ASSERT_TRUE(r.has_value());
    for (auto& c : *r) seq.push_back(std::move(c));
  }
  // Both parallel splits must return couples in the same pair-after-pair order as the sequential
  // loop, with equal DOF lists, pairs and tables.
  auto par = split_pairs(d3, active, std::span<const Pair>(pairs));
  auto blk = split_pairs_with_blocks(d3, active, std::span<const Pair>(pairs));
  ASSERT_TRUE(par && blk);
  ASSERT_EQ(par->size(), seq.size());
  ASSERT_EQ(blk->subdomains.size(), seq.size());
  for (std::size_t s = 0; s < seq.size(); ++s) {
    const auto si = seq[s].first.core.indices();
    for (const auto* other : {&(*par)[s], &blk->subdomains[s]}) {
      EXPECT_TRUE(std::equal(si.begin(), si.end(), other->first.core.indices().begin(), other->first.core.indices().end()));
      EXPECT_EQ(other->first.pair, seq[s].first.pair);
      EXPECT_EQ(other->second, seq[s].second);
    }
  }
  EXPECT_GT(std::count_if(seq.begin(), seq.end(), [](const auto& c) { return c.first.pair == Pair(0, 1); }), 1);
  // There is one block per pair, in pair order, each with its factors, its full table and the
  // global DOFs of its rows and columns. The first column DOF is the second factor's offset, so
  // its level 0 is active.
  ASSERT_EQ(blk->blocks.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    const auto& b = blk->blocks[p];
    EXPECT_EQ(Pair(b.fa, b.fb), pairs[p]);
    EXPECT_EQ(b.dofs_a.size(), b.cross->n_a());
    EXPECT_EQ(b.dofs_b.size(), b.cross->n_b());
    EXPECT_EQ(b.dofs_b.front(), d3.factors()[b.fb].offset + 0);
  }
  // Pair (0, 2) is one component: its subdomain holds a copy of the block's table.
  const auto it = std::find_if(blk->subdomains.begin(), blk->subdomains.end(),
                               [](const auto& c) { return c.first.pair == Pair(0, 2); });
  ASSERT_NE(it, blk->subdomains.end());
  EXPECT_EQ(it->second, *blk->blocks[1].cross);
  // Here the block and the subdomain hold the same values in separate storage.
  EXPECT_NE(it->second.ab().values().data(), blk->blocks[1].cross->ab().values().data());

  // Viewed: the same couples and blocks, but that pair keeps one table, which
  // the block views; the cut pair's block still owns its whole table.
  auto viewed = split_pairs_with_blocks(d3, active, std::span<const Pair>(pairs), BlockTables::Viewed);
  ASSERT_TRUE(viewed);
  ASSERT_EQ(viewed->subdomains.size(), seq.size());
  for (std::size_t s = 0; s < seq.size(); ++s) EXPECT_EQ(viewed->subdomains[s].second, seq[s].second);
  ASSERT_EQ(viewed->blocks.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(*viewed->blocks[p].cross, *blk->blocks[p].cross);
    EXPECT_EQ(viewed->blocks[p].dofs_a, blk->blocks[p].dofs_a);
    EXPECT_EQ(viewed->blocks[p].dofs_b, blk->blocks[p].dofs_b);
  }
  const std::size_t at = static_cast<std::size_t>(it - blk->subdomains.begin());
  // In Viewed mode, block 1's pointer aims at the subdomain's own table, and use_count 0 shows
  // that it owns nothing. Block 0, for the cut pair (0, 1), is the sole owner of its table.
  EXPECT_EQ(&viewed->subdomains[at].second, viewed->blocks[1].cross.get());
  EXPECT_EQ(viewed->blocks[1].cross.use_count(), 0);
  EXPECT_EQ(viewed->blocks[0].cross.use_count(), 1);

  // Three factors: every active DOF counted twice, weights 1/sqrt(2) exactly.
  compute_partition_weights(*par, d3.n_dofs());
  for (const auto& [s, t] : *par) {
    const auto w = s.core.weight_values();
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->size(), s.core.index_count());
    for (const double v : *w) ASSERT_EQ(bits(v), bits(1.0 / std::sqrt(2.0)));
  }
  // Two factors: nothing shared, weights cleared.
  auto two = design_of({codes[0], codes[1]}, std::nullopt);
  auto subs2 = split_pairs(two, find_all_active_levels(two), std::span<const Pair>(factor_pair_list(2)));
  ASSERT_TRUE(subs2.has_value());
  compute_partition_weights(*subs2, two.n_dofs());
  for (const auto& [s, t] : *subs2) EXPECT_FALSE(s.core.has_weights());
  // Passing an n_dofs smaller than the DOFs the subdomains reference throws InternalFailure rather
  // than returning an error.
  EXPECT_THROW(compute_partition_weights(*subs2, 10), platform::InternalFailure);
}

// 1e5 components: one pair of position maps per split keeps this linear.
TEST(Components, ManyComponentsSplitInLinearTime) {
  const std::uint32_t n = 100000;
  V a(n), b(n);
  // Setting a[i] = b[i] = n-1-i pairs each level k of factor 0 only with level k of factor 1, so
  // there are n components with one edge each, and levels appear in descending observation order.
  for (std::uint32_t i = 0; i < n; ++i) a[i] = b[i] = n - 1 - i;
  auto d = design_of({a, b}, std::nullopt);
  auto subs = split_pair_task(d, find_all_active_levels(d), {0, 1});
  ASSERT_TRUE(subs.has_value());
  ASSERT_EQ(subs->size(), n);
  // Samples every 9999th component. Component k holds DOFs k and n + k, because the second
  // factor's offset is n.
  for (std::uint32_t k = 0; k < n; k += 9999) {
    EXPECT_EQ(V((*subs)[k].first.core.indices().begin(), (*subs)[k].first.core.indices().end()), (V{k, n + k}));
    EXPECT_EQ((*subs)[k].second.ab().nnz(), 1u);
  }
}

}  // namespace
