#pragma once
// The graph operations of the elimination loop, written once over the
// storage of the edge lists (AdjListGraph's vectors), and the graph build,
// written once over anything that takes edges: those lists, or the edge logs
// the factorisation runs on (log_graph.hpp). Both see the same sequence of
// appends and swap-removals, so their lists hold the same edges in the same
// order.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/graph.hpp"
#include "nimbra/lib.hpp"
#include "platform/checked.hpp"
#include "platform/failure.hpp"

namespace nimbra::graph::ops {

// Per-vertex edge lists to read.
template <class S>
concept ReadLists = GraphEdge<typename S::EdgeType> && requires(const S& cs, std::uint32_t v) {
  { cs.vertex_count() } -> std::same_as<std::uint64_t>;
  { cs.list_size(v) } -> std::same_as<std::size_t>;
  { cs.list_data(v) } -> std::same_as<const typename S::EdgeType*>;
};

// Lists to change: append at the end, drop the last edge, and give a list's
// storage back once its vertex is eliminated.
template <class S>
concept EdgeLists = ReadLists<S> &&
                    requires(S& s, std::uint32_t v, const typename S::EdgeType& e, std::size_t room) {
                      { s.list_data(v) } -> std::same_as<typename S::EdgeType*>;
                      s.push_edge(v, e);
                      s.pop_edge(v);
                      s.release_list(v);
                      s.append_vertex(room);
                    };

// The edge pair (i, j) of weight w and multiplicity m (kept by MultiEdge
// only); i != j.
template <EdgeLists S>
void add_edge(S& s, std::uint32_t i, std::uint32_t j, double w, std::uint32_t m = 1) {
  using E = typename S::EdgeType;
  const auto ti = static_cast<std::uint32_t>(s.list_size(i));
  const auto tj = static_cast<std::uint32_t>(s.list_size(j));
  E a{};
  a.weight = w;
  a.neighbor = j;
  a.twin = tj;
  E b{};
  b.weight = w;
  b.neighbor = i;
  b.twin = ti;
  if constexpr (std::is_same_v<E, MultiEdge>) {
    a.multiplicity = m;
    b.multiplicity = m;
  }
  s.push_edge(i, a);
  s.push_edge(j, b);
}

// What the graph build needs: vertices with list lengths, a new vertex with
// room for its edges, and edge pairs of a weight and multiplicity, taken by
// the storage's own add_edge or by the one above.
template <class S>
concept EdgeSink = GraphEdge<typename S::EdgeType> && requires(S& s, const S& cs, std::uint32_t v, std::size_t room) {
  { cs.vertex_count() } -> std::same_as<std::uint64_t>;
  { cs.list_size(v) } -> std::same_as<std::size_t>;
  s.append_vertex(room);
};

template <EdgeSink S>
void put_edge(S& s, std::uint32_t i, std::uint32_t j, double w, std::uint32_t m) {
  if constexpr (requires { s.add_edge(i, j, w, m); }) {
    s.add_edge(i, j, w, m);
  } else {
    add_edge(s, i, j, w, m);
  }
}

// The weights and multiplicity of the edges a build makes: a split-merge
// build with k >= 2 copies gives every edge multiplicity k and weight
// (1 / k) * w (the reciprocal formed first).
struct BuildScale {
  bool split = false;
  double inv = 1.0;
  std::uint32_t k = 1;

  double weight(double w) const { return split ? inv * w : w; }
  std::uint32_t multiplicity() const { return split ? k : 1; }
};

template <ReadLists S>
void live_neighbors(const S& s, const BitVec& eliminated, std::uint32_t v, std::vector<LiveNeighbor>& out) {
  using E = typename S::EdgeType;
  out.clear();
  const E* const list = s.list_data(v);
  const std::size_t len = s.list_size(v);
  for (std::size_t p = 0; p < len; ++p) {
    const E& e = list[p];
    if (!(e.weight > 0.0) || eliminated.get(e.neighbor)) continue;
    if constexpr (std::is_same_v<E, MultiEdge>) {
      out.push_back(LiveNeighbor{e.weight * static_cast<double>(e.multiplicity), e.neighbor, e.multiplicity});
    } else {
      out.push_back(LiveNeighbor{e.weight, e.neighbor, 1});
    }
  }
}

[[noreturn]] inline void twin_outside(std::uint32_t twin, std::uint32_t vertex, std::size_t len) {
  platform::internal_failure("nimbra graph: twin " + std::to_string(twin) + " outside the list of vertex " +
                             std::to_string(vertex) + " (" + std::to_string(len) + " edges)");
}

// Marks v eliminated and takes its edges off the back of its list one by one;
// each live neighbour's reverse edge is replaced by that neighbour's last edge
// (whose own reverse learns the new position).
template <EdgeLists S>
void eliminate_vertex(S& s, BitVec& eliminated, std::uint32_t v) {
  using E = typename S::EdgeType;
  // The reverse edges lie at random places; fetching them a few edges ahead
  // overlaps the cache misses.
  constexpr std::size_t kAhead = 8;
  eliminated.set(v);
  const E* const lv = s.list_data(v);
  for (std::size_t p = s.list_size(v); p-- > 0;) {
    if (p >= kAhead) {
      const E& ahead = lv[p - kAhead];
      const std::size_t ahead_len = s.list_size(ahead.neighbor);
      if (ahead.twin < ahead_len) {
        const E* const la = s.list_data(ahead.neighbor);
        __builtin_prefetch(la + ahead.twin, 1);
        __builtin_prefetch(la + ahead_len - 1, 0);
      }
    }
    const E e = lv[p];
    s.pop_edge(v);
    const std::uint32_t u = e.neighbor;
    if (eliminated.get(u)) continue;
    const std::size_t len = s.list_size(u);
    const std::uint32_t t = e.twin;
    if (t >= len) twin_outside(t, u, len);
    E* const lu = s.list_data(u);
    const std::size_t last = len - 1;
    if (t != last) {
      lu[t] = lu[last];
      const E& moved = lu[t];
      const std::size_t moved_len = s.list_size(moved.neighbor);
      if (moved.twin >= moved_len) twin_outside(moved.twin, moved.neighbor, moved_len);
      s.list_data(moved.neighbor)[moved.twin].twin = t;
    }
    s.pop_edge(u);
  }
  s.release_list(v);
}

// Appends the ground vertex n when the largest |excess| (NaN ignored) is at
// least 1e-10: diagonal = the sum of all excess, one edge to every row with
// positive excess (weighted by `scale`). Returns whether it was added.
template <EdgeSink S>
std::expected<bool, CsrError> add_ground_vertex(S& s, std::span<const double> excess, std::vector<double>& diag,
                                                const BuildScale& scale = {}) {
  double largest = 0.0;
  std::uint64_t positive = 0;
  for (const double x : excess) {
    if (!std::isnan(x)) largest = std::max(largest, std::fabs(x));
    if (x > 0.0) ++positive;
  }
  if (!(largest >= 1e-10)) return false;
  const std::uint64_t n = s.vertex_count();
  if (n > 0xfffffffeULL) return std::unexpected(CsrError::make(CsrError::Kind::GraphTooLarge, n + 1));
  platform::check_size("nimbra graph: excess", excess.size(), n);
  platform::check_size("nimbra graph: diagonal", diag.size(), n);
  s.append_vertex(positive);
  double sum = 0.0;
  for (const double x : excess) sum += x;
  diag.push_back(sum);
  const auto g = static_cast<std::uint32_t>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (excess[i] > 0.0) put_edge(s, static_cast<std::uint32_t>(i), g, scale.weight(excess[i]), scale.multiplicity());
  }
  return true;
}

// The graph of a CSR matrix into empty lists `s` that already have one list
// per row: edges of the upper triangle's negative entries, diag and excess,
// the ground vertex, the split-merge scaling (k >= 2, applied to each edge as
// it is made), and the degrees. Returns whether a ground vertex was added.
template <EdgeSink S>
std::expected<bool, CsrError> build_from_csr(const csr::OwnedCsr& csr, std::uint32_t k, S& s,
                                             std::vector<double>& diag, std::vector<std::uint64_t>& degrees) {
  using E = typename S::EdgeType;
  constexpr bool kMulti = std::is_same_v<E, MultiEdge>;
  BuildScale scale;
  if (kMulti && k >= 2) scale = BuildScale{true, 1.0 / static_cast<double>(k), k};
  const std::uint64_t n = csr.n();
  const auto& rp = csr.row_ptrs();
  const auto& ci = csr.col_indices();
  const auto& vals = csr.values();
  diag.assign(n, 0.0);
  std::vector<double> excess(n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint32_t p = rp[i]; p < rp[i + 1]; ++p) {
      const std::uint32_t j = ci[p];
      const double v = vals[p];
      if (j == i) {
        diag[i] += v;
        excess[i] += v;
      } else if (v < 0.0) {
        excess[i] += v;
        // i < j <= 0xffffffff, so i fits a vertex id.
        if (i < j) put_edge(s, static_cast<std::uint32_t>(i), j, scale.weight(-v), scale.multiplicity());
      }
    }
  }
  auto ground = add_ground_vertex(s, excess, diag, scale);
  if (!ground) return std::unexpected(ground.error());

  // Every edge has the one multiplicity of the build, so a degree (the sum
  // of multiplicities in the list) is that times the list's length.
  const std::uint64_t count = s.vertex_count();
  degrees.resize(count);
  for (std::uint64_t v = 0; v < count; ++v) {
    degrees[v] = s.list_size(static_cast<std::uint32_t>(v)) * std::uint64_t{scale.multiplicity()};
  }
  return *ground;
}

}  // namespace nimbra::graph::ops
