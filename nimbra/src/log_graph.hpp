#pragma once
// The elimination graph the factorisation runs on. AdjListGraph keeps each
// list as it is: an edge is taken out of a live neighbour's list by moving
// that list's last edge into its place, which touches three scattered places
// (the reverse edge, the last edge, and the reverse of the last edge, whose
// twin changes). Here a vertex keeps the log of what happened to its list
// instead: every append, and every removal (naming the append it undoes by
// its position in the log). Both are one write at the log's end, and a
// record never changes once written, so a twin is a fixed log position. When
// a vertex is eliminated its log is replayed into the list AdjListGraph would
// hold, append by append and swap-removal by swap-removal, in its own small
// scratch: the same edges in the same order, so every star, sum and key
// update of the factorisation is the one of AdjListGraph.
//
// A log is a chain of chunks from one huge-page arena: the first chunk sized
// by the vertex's first edges, each next one twice as large up to 4 KiB.
// Chunks never move; the chunks of an eliminated vertex wait on a free list
// of their size for the next log that grows, so the arena stays about the
// size of the live logs.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "graph_ops.hpp"
#include "nimbra/csr.hpp"
#include "nimbra/graph.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"

namespace nimbra::graph {

template <GraphEdge E>
class LogGraph {
 public:
  using EdgeType = E;

  BitVec eliminated;

  // The graph of `csr` (AdjListGraph::from_csr's rules); diag and degrees as
  // there. Returns whether a ground vertex was added.
  std::expected<bool, CsrError> build(const csr::OwnedCsr& csr, std::uint32_t k, std::vector<double>& diag,
                                      std::vector<std::uint64_t>& degrees) {
    const std::uint64_t n = csr.n();
    const auto& rp = csr.row_ptrs();
    k_ = k;
    // Room for the first chunks (a symmetric row holds its degree plus the
    // diagonal) and half as much again.
    std::size_t room = 0;
    for (std::uint64_t i = 0; i < n; ++i) room += std::size_t{1} << first_class(rp[i + 1] - rp[i]);
    room += room / 2 + (std::size_t{1} << kMaxClass);
    arena_ = platform::memory::HugeBuffer(room * sizeof(Record));
    end_ = arena_.size() / sizeof(Record);
    logs_.assign(n, Log{});
    for (std::uint64_t i = 0; i < n; ++i) logs_[i].first = static_cast<std::uint8_t>(first_class(rp[i + 1] - rp[i]));
    auto ground = ops::build_from_csr(csr, k, *this, diag, degrees);
    if (!ground) return ground;
    eliminated = BitVec(logs_.size());
    return ground;
  }

  std::uint64_t vertex_count() const { return logs_.size(); }
  // The live edges of v: the length of its list.
  std::size_t list_size(std::uint32_t v) const { return logs_[v].live; }

  void append_vertex(std::size_t room) {
    logs_.push_back(Log{});
    logs_.back().first = static_cast<std::uint8_t>(first_class(room));
  }

  // The edge pair (i, j) of weight w and multiplicity m (1, or k of a
  // split-merge build); i != j.
  void add_edge(std::uint32_t i, std::uint32_t j, double w, std::uint32_t m = 1) {
    const std::uint32_t flag = m == 1 ? 0 : kSplitFlag;
    if (m != 1 && m != k_) platform::internal_failure("nimbra graph: edge multiplicity other than 1 or k");
    const std::uint32_t at_i = logs_[i].length;
    const std::uint32_t at_j = logs_[j].length;
    append(i, Record{w, j, at_j | flag});
    append(j, Record{w, i, at_i | flag});
    ++logs_[i].live;
    ++logs_[j].live;
  }

  // Asks for the cache line the next record of v's log goes to.
  void prefetch_tail(std::uint32_t v) const {
    const Log& l = logs_[v];
    if (l.fill < l.capacity) __builtin_prefetch(base() + l.tail + l.fill, 1);
  }

  // Clears out, then appends the live star of v: the edges of its list with
  // weight > 0 (NaN excluded) whose neighbour is not eliminated, in list
  // order (AdjListGraph's live_neighbors).
  void live_neighbors(std::uint32_t v, std::vector<LiveNeighbor>& out) {
    replay(v);
    out.clear();
    for (const Record& r : list_) {
      if (!(r.weight > 0.0) || eliminated.get(r.neighbor)) continue;
      if constexpr (std::is_same_v<E, MultiEdge>) {
        const std::uint32_t m = multiplicity(r);
        out.push_back(LiveNeighbor{r.weight * static_cast<double>(m), r.neighbor, m});
      } else {
        out.push_back(LiveNeighbor{r.weight, r.neighbor, 1});
      }
    }
  }

  // AdjListGraph's eliminate_vertex: marks v eliminated and, taking v's
  // edges from the back of its list, removes each from its live neighbour's
  // list (here: logs the removal there). v's chunks are given back.
  void eliminate_vertex(std::uint32_t v) {
    replay(v);
    eliminated.set(v);
    // The logs written to lie at random places: their ends are fetched a
    // few edges ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t p = list_.size(); p-- > 0;) {
      if (p >= kAhead) prefetch_tail(list_[p - kAhead].neighbor);
      const Record& r = list_[p];
      const std::uint32_t u = r.neighbor;
      if (eliminated.get(u)) continue;
      append(u, Record{0.0, kRemoval, r.twin & kPositionMask});
      --logs_[u].live;
    }
    release(v);
    replayed_ = kNoVertex;
  }

 private:
  // One log entry. An append: weight, neighbour, and the position of the
  // reverse append in the neighbour's log, with kSplitFlag set when the edge
  // stands for k copies. A removal: neighbour kRemoval, and the position of
  // the append it undoes in this log.
  struct Record {
    double weight;
    std::uint32_t neighbor;
    std::uint32_t twin;
  };
  static_assert(sizeof(Record) == 16);

  struct Log {
    std::uint64_t head = kNoChunk;  // first chunk (record offset in the arena)
    std::uint64_t tail = kNoChunk;  // last chunk
    std::uint32_t length = 0;       // records logged
    std::uint32_t live = 0;         // edges in the list
    std::uint32_t fill = 0;         // records in the last chunk, its link included
    std::uint32_t capacity = 0;     // records the last chunk holds
    std::uint8_t first = 0;         // class of the first chunk
    std::uint8_t cls = 0;           // class of the last chunk
  };

  static constexpr std::uint32_t kRemoval = 0xffffffffU;     // no vertex has this id
  static constexpr std::uint32_t kSplitFlag = 0x80000000U;
  static constexpr std::uint32_t kPositionMask = 0x7fffffffU;
  static constexpr std::uint32_t kNoVertex = 0xffffffffU;
  static constexpr std::uint64_t kNoChunk = ~std::uint64_t{0};
  // Chunk classes: class c holds 2^c records, the first of them the link to
  // the next chunk; from 4 records (64 bytes) to 256 (4 KiB).
  static constexpr unsigned kMinClass = 2;
  static constexpr unsigned kMaxClass = 8;

  static unsigned first_class(std::size_t edges) {
    // Room for `edges` records and the link.
    if (edges + 1 <= (std::size_t{1} << kMinClass)) return kMinClass;
    return std::min<unsigned>(kMaxClass, static_cast<unsigned>(std::bit_width(edges)));
  }

  std::uint32_t multiplicity(const Record& r) const { return (r.twin & kSplitFlag) != 0 ? k_ : 1; }

  Record* base() const { return reinterpret_cast<Record*>(arena_.data()); }

  void append(std::uint32_t v, const Record& r) {
    if (v == replayed_) replayed_ = kNoVertex;
    Log& l = logs_[v];
    if (l.fill == l.capacity) {
      if (l.length >= kPositionMask) platform::internal_failure("nimbra graph: edge log too long");
      const unsigned cls = l.head == kNoChunk ? l.first : std::min<unsigned>(l.cls + 1, kMaxClass);
      const std::uint64_t c = take(cls);
      set_link(c, kNoChunk);
      if (l.head == kNoChunk) {
        l.head = c;
      } else {
        set_link(l.tail, c);
      }
      l.tail = c;
      l.cls = static_cast<std::uint8_t>(cls);
      l.capacity = std::uint32_t{1} << cls;
      l.fill = 1;
    }
    base()[l.tail + l.fill] = r;
    ++l.fill;
    ++l.length;
  }

  // The link of a chunk lives in its first record's place.
  std::uint64_t link(std::uint64_t c) const {
    std::uint64_t next;
    std::memcpy(&next, base() + c, sizeof next);
    return next;
  }
  void set_link(std::uint64_t c, std::uint64_t next) { std::memcpy(base() + c, &next, sizeof next); }

  std::uint64_t take(unsigned cls) {
    std::uint64_t& head = free_[cls];
    if (head != kNoChunk) {
      const std::uint64_t c = head;
      head = link(c);
      return c;
    }
    const std::uint64_t records = std::uint64_t{1} << cls;
    if (records > end_ - top_) {
      arena_.grow((end_ + end_ / 2 + records) * sizeof(Record));
      end_ = arena_.size() / sizeof(Record);
    }
    const std::uint64_t c = top_;
    top_ += records;
    return c;
  }

  // Gives v's chunks back, each to the free list of its class (the first
  // has v's first class, every next one the class after, up to the largest).
  void release(std::uint32_t v) {
    Log& l = logs_[v];
    unsigned cls = l.first;
    for (std::uint64_t c = l.head; c != kNoChunk;) {
      const std::uint64_t next = c == l.tail ? kNoChunk : link(c);
      set_link(c, free_[cls]);
      free_[cls] = c;
      c = next;
      cls = std::min<unsigned>(cls + 1, kMaxClass);
    }
    const std::uint8_t first = l.first;
    l = Log{};
    l.first = first;
  }

  // v's list into list_: every append goes to the end (its place noted in
  // at_), every removal moves the list's last edge into the removed edge's
  // place. A removal that names no edge of the list breaks the twin
  // invariant.
  void replay(std::uint32_t v) {
    if (replayed_ == v) return;
    const Log& l = logs_[v];
    list_.clear();
    where_.clear();
    if (at_.size() < l.length) at_.resize(l.length);
    std::uint32_t pos = 0;
    unsigned cls = l.first;
    for (std::uint64_t c = l.head; c != kNoChunk;) {
      const bool last = c == l.tail;
      const std::uint64_t next = last ? kNoChunk : link(c);
      if (!last) __builtin_prefetch(base() + next);
      const std::uint32_t used = last ? l.fill : (std::uint32_t{1} << cls);
      const Record* const r = base() + c;
      for (std::uint32_t q = 1; q < used; ++q, ++pos) {
        const Record& rec = r[q];
        if (rec.neighbor != kRemoval) {
          at_[pos] = static_cast<std::uint32_t>(list_.size());
          list_.push_back(rec);
          where_.push_back(pos);
          continue;
        }
        const std::uint32_t gone = rec.twin;
        if (gone >= pos || at_[gone] >= list_.size() || where_[at_[gone]] != gone) bad_removal(v, gone);
        const std::uint32_t t = at_[gone];
        list_[t] = list_.back();
        where_[t] = where_.back();
        at_[where_[t]] = t;
        list_.pop_back();
        where_.pop_back();
      }
      c = next;
      cls = std::min<unsigned>(cls + 1, kMaxClass);
    }
    if (pos != l.length || list_.size() != l.live) {
      platform::internal_failure("nimbra graph: the log of vertex " + std::to_string(v) + " does not add up");
    }
    replayed_ = v;
  }

  [[noreturn]] static void bad_removal(std::uint32_t v, std::uint32_t position) {
    platform::internal_failure("nimbra graph: a removal in the log of vertex " + std::to_string(v) +
                               " names no edge of its list (position " + std::to_string(position) + ")");
  }

  std::vector<Log> logs_;
  platform::memory::HugeBuffer arena_;
  std::array<std::uint64_t, kMaxClass + 1> free_ = [] {
    std::array<std::uint64_t, kMaxClass + 1> a{};
    a.fill(kNoChunk);
    return a;
  }();
  std::uint64_t top_ = 0;  // records handed out from the arena's top
  std::uint64_t end_ = 0;  // records the arena holds
  std::uint32_t k_ = 1;

  // The replayed list of one vertex: its edges, the log position of each,
  // and, by log position, the place of each append in the list.
  std::uint32_t replayed_ = kNoVertex;
  std::vector<Record> list_;
  std::vector<std::uint32_t> where_;
  std::vector<std::uint32_t> at_;
};

}  // namespace nimbra::graph
