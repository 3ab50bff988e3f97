#include "nimbra/nimbra/builder.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "nimbra/graph.hpp"
#include "nimbra/nimbra/clique_tree.hpp"
#include "nimbra/nimbra/star.hpp"
#include "nimbra/ordering.hpp"
#include "nimbra/sampling.hpp"
#include "platform/failure.hpp"
#include "log_graph.hpp"

namespace nimbra::nimbra::builder {
namespace {

template <graph::GraphEdge E>
std::expected<Factorization, Error> run(const csr::OwnedCsr& csr, std::uint32_t k, sampling::Rng rng) {
  constexpr bool kSplit = std::is_same_v<E, graph::MultiEdge>;
  graph::LogGraph<E> g;
  std::vector<double> diag;
  std::vector<std::uint64_t> degrees;
  if (auto built = g.build(csr, k, diag, degrees); !built) return std::unexpected(Error::csr(built.error()));
  const std::uint64_t count = g.vertex_count();

  auto ordered = ordering::DynamicOrdering::new_with_scale(count, degrees, kSplit ? k : 1);
  if (!ordered) return std::unexpected(Error::csr(ordered.error()));
  ordering::DynamicOrdering& order = *ordered;

  // A column holds distinct live neighbours of its pivot, so the factor has
  // at most count (count - 1) / 2 entries; fill makes a factor a few entries
  // per edge end. Room for four per end, within that bound: the room is only
  // address space until the columns are written (the sequence asks for huge
  // pages), and a longer factor grows by doubling.
  std::uint64_t ends = 0;
  for (std::uint64_t v = 0; v < count; ++v) ends += g.list_size(static_cast<std::uint32_t>(v));
  const std::uint64_t pairs = count == 0 ? 0 : count * (count - 1) / 2;  // count <= 2^32
  auto seq = decomposition::EliminationSequence::with_capacity(count, std::min(4 * ends, pairs));
  degrees = {};

  using Workspace = std::conditional_t<kSplit, star::Nimbra2DedupWorkspace, star::NimbraDedupWorkspace>;
  using Builder = std::conditional_t<kSplit, star::Nimbra2StarBuilder, star::NimbraStarBuilder>;
  Workspace workspace(count);
  Builder sampler(rng);
  std::vector<graph::LiveNeighbor> raw;
  std::vector<star::DedupStar> merged;
  std::vector<std::uint32_t> mults;
  clique_tree::SampledColumn column;
  // Key updates of one star: its vertices, how many fill-edge ends each got
  // (counted per vertex in `raised`, zero between pivots), and its drops.
  std::vector<std::uint32_t> raised(count, 0);
  std::vector<std::uint32_t> star_ids;
  std::vector<std::uint32_t> star_raises;
  std::vector<std::uint32_t> ones;

  if (count >= 2) {
    for (std::uint64_t taken = 0; taken + 1 < count; ++taken) {
      const auto popped = order.pop();
      if (!popped) platform::internal_failure("nimbra factorize: ordering ran dry before the last vertex");
      const std::uint32_t v = *popped;
      if (g.list_size(v) == 0) {
        seq.record_empty_column(v, diag[v]);
        continue;
      }
      g.live_neighbors(v, raw);
      if constexpr (kSplit) {
        workspace.dedup(raw, merged, mults, k);
      } else {
        workspace.dedup(raw, merged);
      }
      for (const auto& dc : workspace.duplicates()) order.dec_n(dc.neighbor, dc.count);
      if (merged.empty()) {
        seq.record_empty_column(v, diag[v]);
        g.eliminate_vertex(v);
        continue;
      }
      if constexpr (kSplit) {
        sampler.sample_column(merged, mults, diag[v], column);
      } else {
        sampler.sample_column(merged, diag[v], column);
      }
      seq.record_column(v, column);
      g.eliminate_vertex(v);
      for (const auto& e : merged) diag[e.neighbor] -= e.weight;
      {
        // add_fill_in, with the log ends of a few edges ahead fetched while
        // the edges before them go in.
        constexpr std::size_t kAhead = 8;
        const auto& fill = column.fill_edges;
        for (std::size_t x = 0; x < fill.size(); ++x) {
          if (x + kAhead < fill.size()) {
            g.prefetch_tail(fill[x + kAhead].from);
            g.prefetch_tail(fill[x + kAhead].to);
          }
          const auto& fe = fill[x];
          if (fe.from != fe.to) g.add_edge(fe.from, fe.to, fe.weight);
          diag[fe.from] += fe.weight;
          diag[fe.to] += fe.weight;
        }
      }
      for (const auto& fe : column.fill_edges) {
        ++raised[fe.from];
        ++raised[fe.to];
      }
      star_ids.clear();
      star_raises.clear();
      for (const auto& e : merged) {
        star_ids.push_back(e.neighbor);
        star_raises.push_back(raised[e.neighbor]);
        raised[e.neighbor] = 0;
      }
      if constexpr (!kSplit) ones.resize(merged.size(), 1);
      const std::span<const std::uint32_t> drops = kSplit ? std::span<const std::uint32_t>(mults)
                                                          : std::span<const std::uint32_t>(ones).first(merged.size());
      if (!order.settle_star(star_ids, star_raises, drops)) {
        for (const auto& fe : column.fill_edges) {
          order.increment(fe.from);
          order.increment(fe.to);
        }
        if constexpr (kSplit) {
          for (std::size_t i = 0; i < merged.size(); ++i) order.dec_n(merged[i].neighbor, mults[i]);
        } else {
          for (const auto& e : merged) order.dec(e.neighbor);
        }
      }
    }
  }
  return Factorization{std::move(seq), count};
}

}  // namespace

std::expected<Factorization, Error> factorize(const csr::OwnedCsr& csr, const FactorizationConfig& config) {
  if (config.split_merge && *config.split_merge == 0) return std::unexpected(Error::config(ConfigError{0}));
  const sampling::Rng rng = sampling::Rng::from_seed(config.seed);
  if (auto ok = csr::validate_csr_ranges(csr.row_ptrs(), csr.col_indices(), csr.n()); !ok) {
    return std::unexpected(Error::csr(ok.error()));
  }
  if (!config.split_merge) return run<graph::Edge>(csr, 1, rng);
  return run<graph::MultiEdge>(csr, *config.split_merge, rng);
}

}  // namespace nimbra::nimbra::builder
