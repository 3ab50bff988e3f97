#pragma once
// The elimination graph the factorisation runs on: AdjListGraph's lists and
// operations (graph_ops.hpp), with every list a block of a pool owned by the
// graph instead of a vector of its own. Blocks hold a power of two of edges;
// a full list moves to a block twice its size and leaves its old block for
// the next list of that size, and an eliminated vertex leaves its block
// likewise. The pool takes memory in large pieces (huge-page backed) and
// gives nothing back before the graph dies, so a long elimination reuses
// warm memory instead of asking the allocator for every grown list.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <vector>

#include "graph_ops.hpp"
#include "nimbra/csr.hpp"
#include "nimbra/graph.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"

namespace nimbra::graph {

template <GraphEdge E>
class PooledGraph {
 public:
  using EdgeType = E;

  BitVec eliminated;

  // The graph of `csr` (AdjListGraph::from_csr's rules); diag and degrees as
  // there. Returns whether a ground vertex was added.
  std::expected<bool, CsrError> build(const csr::OwnedCsr& csr, std::uint32_t k, std::vector<double>& diag,
                                      std::vector<std::uint64_t>& degrees) {
    const std::uint64_t n = csr.n();
    const auto& rp = csr.row_ptrs();
    lists_.assign(n, List{});
    // First blocks sized by the stored entries of each row (a symmetric row
    // holds its degree plus the diagonal), all from one piece of the pool.
    std::uint64_t room = 0;
    for (std::uint64_t i = 0; i < n; ++i) room += block_edges(rp[i + 1] - rp[i]);
    reserve_piece(2 * room + kMinBlock);
    for (std::uint64_t i = 0; i < n; ++i) lists_[i] = fresh_list(rp[i + 1] - rp[i]);
    auto ground = ops::build_from_csr(csr, k, *this, diag, degrees);
    if (!ground) return ground;
    eliminated = BitVec(lists_.size());
    return ground;
  }

  std::uint64_t vertex_count() const { return lists_.size(); }
  std::size_t list_size(std::uint32_t v) const { return lists_[v].size; }
  E* list_data(std::uint32_t v) { return lists_[v].data; }
  const E* list_data(std::uint32_t v) const { return lists_[v].data; }

  void push_edge(std::uint32_t v, const E& e) {
    List& l = lists_[v];
    if (l.size == capacity(l)) grow(l);
    l.data[l.size++] = e;
  }
  void pop_edge(std::uint32_t v) { --lists_[v].size; }
  void release_list(std::uint32_t v) {
    List& l = lists_[v];
    if (l.data != nullptr) give(l.data, l.cls);
    l = List{};
  }
  void append_vertex(std::size_t room) { lists_.push_back(fresh_list(room)); }

  void live_neighbors(std::uint32_t v, std::vector<LiveNeighbor>& out) const {
    ops::live_neighbors(*this, eliminated, v, out);
  }
  void eliminate_vertex(std::uint32_t v) { ops::eliminate_vertex(*this, eliminated, v); }
  void add_edge(std::uint32_t i, std::uint32_t j, double w) { ops::add_edge(*this, i, j, w); }

 private:
  // Block classes: class c holds 2^c edges, from kMinClass up; a list of more
  // than 2^31 edges (tens of GB) is refused.
  static constexpr unsigned kMinClass = 2;
  static constexpr unsigned kMaxClass = 31;
  static constexpr std::size_t kMinBlock = std::size_t{1} << kMinClass;

  struct List {
    E* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t cls = 0;
  };

  static std::size_t capacity(const List& l) { return l.data == nullptr ? 0 : std::size_t{1} << l.cls; }
  static unsigned block_class(std::size_t edges) {
    if (edges <= kMinBlock) return kMinClass;
    if (edges > (std::size_t{1} << kMaxClass)) platform::internal_failure("nimbra graph: edge list too long");
    return static_cast<unsigned>(std::bit_width(edges - 1));
  }
  static std::size_t block_edges(std::size_t edges) { return std::size_t{1} << block_class(edges); }
  List fresh_list(std::size_t room) {
    const unsigned cls = block_class(room);
    return List{take(cls), 0, cls};
  }

  void grow(List& l) {
    const unsigned cls = l.data == nullptr ? kMinClass : l.cls + 1;
    if (cls > kMaxClass) platform::internal_failure("nimbra graph: edge list too long");
    E* const fresh = take(cls);
    if (l.size != 0) std::memcpy(static_cast<void*>(fresh), l.data, l.size * sizeof(E));
    if (l.data != nullptr) give(l.data, l.cls);
    l.data = fresh;
    l.cls = cls;
  }

  // A block of class cls: the last one given back, else fresh from the
  // current piece, else from a new piece.
  E* take(unsigned cls) {
    if (void* head = free_[cls]) {
      std::memcpy(&free_[cls], head, sizeof(void*));
      return static_cast<E*>(head);
    }
    const std::size_t edges = std::size_t{1} << cls;
    if (edges > static_cast<std::size_t>(end_ - cur_)) reserve_piece(std::max(edges, pieces_total_));
    E* const block = cur_;
    cur_ += edges;
    return block;
  }
  // Blocks are at least four edges, room for the link to the next free one.
  void give(E* block, unsigned cls) {
    std::memcpy(static_cast<void*>(block), &free_[cls], sizeof(void*));
    free_[cls] = block;
  }
  // A new piece of at least `edges` edges; what was left of the current one
  // stays unused.
  void reserve_piece(std::size_t edges) {
    pieces_.emplace_back(edges * sizeof(E));
    cur_ = reinterpret_cast<E*>(pieces_.back().data());
    end_ = cur_ + edges;
    pieces_total_ += edges;
  }

  std::vector<List> lists_;
  std::vector<platform::memory::HugeBuffer> pieces_;
  std::array<void*, kMaxClass + 1> free_{};
  E* cur_ = nullptr;
  E* end_ = nullptr;
  std::size_t pieces_total_ = 0;
};

}  // namespace nimbra::graph
