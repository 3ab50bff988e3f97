/*
 * Binds the adjacency-list graph to the shared graph operations. Thin wrappers over its per-vertex
 * edge vectors let each AdjListGraph method forward to the matching ops function. The mutable
 * wrapper serves building, adding edges and eliminating, and the read-only one serves listing live
 * neighbours. from_csr builds the lists and only then sizes the elimination bitset.
 * twins_consistent checks that every edge and its reverse agree. Both are instantiated for Edge
 * and MultiEdge.
 */
#include "nimbra/graph.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "graph_ops.hpp"
#include "platform/failure.hpp"

namespace nimbra::graph {

namespace {

// AdjListGraph's lists as the storage of the shared graph operations.
template <GraphEdge E>
struct VectorLists {
  using EdgeType = E;
  // Holds a reference, so each wrapper is made per call and must not outlive the graph's lists.
  std::vector<std::vector<E>>& lists;

  std::uint64_t vertex_count() const { return lists.size(); }
  std::size_t list_size(std::uint32_t v) const { return lists[v].size(); }
  E* list_data(std::uint32_t v) { return lists[v].data(); }
  const E* list_data(std::uint32_t v) const { return lists[v].data(); }
  void push_edge(std::uint32_t v, const E& e) { lists[v].push_back(e); }
  void pop_edge(std::uint32_t v) { lists[v].pop_back(); }
  // Lists with room for more than 64 edges give their storage back.
  void release_list(std::uint32_t v) {
    // A list with capacity of 64 or less keeps its buffer. A larger one is swapped with an empty
    // vector, which frees its storage.
    if (lists[v].capacity() > 64) std::vector<E>().swap(lists[v]);
  }
  void append_vertex(std::size_t room) {
    lists.emplace_back();
    lists.back().reserve(room);
  }
};

// The const operations only read the lists.
template <GraphEdge E>
struct ConstVectorLists {
  using EdgeType = E;
  const std::vector<std::vector<E>>& lists;

  std::uint64_t vertex_count() const { return lists.size(); }
  std::size_t list_size(std::uint32_t v) const { return lists[v].size(); }
  const E* list_data(std::uint32_t v) const { return lists[v].data(); }
};

}  // namespace

template <GraphEdge E>
std::expected<GraphBuild<E>, CsrError> AdjListGraph<E>::from_csr(const csr::OwnedCsr& csr, std::uint32_t k) {
  const std::uint64_t n = csr.n();
  const auto& rp = csr.row_ptrs();
  GraphBuild<E> out;
  AdjListGraph<E>& g = out.graph;
  g.lists.resize(n);
  // Each list reserves the row's stored entry count, rp[i + 1] - rp[i]. This is a hint only, since
  // push_back grows a list past it as needed.
  for (std::uint64_t i = 0; i < n; ++i) g.lists[i].reserve(rp[i + 1] - rp[i]);
  VectorLists<E> lists{g.lists};
  auto ground = ops::build_from_csr(csr, k, lists, out.diag, out.degrees);
  if (!ground) return std::unexpected(ground.error());
  out.has_ground = *ground;
  // Sized after the build, so the bitset also covers a ground vertex the build appended, with
  // every vertex starting live.
  g.eliminated = BitVec(g.lists.size());
  return out;
}

template <GraphEdge E>
std::expected<bool, CsrError> AdjListGraph<E>::add_ground_vertex(std::span<const double> excess,
                                                                 std::vector<double>& diag) {
  VectorLists<E> l{lists};
  return ops::add_ground_vertex(l, excess, diag);
}

template <GraphEdge E>
void AdjListGraph<E>::add_edge(std::uint32_t i, std::uint32_t j, double w) {
  VectorLists<E> l{lists};
  ops::add_edge(l, i, j, w);
}

template <GraphEdge E>
void AdjListGraph<E>::live_neighbors(std::uint32_t v, std::vector<LiveNeighbor>& out) const {
  ops::live_neighbors(ConstVectorLists<E>{lists}, eliminated, v, out);
}

template <GraphEdge E>
void AdjListGraph<E>::eliminate_vertex(std::uint32_t v) {
  VectorLists<E> l{lists};
  ops::eliminate_vertex(l, eliminated, v);
}

namespace {
// Compares bit patterns: a NaN matches a NaN with the same bits, while -0.0 and +0.0 do not match.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

template <GraphEdge E>
bool twins_consistent(const AdjListGraph<E>& g) {
  const std::size_t n = g.lists.size();
  for (std::size_t u = 0; u < n; ++u) {
    const auto& lu = g.lists[u];
    for (std::size_t p = 0; p < lu.size(); ++p) {
      const E& e = lu[p];
      // Each index is bounds-checked before use, so a corrupt list returns false instead of
      // reading out of range.
      if (e.neighbor >= n) return false;
      const auto& lv = g.lists[e.neighbor];
      if (e.twin >= lv.size()) return false;
      const E& r = lv[e.twin];
      // The reverse edge must point back to u at position p and carry identical weight bits.
      if (r.neighbor != u || r.twin != p || !same_bits(r.weight, e.weight)) return false;
      if constexpr (std::is_same_v<E, MultiEdge>) {
        if (r.multiplicity != e.multiplicity) return false;
      }
    }
  }
  return true;
}

// Explicit instantiations for both edge types, since the member and function templates are defined
// only in this file.
template struct AdjListGraph<Edge>;
template struct AdjListGraph<MultiEdge>;
template bool twins_consistent(const AdjListGraph<Edge>&);
template bool twins_consistent(const AdjListGraph<MultiEdge>&);

}  // namespace nimbra::graph
