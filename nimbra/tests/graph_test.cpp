// Graph build, vertex elimination and the degree ordering.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/graph.hpp"
#include "nimbra/nimbra/clique_tree.hpp"
#include "nimbra/ordering.hpp"
#include "nimbra/sampling.hpp"
#include "platform/failure.hpp"

namespace {

using nimbra::graph::AdjListGraph;
using nimbra::graph::Edge;
using nimbra::graph::LiveNeighbor;
using nimbra::graph::MultiEdge;
using nimbra::ordering::DynamicOrdering;

// Dense row-major matrix to CSR, storing every nonzero in column order.
nimbra::csr::OwnedCsr dense(const std::vector<std::vector<double>>& a) {
  // Rows are emitted in order, so rp gains one cumulative entry count per row and stays
  // non-decreasing from 0; an empty matrix gives rp = {0} with no entries.
  std::vector<std::uint32_t> rp{0}, ci;
  std::vector<double> v;
  for (const auto& row : a) {
    for (std::uint32_t j = 0; j < row.size(); ++j) {
      // Zeros, including -0.0 (which compares equal to 0.0), are dropped; NaN is kept, since it
      // never compares equal to anything.
      if (row[j] != 0.0 || row[j] != row[j]) {
        ci.push_back(j);
        v.push_back(row[j]);
      }
    }
    rp.push_back(static_cast<std::uint32_t>(ci.size()));
  }
  // The column count is the row count, so every input is treated as square.
  return *nimbra::csr::OwnedCsr::create(rp, ci, v, a.size());
}

TEST(NimbraGraphBuild, GroundVertexRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> a;
    bool ground;
    double ground_diag;
    std::vector<double> ground_edges;  // weights of the ground's edges, in order
  };
  // The threshold on row excess is inclusive at 1e-10: 9.9e-11 makes no ground. In "+2 and -0.5",
  // row 0 has excess 3 - 1 = 2 and row 1 has 0.5 - 1 = -0.5. The ground diagonal is their sum,
  // 1.5, but only the positive row gives an edge, of weight 2.
  const std::vector<Case> cases = {
      {"pure Laplacian", {{1, -1}, {-1, 1}}, false, 0, {}},
      {"excess 1e-10 exactly", {{1e-10, 0}, {0, 0}}, true, 1e-10, {1e-10}},
      {"excess -1e-10: ground without edges", {{-1e-10}}, true, -1e-10, {}},
      {"excess 9.9e-11", {{9.9e-11, 0}, {0, 0}}, false, 0, {}},
      {"+2 and -0.5", {{3, -1}, {-1, 0.5}}, true, 1.5, {2.0}},
      {"positive off-diagonal ignored", {{1, 4, -1}, {4, 1, -1}, {-1, -1, 2}}, false, 0, {}},
      {"NaN excess ignored for the rule", {{1, -1, 0}, {-1, 1, 0}, {0, 0, nan}}, false, 0, {}},
      {"no rows", {}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = AdjListGraph<Edge>::from_csr(dense(c.a));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->has_ground, c.ground);
    // When present, the ground vertex is appended after the matrix rows, at index a.size().
    EXPECT_EQ(b->graph.vertex_count(), c.a.size() + (c.ground ? 1 : 0));
    EXPECT_EQ(b->diag.size(), b->graph.vertex_count());
    if (c.ground) {
      const std::size_t g = c.a.size();
      if (c.ground_diag != 0) {
        // DOUBLE_EQ allows for rounding, because the ground diagonal is a sum of excesses.
        EXPECT_DOUBLE_EQ(b->diag[g], c.ground_diag);
      }
      std::vector<double> w;
      for (const auto& e : b->graph.lists[g]) w.push_back(e.weight);
      EXPECT_EQ(w, c.ground_edges);
    }
    EXPECT_TRUE(nimbra::graph::twins_consistent(b->graph));
  }
}

TEST(NimbraGraphBuild, EdgesFromUpperTriangleInEntryOrder) {
  // Row 0 stores (2, -3), (1, -1), (1, -2): parallel edges to 1, upper part
  // only; the lower entries of rows 1 and 2 add excess but no edge.
  std::vector<std::uint32_t> rp{0, 4, 6, 8}, ci{2, 1, 1, 0, 0, 1, 0, 2};
  // Every row sums to zero (row 0: 6 - 3 - 1 - 2, rows 1 and 2: 3 - 3), so no ground is added.
  std::vector<double> v{-3, -1, -2, 6, -3, 3, -3, 3};
  auto csr = *nimbra::csr::OwnedCsr::create(rp, ci, v, 3);
  auto b = AdjListGraph<Edge>::from_csr(csr);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->has_ground);
  const auto& l0 = b->graph.lists[0];
  ASSERT_EQ(l0.size(), 3U);
  EXPECT_EQ(l0[0].neighbor, 2U);
  // Edge weights are the negated off-diagonal values: -3 becomes 3.
  EXPECT_EQ(l0[0].weight, 3.0);
  EXPECT_EQ(l0[1].neighbor, 1U);
  EXPECT_EQ(l0[2].neighbor, 1U);
  EXPECT_EQ(b->graph.lists[1].size(), 2U);
  EXPECT_EQ(b->graph.lists[2].size(), 1U);
  // Degrees count list entries, so the two parallel edges to vertex 1 count twice for vertices 0
  // and 1.
  EXPECT_EQ(b->degrees, (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(b->diag, (std::vector<double>{6, 3, 3}));
  EXPECT_TRUE(nimbra::graph::twins_consistent(b->graph));
}

TEST(NimbraGraphBuild, SplitMergeScalesEdgesNotDiagonal) {
  auto csr = dense({{6, -6}, {-6, 7}});
  auto b = AdjListGraph<MultiEdge>::from_csr(csr, 3);
  ASSERT_TRUE(b.has_value());
  // Row 1 has excess 7 - 6 = 1, so vertex 1 gets an edge to ground vertex 2.
  ASSERT_TRUE(b->has_ground);  // row 1 has excess 1
  const auto& e = b->graph.lists[0][0];
  EXPECT_EQ(e.weight, (1.0 / 3.0) * 6.0);
  EXPECT_EQ(e.multiplicity, 3U);
  // Degrees count each edge k times: vertex 0 has one edge (3), vertex 1 has edges to 0 and to the
  // ground (3 + 3 = 6), and the ground has one edge (3).
  EXPECT_EQ(b->degrees, (std::vector<std::uint64_t>{3, 6, 3}));
  EXPECT_EQ(b->diag[0], 6.0);
  std::vector<LiveNeighbor> star;
  b->graph.live_neighbors(0, star);
  ASSERT_EQ(star.size(), 1U);
  // Live neighbours report weight times multiplicity, 2 × 3 = 6, hence the tolerance.
  EXPECT_DOUBLE_EQ(star[0].weight, 6.0);
  EXPECT_EQ(star[0].multiplicity, 3U);
  // k = 1 keeps weights and multiplicity 1.
  auto one = AdjListGraph<MultiEdge>::from_csr(csr, 1);
  EXPECT_EQ(one->graph.lists[0][0].weight, 6.0);
  EXPECT_EQ(one->graph.lists[0][0].multiplicity, 1U);
}

// Random multigraph: eliminate vertices in a random order, adding random fill
// edges between live vertices in between; the twin invariant must hold after
// every step.
template <class E>
void random_elimination(std::uint64_t seed) {
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(seed);
  const std::uint32_t n = 60;
  // Only negative off-diagonals are generated, with no diagonal and self-loops skipped. Repeated
  // picks of j give parallel edges.
  std::vector<std::uint32_t> rp{0}, ci;
  std::vector<double> v;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int t = 0; t < 5; ++t) {
      const auto j = static_cast<std::uint32_t>(r.next_u64() % n);
      if (j == i) continue;
      ci.push_back(j);
      v.push_back(-(0.5 + r.next_f64()));
    }
    rp.push_back(static_cast<std::uint32_t>(ci.size()));
  }
  auto b = AdjListGraph<E>::from_csr(*nimbra::csr::OwnedCsr::create(rp, ci, v, n), 2);
  ASSERT_TRUE(b.has_value());
  auto& g = b->graph;
  ASSERT_TRUE(nimbra::graph::twins_consistent(g));
  std::vector<std::uint32_t> order(g.vertex_count());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Fisher–Yates shuffle, so every vertex is eliminated exactly once, in a seeded random order.
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.next_u64() % i]);
  std::vector<std::uint32_t> live(order.begin(), order.end());
  for (const std::uint32_t p : order) {
    g.eliminate_vertex(p);
    std::erase(live, p);
    ASSERT_TRUE(nimbra::graph::twins_consistent(g)) << "after eliminating " << p;
    EXPECT_TRUE(g.lists[p].empty());
    for (std::uint32_t u : live) {
      // Elimination must strip p from every live neighbour's list, not only from p's own list.
      for (const auto& e : g.lists[u]) ASSERT_NE(e.neighbor, p);
    }
    for (int t = 0; t < 3 && live.size() >= 2; ++t) {
      const auto a = live[r.next_u64() % live.size()];
      const auto c = live[r.next_u64() % live.size()];
      // Fill edges link two distinct live vertices, so the graph never gets a self-loop.
      if (a != c) g.add_edge(a, c, r.next_f64());
    }
    ASSERT_TRUE(nimbra::graph::twins_consistent(g)) << "after fill at " << p;
  }
}

TEST(NimbraGraphEliminate, TwinInvariantOnRandomMultigraph) {
  for (std::uint64_t s = 0; s < 4; ++s) {
    random_elimination<Edge>(s);
    random_elimination<MultiEdge>(s);
  }
}

TEST(NimbraGraphEliminate, LiveNeighborsSkipEliminatedAndNonPositive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  AdjListGraph<Edge> g;
  g.lists.resize(4);
  g.eliminated = nimbra::graph::BitVec(4);
  g.add_edge(0, 1, 1.0);
  g.add_edge(0, 2, nan);
  g.add_edge(0, 3, 2.0);
  g.add_edge(0, 1, 0.0);
  g.eliminate_vertex(3);
  // The junk entry checks that live_neighbors clears its output before filling it.
  std::vector<LiveNeighbor> star{{9.0, 9, 9}};
  g.live_neighbors(0, star);
  ASSERT_EQ(star.size(), 1U);
  // Four entries are dropped: the NaN and 0.0 edges (non-positive weights) and the edge to
  // eliminated vertex 3. Only the weight-1 edge to vertex 1 survives.
  EXPECT_EQ(star[0].neighbor, 1U);
}

TEST(NimbraGraphEliminate, CorruptTwinIsInternalFailure) {
  AdjListGraph<Edge> g;
  g.lists.resize(3);
  g.eliminated = nimbra::graph::BitVec(3);
  g.add_edge(0, 1, 1.0);
  g.add_edge(0, 2, 1.0);
  // The twin index now points past vertex 2's single-entry list, and elimination must detect this.
  g.lists[0][1].twin = 7;  // vertex 2 holds one edge
  EXPECT_THROW(g.eliminate_vertex(0), platform::InternalFailure);
}

TEST(NimbraGraphEliminate, LargeListsReleaseStorage) {
  AdjListGraph<Edge> g;
  g.lists.resize(101);
  g.eliminated = nimbra::graph::BitVec(101);
  for (std::uint32_t i = 1; i <= 100; ++i) g.add_edge(0, i, 1.0);
  g.add_edge(1, 2, 1.0);
  g.eliminate_vertex(0);
  // Vertex 0's 100-entry list gives its buffer back. Vertex 1's small list (edges to 0 and 2)
  // keeps its capacity when emptied.
  EXPECT_EQ(g.lists[0].capacity(), 0U);
  const auto cap = g.lists[1].capacity();
  g.eliminate_vertex(1);
  EXPECT_EQ(g.lists[1].capacity(), cap);
}

TEST(NimbraOrdering, BucketsAndKeyUpdates) {
  // n = 4, scale 1: c = 4, buckets 0 ... 8.
  const std::vector<std::uint64_t> deg{3, 13, 40, 3};
  auto o = DynamicOrdering::new_with_scale(4, deg, 1);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->c(), 4U);
  EXPECT_EQ(o->max_bucket(), 8U);
  EXPECT_EQ(o->bucket_of(4), 4U);
  // Keys 4, 13 and 40 fall in buckets 4, 7 and 8. Key 40 is at max_bucket, and min_bucket is 3,
  // from the two degree-3 vertices.
  EXPECT_EQ(o->bucket_of(13), 7U);
  EXPECT_EQ(o->bucket_of(40), 8U);
  EXPECT_EQ(o->min_bucket(), 3U);
  // Decrements saturate at zero: 3 - 5 gives 0, and a further dec keeps 0.
  o->dec_n(0, 5);
  EXPECT_EQ(o->key(0), 0U);
  o->dec(0);
  EXPECT_EQ(o->key(0), 0U);
  o->dec_n(3, 0);
  EXPECT_EQ(o->key(3), 3U);
  // Vertex 0 now has the smallest key. After popping, its key is kNone, and dec and increment
  // leave it there.
  EXPECT_EQ(o->pop(), 0U);
  EXPECT_EQ(o->key(0), nimbra::ordering::kNone);
  o->dec(0);
  o->increment(0);
  EXPECT_EQ(o->key(0), nimbra::ordering::kNone);
  // Key 13 -> 12 stays in bucket 7 (same position), 12 -> 11 moves to 6.
  o->dec(1);
  EXPECT_EQ(o->key(1), 12U);
  // The remaining keys are 3 (vertex 3), 12 (vertex 1) and 40 (vertex 2), which pop in that order.
  // After that pop yields nothing.
  EXPECT_EQ(o->pop(), 3U);
  EXPECT_EQ(o->pop(), 1U);
  EXPECT_EQ(o->pop(), 2U);
  EXPECT_FALSE(o->pop().has_value());
  EXPECT_EQ(o->remaining(), 0U);
}

TEST(NimbraOrdering, TiesPopHighestIndexFirstAndMovesGoToHead) {
  auto o = DynamicOrdering::new_with_scale(5, std::vector<std::uint64_t>{2, 2, 2, 1, 2}, 1);
  ASSERT_TRUE(o.has_value());
  // Vertex 3 alone has key 1. Among the key-2 ties, the highest index, 4, pops next.
  EXPECT_EQ(o->pop(), 3U);
  EXPECT_EQ(o->pop(), 4U);
  // Moving vertex 0 out and back puts it at the head of bucket 2.
  o->increment(0);
  o->dec(0);
  EXPECT_EQ(o->pop(), 0U);
  EXPECT_EQ(o->pop(), 2U);
  // Vertex 1 is the only one left, with key 3 after the increment.
  o->increment(1);
  EXPECT_EQ(o->key(1), 3U);
  EXPECT_EQ(o->pop(), 1U);
}

TEST(NimbraOrdering, EqualBucketKeepsPosition) {
  // c = 2: keys 4 and 5 share bucket min(2 + 2, 4) = 4; keys >= 4 all land in 4.
  auto o = DynamicOrdering::new_with_scale(2, std::vector<std::uint64_t>{5, 4}, 1);
  ASSERT_TRUE(o.has_value());
  o->dec(0);  // 5 -> 4: same bucket, stays behind vertex 1
  EXPECT_EQ(o->pop(), 1U);
  EXPECT_EQ(o->pop(), 0U);
}

// Degrees beyond u32 (k * edges can exceed it) are held at 0xfffffffe, below
// the popped marker; such a vertex is still popped, and increments stop there.
TEST(NimbraOrdering, HugeDegreeSaturates) {
  const std::vector<std::uint64_t> deg{0x1'0000'0005ULL, 0xffffffffULL, 1, 0xfffffffdULL};
  auto o = DynamicOrdering::new_with_scale(4, deg, 1);
  ASSERT_TRUE(o.has_value());
  // Both 2^32 + 5 and 0xffffffff clamp to kMaxKey, and increment cannot raise it further.
  EXPECT_EQ(o->key(0), nimbra::ordering::kMaxKey);
  EXPECT_EQ(o->key(1), nimbra::ordering::kMaxKey);
  o->increment(0);
  EXPECT_EQ(o->key(0), nimbra::ordering::kMaxKey);
  o->increment(3);
  EXPECT_EQ(o->key(3), nimbra::ordering::kMaxKey);
  // 0xfffffffd rises to kMaxKey on the first increment and stays there on the second.
  o->increment(3);
  EXPECT_EQ(o->key(3), nimbra::ordering::kMaxKey);
  EXPECT_EQ(o->pop(), 2U);
  // Vertex 3 reached kMaxKey by a move, so it sits at the head of that bucket and pops before 1
  // and 0. Between 1 and 0, the higher index goes first.
  EXPECT_EQ(o->pop(), 3U);
  EXPECT_EQ(o->pop(), 1U);
  EXPECT_EQ(o->pop(), 0U);
  EXPECT_FALSE(o->pop().has_value());
  // The scale product itself stays in range.
  auto big = DynamicOrdering::new_with_scale(3, std::vector<std::uint64_t>{1, 2, 3}, ~std::uint64_t{0});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->pop(), 0U);
}

TEST(NimbraOrdering, EmptyAndTooLarge) {
  auto e = DynamicOrdering::new_with_scale(0, {}, 1);
  ASSERT_TRUE(e.has_value());
  // With no vertices, min_bucket is 0 and pop returns nothing.
  EXPECT_EQ(e->min_bucket(), 0U);
  EXPECT_FALSE(e->pop().has_value());
  auto big = DynamicOrdering::new_with_scale(0x1'0000'0000ULL, {}, 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), "n exceeds u32::MAX (n=4294967296)");
  // A degree vector shorter than n is an InternalFailure throw, not an error value.
  EXPECT_THROW((void)DynamicOrdering::new_with_scale(3, std::vector<std::uint64_t>{1}, 1), platform::InternalFailure);
}

}  // namespace
