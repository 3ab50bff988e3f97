#pragma once
// The sampled factor column of one pivot, its fill edges, and the clique rule
// that the sampled Schur complement applies to each eliminated vertex.

#include <cstdint>
#include <span>
#include <vector>

#include "nimbra/graph.hpp"
#include "nimbra/ordering.hpp"
#include "nimbra/sampling.hpp"

namespace nimbra::nimbra::clique_tree {

struct FillEdge {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  double weight = 0.0;
  friend bool operator==(const FillEdge&, const FillEdge&) = default;
};

struct SampledColumn {
  std::vector<std::uint32_t> indices;  // star neighbours, star order
  std::vector<double> fractions;       // one per index; the last is 1.0
  std::vector<FillEdge> fill_edges;
  double remaining_diag = 0.0;

  void clear() {
    indices.clear();
    fractions.clear();
    fill_edges.clear();
    remaining_diag = 0.0;
  }

  // Adds every fill edge (i != j) to both lists, adds its weight to diag[i]
  // and diag[j], and raises both keys by one. Any graph with AdjListGraph's
  // add_edge will do.
  template <class G>
    requires requires(G& g, std::uint32_t v, double w) { g.add_edge(v, v, w); }
  void apply_fill_in(G& graph, std::vector<double>& diag, ordering::DynamicOrdering& order) const {
    add_fill_in(graph, diag);
    for (const FillEdge& e : fill_edges) {
      order.increment(e.from);
      order.increment(e.to);
    }
  }
  // apply_fill_in without the keys: their raises are independent of the
  // lists and diagonals, so a caller may make them later in the same order.
  template <class G>
    requires requires(G& g, std::uint32_t v, double w) { g.add_edge(v, v, w); }
  void add_fill_in(G& graph, std::vector<double>& diag) const {
    for (const FillEdge& e : fill_edges) {
      if (e.from != e.to) graph.add_edge(e.from, e.to, e.weight);
      diag[e.from] += e.weight;
      diag[e.to] += e.weight;
    }
  }
};

// One star entry of the sampled Schur complement: kept index and weight.
struct CliqueEntry {
  std::uint32_t index = 0;
  double weight = 0.0;
};

// Unstable sort by weight ascending (NaN last, -0.0 = +0.0); insertion sort
// up to 20 entries.
void sort_star_by_weight(std::span<CliqueEntry> star);

// The clique rule for one eliminated vertex with diagonal `diag`, its star
// sorted by weight, split s: appends edges (min, max, w) to `out` (which is not
// cleared). `prefix` is scratch for the prefix sums. Stars of fewer than two
// entries emit nothing.
void sample_star_clique(std::span<const CliqueEntry> star, double diag, std::uint32_t split,
                        sampling::Rng& rng, std::vector<double>& prefix, std::vector<FillEdge>& out);

}  // namespace nimbra::nimbra::clique_tree
