#pragma once
// The weighted elimination graph: adjacency lists with twin positions, a
// per-vertex diagonal and an optional ground vertex for excess diagonal.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/lib.hpp"

namespace nimbra::graph {

// Edge of the single-edge variant. The edge at position p of u's list with
// neighbor v and twin t has its reverse at position t of v's list.
struct Edge {
  double weight = 0.0;
  std::uint32_t neighbor = 0;
  std::uint32_t twin = 0;
};

// Edge of the split-merge variant: `weight` is the weight of one of the
// `multiplicity` parallel copies.
struct MultiEdge {
  double weight = 0.0;
  std::uint32_t neighbor = 0;
  std::uint32_t twin = 0;
  std::uint32_t multiplicity = 1;
};

template <class E>
concept GraphEdge = std::same_as<E, Edge> || std::same_as<E, MultiEdge>;

struct LiveNeighbor {
  double weight = 0.0;
  std::uint32_t neighbor = 0;
  std::uint32_t multiplicity = 1;
};

class BitVec {
 public:
  BitVec() = default;
  explicit BitVec(std::uint64_t n) : words_((n + 63) / 64, 0) {}
  static BitVec new_(std::uint64_t n) { return BitVec(n); }

  // v must be below the size given at creation.
  bool get(std::uint64_t v) const { return (words_[v >> 6] >> (v & 63)) & 1U; }
  void set(std::uint64_t v) { words_[v >> 6] |= std::uint64_t{1} << (v & 63); }
  const std::vector<std::uint64_t>& words() const { return words_; }

 private:
  std::vector<std::uint64_t> words_;
};

// Everything the build produces.
template <GraphEdge E>
struct GraphBuild;

template <GraphEdge E>
struct AdjListGraph {
  std::vector<std::vector<E>> lists;
  BitVec eliminated;

  std::uint64_t vertex_count() const { return lists.size(); }

  // The build of one variant: E = Edge for the single-edge variant (k is
  // ignored), E = MultiEdge for the split-merge variant with k >= 1 copies
  // per edge (k >= 2 sets multiplicity k and weight (1 / k) * w).
  static std::expected<GraphBuild<E>, CsrError> from_csr(const csr::OwnedCsr& csr, std::uint32_t k = 1);

  // Appends vertex n = lists.size() when the largest |excess| (NaN ignored) is
  // at least 1e-10. diag must hold one entry per row; it grows by one with
  // the ground vertex. Returns whether a ground vertex was added.
  std::expected<bool, CsrError> add_ground_vertex(std::span<const double> excess, std::vector<double>& diag);

  // Clears out, then appends the live star of v: edges with weight > 0 (NaN
  // excluded) whose neighbor is not eliminated, in list order.
  void live_neighbors(std::uint32_t v, std::vector<LiveNeighbor>& out) const;

  // Marks v eliminated and removes each of its edges from the live neighbor's
  // list (swap with the last edge, one twin fix-up). A twin outside the
  // neighbor's list is an internal failure.
  void eliminate_vertex(std::uint32_t v);

  // Appends the edge pair (i, j) of weight w (multiplicity 1); i != j.
  void add_edge(std::uint32_t i, std::uint32_t j, double w);
};

template <GraphEdge E>
struct GraphBuild {
  AdjListGraph<E> graph;
  std::vector<double> diag;           // per vertex, ground included
  std::vector<std::uint64_t> degrees;  // list length, or sum of multiplicities
  bool has_ground = false;
};

// What the elimination loop needs of a graph.
template <class G>
concept EliminationGraph = requires(G g, const G cg, std::uint32_t v, std::vector<LiveNeighbor>& out) {
  cg.live_neighbors(v, out);
  g.eliminate_vertex(v);
};

// Checks the twin invariant of every list (for tests): the reverse of each
// edge exists, points back and carries the same weight and multiplicity.
template <GraphEdge E>
bool twins_consistent(const AdjListGraph<E>& g);

extern template struct AdjListGraph<Edge>;
extern template struct AdjListGraph<MultiEdge>;

}  // namespace nimbra::graph
