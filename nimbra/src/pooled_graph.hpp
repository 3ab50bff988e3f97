#pragma once
// The elimination graph the factorisation runs on: AdjListGraph's lists and
// operations (graph_ops.hpp), with every list a block of one arena owned by
// the graph instead of a vector of its own. Blocks hold a power of two of
// edges. A full list moves to a block twice its size; the block it leaves,
// like the block of an eliminated vertex, waits on a free list for the next
// list that grows to its size. Only when no block of the asked size is free
// and the arena's top reaches its end are the live lists slid down over the
// free ones, in address order; when that would free less than a quarter of
// the arena, the arena first grows to one half again as large as the live
// lists (its pages are remapped, not copied). The arena is huge-page backed
// and kept until the graph dies: a long elimination keeps reusing the same
// warm memory however its list sizes drift, and touches little more than its
// live lists need.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <utility>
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
    // First blocks sized by the stored entries of each row (a symmetric row
    // holds its degree plus the diagonal), in an arena with half as much
    // again for growth.
    std::size_t room = kMinBlock;
    for (std::uint64_t i = 0; i < n; ++i) room += block_edges(rp[i + 1] - rp[i]);
    resize_arena(room + room / 2);
    lists_.assign(n, List{});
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
    if (l.size == block_size(l)) grow(v);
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
  // Block classes: class c holds 2^c edges, from 4 edges (room for the link
  // of a free block) to 2^31; a longer list (tens of GB) is refused.
  static constexpr unsigned kMinClass = 2;
  static constexpr unsigned kMaxClass = 31;
  static constexpr std::size_t kMinBlock = std::size_t{1} << kMinClass;

  struct List {
    E* data = nullptr;  // none once released
    std::uint32_t size = 0;
    std::uint32_t cls = 0;
  };

  static std::size_t block_size(const List& l) { return l.data == nullptr ? 0 : std::size_t{1} << l.cls; }
  static unsigned block_class(std::size_t edges) {
    if (edges <= kMinBlock) return kMinClass;
    if (edges > (std::size_t{1} << kMaxClass)) platform::internal_failure("nimbra graph: edge list too long");
    return static_cast<unsigned>(std::bit_width(edges - 1));
  }
  static std::size_t block_edges(std::size_t edges) { return std::size_t{1} << block_class(edges); }

  E* base() const { return reinterpret_cast<E*>(arena_.data()); }

  List fresh_list(std::size_t room) {
    const unsigned cls = block_class(room);
    return List{take(cls), 0, cls};
  }

  void grow(std::uint32_t v) {
    const unsigned cls = lists_[v].data == nullptr ? kMinClass : lists_[v].cls + 1;
    if (cls > kMaxClass) platform::internal_failure("nimbra graph: edge list too long");
    // take() may move every list, v's included: read v's block after it.
    E* const fresh = take(cls);
    List& l = lists_[v];
    if (l.size != 0) std::memcpy(static_cast<void*>(fresh), l.data, l.size * sizeof(E));
    if (l.data != nullptr) give(l.data, l.cls);
    l.data = fresh;
    l.cls = cls;
  }

  // A block of class cls: the last one given back, else from the top of the
  // arena, after sliding the lists down when the top has reached the end.
  E* take(unsigned cls) {
    if (void* head = free_[cls]) {
      std::memcpy(&free_[cls], head, sizeof(void*));
      live_ += std::size_t{1} << cls;
      return static_cast<E*>(head);
    }
    const std::size_t edges = std::size_t{1} << cls;
    if (edges > end_ - top_) collect(edges);
    E* const block = base() + top_;
    top_ += edges;
    live_ += edges;
    return block;
  }
  void give(E* block, unsigned cls) {
    std::memcpy(static_cast<void*>(block), &free_[cls], sizeof(void*));
    free_[cls] = block;
    live_ -= std::size_t{1} << cls;
  }

  // Slides every live block down over the free ones, in address order (so a
  // block only ever moves towards the start), after growing the arena when
  // `request` more edges and a quarter of it would not be free afterwards.
  void collect(std::size_t request) {
    free_.fill(nullptr);
    order_.clear();
    for (std::uint32_t v = 0; v < lists_.size(); ++v) {
      if (lists_[v].data != nullptr) order_.push_back(v);
    }
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return lists_[a].data < lists_[b].data; });
    const std::size_t want = live_ + request;
    if (want > end_ - end_ / 4) {
      E* const old = base();
      arena_.grow((want + want / 2) * sizeof(E));
      end_ = arena_.size() / sizeof(E);
      for (const std::uint32_t v : order_) lists_[v].data = base() + (lists_[v].data - old);
    }
    E* const to = base();
    std::size_t top = 0;
    for (const std::uint32_t v : order_) {
      List& l = lists_[v];
      if (l.size != 0) std::memmove(static_cast<void*>(to + top), l.data, l.size * sizeof(E));
      l.data = to + top;
      top += std::size_t{1} << l.cls;
    }
    top_ = top;
  }
  void resize_arena(std::size_t edges) {
    arena_ = platform::memory::HugeBuffer(edges * sizeof(E));
    end_ = arena_.size() / sizeof(E);
  }

  std::vector<List> lists_;
  std::vector<std::uint32_t> order_;  // live vertices by block address, for collect()
  platform::memory::HugeBuffer arena_;
  std::array<void*, kMaxClass + 1> free_{};
  std::size_t top_ = 0;   // edges handed out from the top of the arena
  std::size_t end_ = 0;   // edges the arena holds
  std::size_t live_ = 0;  // edges of the blocks of live lists
};

}  // namespace nimbra::graph
