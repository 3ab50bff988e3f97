// Star merging, the two column samplers and the clique rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/graph.hpp"
#include "nimbra/nimbra/clique_tree.hpp"
#include "nimbra/nimbra/star.hpp"
#include "nimbra/sampling.hpp"

namespace {

using nimbra::graph::LiveNeighbor;
using nimbra::nimbra::clique_tree::CliqueEntry;
using nimbra::nimbra::clique_tree::FillEdge;
using nimbra::nimbra::clique_tree::SampledColumn;
using nimbra::nimbra::star::DedupStar;
using nimbra::nimbra::star::DuplicateCount;
using nimbra::nimbra::star::Nimbra2DedupWorkspace;
using nimbra::nimbra::star::Nimbra2StarBuilder;
using nimbra::nimbra::star::NimbraDedupWorkspace;
using nimbra::nimbra::star::NimbraStarBuilder;
using nimbra::sampling::Rng;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Number of draws between two generator states (small counts only).
int draws_between(Rng from, const Rng& to) {
  for (int i = 0; i < 1000; ++i) {
    if (from.state() == to.state()) return i;
    from.next_u64();
  }
  return -1;
}

TEST(NimbraSingleEdgeColumn, Examples) {
  const Rng seed = Rng::from_seed(11);
  SampledColumn col;
  {
    NimbraStarBuilder b(seed);
    const std::vector<DedupStar> star{{7, 2.0}};
    b.sample_column(star, 5.0, col);
    EXPECT_EQ(col.indices, std::vector<std::uint32_t>{7});
    EXPECT_EQ(col.fractions, std::vector<double>{1.0});
    EXPECT_EQ(col.remaining_diag, 5.0);  // the pivot's diagonal, not the edge weight
    EXPECT_TRUE(col.fill_edges.empty());
    EXPECT_EQ(draws_between(seed, b.rng()), 0);
  }
  {
    NimbraStarBuilder b(seed);
    const std::vector<DedupStar> star{{3, 1.0}, {9, 3.0}};
    b.sample_column(star, 4.0, col);
    EXPECT_EQ(col.indices, (std::vector<std::uint32_t>{3, 9}));
    EXPECT_EQ(col.fractions, (std::vector<double>{0.25, 1.0}));
    EXPECT_EQ(col.fill_edges, (std::vector<FillEdge>{{3, 9, 0.75}}));
    EXPECT_EQ(col.remaining_diag, 2.25);
    EXPECT_EQ(draws_between(seed, b.rng()), 1);
  }
  {
    // Three entries, pivot diagonal x = 8, weights 2, 3, 4 (P = 2, 5, 9):
    //   j = 0: f = 2/8 = 0.25, e = 8 * (0.25 * 0.75) = 1.5, one draw;
    //          a = 0.75, x = 0.75 * (8 * 0.75) = 4.5
    //   j = 1: f = (0.75 * 3) / 4.5 = 0.5, e = 4.5 * (0.5 * 0.5) = 1.125, one
    //          draw (one candidate); a = 0.375
    //   remaining diagonal a * 4 = 1.5.
    // Seed 1's first draw is above 3/7, so t = 2 + 7u passes P[1] = 5 and
    // j = 0 picks the last entry. The clique rule (split 1) runs the same
    // recurrence and emits the same weights as (min, max) pairs.
    const Rng one = Rng::from_seed(1);
    Rng probe = one;
    ASSERT_GT(probe.next_f64(), 3.0 / 7.0 + 0.1);
    NimbraStarBuilder b(one);
    const std::vector<DedupStar> star{{4, 2.0}, {9, 3.0}, {6, 4.0}};
    b.sample_column(star, 8.0, col);
    EXPECT_EQ(col.indices, (std::vector<std::uint32_t>{4, 9, 6}));
    EXPECT_EQ(col.fractions, (std::vector<double>{0.25, 0.5, 1.0}));
    EXPECT_EQ(col.fill_edges, (std::vector<FillEdge>{{4, 6, 1.5}, {9, 6, 1.125}}));
    EXPECT_EQ(col.remaining_diag, 1.5);
    EXPECT_EQ(draws_between(one, b.rng()), 2);

    Rng r = one;
    std::vector<double> prefix;
    std::vector<FillEdge> out;
    const std::vector<CliqueEntry> cstar{{7, 2.0}, {3, 3.0}, {5, 4.0}};
    nimbra::nimbra::clique_tree::sample_star_clique(cstar, 8.0, 1, r, prefix, out);
    EXPECT_EQ(out, (std::vector<FillEdge>{{5, 7, 1.5}, {3, 5, 1.125}}));
    EXPECT_EQ(draws_between(one, r), 2);
  }
  {
    // Later weight too small to sample from: no draw.
    NimbraStarBuilder b(seed);
    const std::vector<DedupStar> star{{0, 1.0}, {1, 1e-15}, {2, 1e-15}};
    b.sample_column(star, 1.5, col);
    EXPECT_TRUE(col.fill_edges.empty());
    EXPECT_EQ(draws_between(seed, b.rng()), 0);
  }
}

// NaN asymmetry: the column sampler lets a NaN fill weight through, the clique
// rule does not; a NaN span is sampled by both.
TEST(NimbraSingleEdgeColumn, NanRulesAgainstCliqueRule) {
  const Rng seed = Rng::from_seed(5);
  SampledColumn col;
  NimbraStarBuilder b(seed);
  const std::vector<DedupStar> star{{0, 1.0}, {1, 2.0}};
  b.sample_column(star, kNan, col);
  ASSERT_EQ(col.fill_edges.size(), 1U);
  EXPECT_TRUE(std::isnan(col.fill_edges[0].weight));
  EXPECT_EQ(draws_between(seed, b.rng()), 1);

  std::vector<double> prefix;
  std::vector<FillEdge> out;
  Rng r = seed;
  const std::vector<CliqueEntry> cstar{{0, 1.0}, {1, 2.0}};
  nimbra::nimbra::clique_tree::sample_star_clique(cstar, kNan, 1, r, prefix, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(draws_between(seed, r), 0);

  // NaN span (a NaN weight after j): sampled in both.
  NimbraStarBuilder b2(seed);
  const std::vector<DedupStar> nan_star{{0, 1.0}, {1, kNan}};
  b2.sample_column(nan_star, 4.0, col);
  EXPECT_EQ(col.fill_edges, (std::vector<FillEdge>{{0, 1, 0.75}}));
  Rng r2 = seed;
  const std::vector<CliqueEntry> nan_cstar{{4, 1.0}, {2, kNan}};
  nimbra::nimbra::clique_tree::sample_star_clique(nan_cstar, 4.0, 1, r2, prefix, out);
  EXPECT_EQ(out, (std::vector<FillEdge>{{2, 4, 0.75}}));
  EXPECT_EQ(draws_between(seed, r2), 1);
}

TEST(NimbraCliqueRule, SplitCopiesAndWeights) {
  const Rng seed = Rng::from_seed(9);
  std::vector<double> prefix;
  std::vector<FillEdge> out{{100, 200, 1.0}};  // appended to, not cleared
  Rng r = seed;
  const std::vector<CliqueEntry> star{{5, 1.0}, {2, 3.0}};
  nimbra::nimbra::clique_tree::sample_star_clique(star, 10.0, 3, r, prefix, out);
  // W = 4, j = 0: p = (1 * 3) / (4 * 3) = 0.25, three draws, all pick 2.
  ASSERT_EQ(out.size(), 4U);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(out[i], (FillEdge{2, 5, 0.25}));
  EXPECT_EQ(draws_between(seed, r), 3);
  // Fewer than two entries: nothing; weights summing to ~0: nothing.
  Rng r2 = seed;
  out.clear();
  nimbra::nimbra::clique_tree::sample_star_clique(std::vector<CliqueEntry>{{1, 1.0}}, 1.0, 1, r2, prefix, out);
  nimbra::nimbra::clique_tree::sample_star_clique(std::vector<CliqueEntry>{{1, 1e-15}, {2, 1e-15}}, 1.0, 2, r2,
                                                  prefix, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(draws_between(seed, r2), 0);
}

TEST(NimbraStarSort, NanLastZerosEqual) {
  std::vector<CliqueEntry> star;
  Rng r = Rng::from_seed(1);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const double w = (i % 9 == 0) ? kNan : (i % 11 == 0) ? -0.0 : (i % 13 == 0) ? 0.0 : r.next_f64();
    star.push_back({i, w});
  }
  for (std::size_t len : {std::size_t{20}, std::size_t{64}}) {  // insertion and std::sort paths
    std::vector<CliqueEntry> s(star.begin(), star.begin() + static_cast<std::ptrdiff_t>(len));
    nimbra::nimbra::clique_tree::sort_star_by_weight(s);
    for (std::size_t i = 1; i < s.size(); ++i) {
      EXPECT_FALSE(nimbra::nimbra::star::weight_less(s[i].weight, s[i - 1].weight));
    }
    const auto nans = std::count_if(s.begin(), s.end(), [](const CliqueEntry& e) { return std::isnan(e.weight); });
    for (std::size_t i = s.size() - static_cast<std::size_t>(nans); i < s.size(); ++i) {
      EXPECT_TRUE(std::isnan(s[i].weight));
    }
  }
  EXPECT_FALSE(nimbra::nimbra::star::weight_less(-0.0, 0.0));
  EXPECT_FALSE(nimbra::nimbra::star::weight_less(0.0, -0.0));
  EXPECT_FALSE(nimbra::nimbra::star::weight_less(kNan, kNan));
  EXPECT_TRUE(nimbra::nimbra::star::weight_less(1e300, kNan));
}

// The records of a merged star come out in (weight, neighbour) order however
// their weights are spread: ties, one far outlier, NaN, signed zeros, spans
// of a few ulps and of every exponent.
TEST(NimbraStarSort, RecordsByWeightThenNeighbor) {
  Rng r = Rng::from_seed(3);
  using Pick = double (*)(Rng&, std::uint32_t);
  const std::pair<const char*, Pick> spreads[] = {
      {"uniform", [](Rng& g, std::uint32_t) { return g.next_f64(); }},
      {"three values", [](Rng& g, std::uint32_t) { return 1.0 + static_cast<double>(g.next_u64() % 3); }},
      {"all equal", [](Rng&, std::uint32_t) { return 0.5; }},
      {"one outlier", [](Rng& g, std::uint32_t i) { return i == 7 ? 1e300 : 1.0 + g.next_f64() * 1e-12; }},
      {"ulps apart", [](Rng& g, std::uint32_t) { return 1.0 + static_cast<double>(g.next_u64() % 40) * 0x1p-52; }},
      {"every exponent", [](Rng& g, std::uint32_t) { return std::ldexp(1.0 + g.next_f64(), static_cast<int>(g.next_u64() % 2000) - 1000); }},
      {"nan and zeros", [](Rng& g, std::uint32_t i) { return i % 5 == 0 ? kNan : i % 7 == 0 ? -0.0 : i % 3 == 0 ? 0.0 : g.next_f64(); }},
  };
  for (const auto& [name, pick] : spreads) {
    for (std::uint32_t len : {2U, 21U, 47U, 48U, 300U, 5000U}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(len));
      nimbra::nimbra::star::SortRecords sr;
      std::vector<double> weights;
      std::vector<std::uint32_t> want;  // entry positions in (weight, neighbour) order
      auto neighbor = [](std::uint32_t i) { return i * 2654435761U; };  // distinct, unordered
      for (std::uint32_t i = 0; i < len; ++i) {
        weights.push_back(pick(r, i));
        sr.add(weights.back(), neighbor(i));
        want.push_back(i);
      }
      std::sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
        using nimbra::nimbra::star::weight_less;
        if (weight_less(weights[a], weights[b])) return true;
        if (weight_less(weights[b], weights[a])) return false;
        return neighbor(a) < neighbor(b);
      });
      sr.sort();
      ASSERT_EQ(sr.records.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(sr.records[i].index, want[i]) << "at " << i;
        ASSERT_EQ(sr.records[i].neighbor, neighbor(want[i])) << "at " << i;
      }
    }
  }
}

// A star with three parallel edges to vertex 4, padded with distinct
// neighbours to `len` entries.
std::vector<LiveNeighbor> star_with_parallel(std::uint32_t len, std::uint32_t multiplicity) {
  std::vector<LiveNeighbor> s{{1.0, 4, multiplicity}, {2.0, 4, multiplicity}, {0.5, 4, multiplicity}};
  for (std::uint32_t i = 0; s.size() < len; ++i) s.push_back({10.0 + i, 10 + i, multiplicity});
  std::reverse(s.begin(), s.end());
  return s;
}

TEST(NimbraDedup, SortAndScatterPathsAgree) {
  for (std::uint32_t len : {3U, 5U, 32U, 33U, 40U}) {
    SCOPED_TRACE(len);
    NimbraDedupWorkspace ws(100);
    auto s = star_with_parallel(len, 1);
    std::vector<DedupStar> out;
    ws.dedup(s, out);
    ASSERT_EQ(out.size(), len - 2);
    EXPECT_EQ(out[0].neighbor, 4U);
    EXPECT_EQ(out[0].weight, 3.5);
    EXPECT_EQ(ws.duplicates(), (std::vector<DuplicateCount>{{4, 2}}));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].weight, out[i].weight);
    // A second call on another star starts from clean buffers.
    std::vector<LiveNeighbor> again(40);
    for (std::uint32_t i = 0; i < 40; ++i) again[i] = {1.0, 4 + i, 1};
    ws.dedup(again, out);
    EXPECT_EQ(out.size(), 40U);
    EXPECT_EQ(out[0].weight, 1.0);
    EXPECT_TRUE(ws.duplicates().empty());
  }
}

TEST(NimbraDedup, SplitMergeCapAndAverageOrder) {
  for (std::uint32_t len : {3U, 40U}) {
    SCOPED_TRACE(len);
    Nimbra2DedupWorkspace ws(100);
    // Two edges of multiplicity 2 to vertex 7 (weights 1 and 1 per edge entry).
    std::vector<LiveNeighbor> s{{1.0, 7, 2}, {1.0, 7, 2}};
    for (std::uint32_t i = 0; s.size() < len; ++i) s.push_back({100.0 + i, 20 + i, 2});
    std::vector<DedupStar> out;
    std::vector<std::uint32_t> mult;
    ws.dedup(s, out, mult, 2);
    ASSERT_EQ(out.size(), len - 1);
    EXPECT_EQ(out[0].neighbor, 7U);
    EXPECT_EQ(out[0].weight, 2.0);
    EXPECT_EQ(mult[0], 2U);
    EXPECT_EQ(ws.duplicates(), (std::vector<DuplicateCount>{{7, 2}}));
  }
  // Sorted by weight per copy: (6, m 3) = 2 per copy before (3, m 1) = 3.
  Nimbra2DedupWorkspace ws(10);
  std::vector<LiveNeighbor> s{{3.0, 1, 1}, {6.0, 2, 3}};
  std::vector<DedupStar> out;
  std::vector<std::uint32_t> mult;
  ws.dedup(s, out, mult, 5);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].neighbor, 2U);
  EXPECT_EQ(mult, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_TRUE(ws.duplicates().empty());
}

TEST(NimbraSplitMergeColumn, Examples) {
  const Rng seed = Rng::from_seed(2);
  SampledColumn col;
  {
    // Weights sum to at most 1e-14: uniform fractions, no fill, diagonal kept.
    Nimbra2StarBuilder b(seed);
    const std::vector<DedupStar> star{{1, 1e-15}, {2, 2e-15}, {3, 3e-15}};
    b.sample_column(star, std::vector<std::uint32_t>{1, 1, 1}, 7.0, col);
    EXPECT_EQ(col.indices, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(col.fractions, (std::vector<double>(3, 1.0 / 3.0)));
    EXPECT_TRUE(col.fill_edges.empty());
    EXPECT_EQ(col.remaining_diag, 7.0);
    EXPECT_EQ(draws_between(seed, b.rng()), 0);
  }
  {
    // W = 4: f0 = 1/4, u = (1 * 3) / (4 * 2) per copy, two draws (both pick 9).
    Nimbra2StarBuilder b(seed);
    const std::vector<DedupStar> star{{3, 1.0}, {9, 3.0}};
    b.sample_column(star, std::vector<std::uint32_t>{2, 2}, 10.0, col);
    EXPECT_EQ(col.fractions, (std::vector<double>{0.25, 1.0}));
    EXPECT_EQ(col.fill_edges, (std::vector<FillEdge>{{3, 9, 0.375}, {3, 9, 0.375}}));
    EXPECT_EQ(col.remaining_diag, 0.75 * 3.0);
    EXPECT_EQ(draws_between(seed, b.rng()), 2);
  }
  {
    // Three entries, weights 2, 3, 3 (W = 8, P = 2, 5, 8), two copies each,
    // pivot diagonal 10 (unused):
    //   j = 0: f = 2/8 = 0.25; h = 6; u = (2 * 6) / (8 * 2) = 0.75, two
    //          draws; o = 0.75, b = 0.75, l = 0.75 * (8 * 0.75) = 4.5
    //   j = 1: f = (0.75 * 3) / 4.5 = 0.5; h = 3; u = (3 * 3) / (8 * 2) =
    //          0.5625, two draws (one candidate); o = 0.5, b = 0.375
    //   remaining diagonal b * 3 = 1.125.
    // Seed 5 draws 0.29 then 0.61: t = 2 + 6u picks entry 1, then entry 2.
    const Rng five = Rng::from_seed(5);
    Rng probe = five;
    ASSERT_LT(probe.next_f64(), 0.4);
    ASSERT_GT(probe.next_f64(), 0.6);
    Nimbra2StarBuilder b(five);
    const std::vector<DedupStar> star{{8, 2.0}, {1, 3.0}, {5, 3.0}};
    b.sample_column(star, std::vector<std::uint32_t>{2, 2, 2}, 10.0, col);
    EXPECT_EQ(col.indices, (std::vector<std::uint32_t>{8, 1, 5}));
    EXPECT_EQ(col.fractions, (std::vector<double>{0.25, 0.5, 1.0}));
    EXPECT_EQ(col.fill_edges,
              (std::vector<FillEdge>{{8, 1, 0.75}, {8, 5, 0.75}, {1, 5, 0.5625}, {1, 5, 0.5625}}));
    EXPECT_EQ(col.remaining_diag, 1.125);
    EXPECT_EQ(draws_between(five, b.rng()), 4);
  }
  {
    // One entry and an empty star keep the pivot's diagonal.
    Nimbra2StarBuilder b(seed);
    b.sample_column(std::vector<DedupStar>{{4, 2.0}}, std::vector<std::uint32_t>{1}, 5.0, col);
    EXPECT_EQ(col.remaining_diag, 5.0);
    EXPECT_EQ(col.fractions, std::vector<double>{1.0});
    b.sample_column({}, {}, 6.0, col);
    EXPECT_EQ(col.remaining_diag, 6.0);
    EXPECT_TRUE(col.indices.empty());
  }
}

}  // namespace
