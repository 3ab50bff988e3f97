#include "nimbra/graph.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "platform/failure.hpp"

namespace nimbra::graph {

template <GraphEdge E>
std::expected<GraphBuild<E>, CsrError> AdjListGraph<E>::from_csr(const csr::OwnedCsr& csr, std::uint32_t k) {
  const std::uint64_t n = csr.n();
  const auto& rp = csr.row_ptrs();
  const auto& ci = csr.col_indices();
  const auto& vals = csr.values();

  GraphBuild<E> out;
  AdjListGraph<E>& g = out.graph;
  g.lists.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) g.lists[i].reserve(rp[i + 1] - rp[i]);
  out.diag.assign(n, 0.0);
  std::vector<double> excess(n, 0.0);

  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint32_t p = rp[i]; p < rp[i + 1]; ++p) {
      const std::uint32_t j = ci[p];
      const double v = vals[p];
      if (j == i) {
        out.diag[i] += v;
        excess[i] += v;
      } else if (v < 0.0) {
        excess[i] += v;
        // i < j <= 0xffffffff, so i fits a vertex id.
        if (i < j) g.add_edge(static_cast<std::uint32_t>(i), j, -v);
      }
    }
  }

  auto ground = g.add_ground_vertex(excess, out.diag);
  if (!ground) return std::unexpected(ground.error());
  out.has_ground = *ground;

  if constexpr (std::is_same_v<E, MultiEdge>) {
    if (k >= 2) {
      const double inv = 1.0 / static_cast<double>(k);
      for (auto& list : g.lists) {
        for (auto& e : list) {
          e.multiplicity = k;
          e.weight = inv * e.weight;
        }
      }
    }
  }

  const std::uint64_t count = g.lists.size();
  g.eliminated = BitVec(count);
  out.degrees.resize(count);
  for (std::uint64_t v = 0; v < count; ++v) {
    if constexpr (std::is_same_v<E, MultiEdge>) {
      std::uint64_t d = 0;
      for (const auto& e : g.lists[v]) d += e.multiplicity;
      out.degrees[v] = d;
    } else {
      out.degrees[v] = g.lists[v].size();
    }
  }
  return out;
}

template <GraphEdge E>
std::expected<bool, CsrError> AdjListGraph<E>::add_ground_vertex(std::span<const double> excess,
                                                                 std::vector<double>& diag) {
  double largest = 0.0;
  std::uint64_t positive = 0;
  for (const double x : excess) {
    if (!std::isnan(x)) largest = std::max(largest, std::fabs(x));
    if (x > 0.0) ++positive;
  }
  if (!(largest >= 1e-10)) return false;
  const std::uint64_t n = lists.size();
  if (n > 0xfffffffeULL) return std::unexpected(CsrError::make(CsrError::Kind::GraphTooLarge, n + 1));
  if (excess.size() != n || diag.size() != n) {
    platform::internal_failure("nimbra graph: excess and diagonal must cover every row");
  }
  lists.emplace_back();
  lists.back().reserve(positive);
  double sum = 0.0;
  for (const double x : excess) sum += x;
  diag.push_back(sum);
  const auto g = static_cast<std::uint32_t>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (excess[i] > 0.0) add_edge(static_cast<std::uint32_t>(i), g, excess[i]);
  }
  return true;
}

template <GraphEdge E>
void AdjListGraph<E>::add_edge(std::uint32_t i, std::uint32_t j, double w) {
  auto& li = lists[i];
  auto& lj = lists[j];
  const auto ti = static_cast<std::uint32_t>(li.size());
  const auto tj = static_cast<std::uint32_t>(lj.size());
  E a{};
  a.weight = w;
  a.neighbor = j;
  a.twin = tj;
  E b{};
  b.weight = w;
  b.neighbor = i;
  b.twin = ti;
  li.push_back(a);
  lj.push_back(b);
}

template <GraphEdge E>
void AdjListGraph<E>::live_neighbors(std::uint32_t v, std::vector<LiveNeighbor>& out) const {
  out.clear();
  for (const E& e : lists[v]) {
    if (!(e.weight > 0.0) || eliminated.get(e.neighbor)) continue;
    if constexpr (std::is_same_v<E, MultiEdge>) {
      out.push_back(LiveNeighbor{e.weight * static_cast<double>(e.multiplicity), e.neighbor, e.multiplicity});
    } else {
      out.push_back(LiveNeighbor{e.weight, e.neighbor, 1});
    }
  }
}

template <GraphEdge E>
void AdjListGraph<E>::eliminate_vertex(std::uint32_t v) {
  eliminated.set(v);
  auto& lv = lists[v];
  while (!lv.empty()) {
    const E e = lv.back();
    lv.pop_back();
    const std::uint32_t u = e.neighbor;
    if (eliminated.get(u)) continue;
    auto& lu = lists[u];
    const std::uint32_t t = e.twin;
    if (t >= lu.size()) {
      platform::internal_failure("nimbra graph: twin " + std::to_string(t) + " outside the list of vertex " +
                                 std::to_string(u) + " (" + std::to_string(lu.size()) + " edges)");
    }
    const std::size_t last = lu.size() - 1;
    if (t != last) {
      lu[t] = lu[last];
      const E& moved = lu[t];
      auto& lw = lists[moved.neighbor];
      if (moved.twin >= lw.size()) {
        platform::internal_failure("nimbra graph: twin " + std::to_string(moved.twin) +
                                   " outside the list of vertex " + std::to_string(moved.neighbor));
      }
      lw[moved.twin].twin = t;
    }
    lu.pop_back();
  }
  if (lv.capacity() > 64) std::vector<E>().swap(lv);
}

namespace {
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

template <GraphEdge E>
bool twins_consistent(const AdjListGraph<E>& g) {
  const std::size_t n = g.lists.size();
  for (std::size_t u = 0; u < n; ++u) {
    const auto& lu = g.lists[u];
    for (std::size_t p = 0; p < lu.size(); ++p) {
      const E& e = lu[p];
      if (e.neighbor >= n) return false;
      const auto& lv = g.lists[e.neighbor];
      if (e.twin >= lv.size()) return false;
      const E& r = lv[e.twin];
      if (r.neighbor != u || r.twin != p || !same_bits(r.weight, e.weight)) return false;
      if constexpr (std::is_same_v<E, MultiEdge>) {
        if (r.multiplicity != e.multiplicity) return false;
      }
    }
  }
  return true;
}

template struct AdjListGraph<Edge>;
template struct AdjListGraph<MultiEdge>;
template bool twins_consistent(const AdjListGraph<Edge>&);
template bool twins_consistent(const AdjListGraph<MultiEdge>&);

}  // namespace nimbra::graph
