#pragma once
// Dynamic minimum-degree ordering: a bucket queue keyed by vertex degree.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "nimbra/lib.hpp"

namespace nimbra::ordering {

inline constexpr std::uint32_t kNone = 0xffffffffU;     // no vertex / popped key
inline constexpr std::uint32_t kMaxKey = 0xfffffffeU;   // largest key a vertex holds

struct Node {
  std::uint32_t prev = kNone;
  std::uint32_t next = kNone;
  std::uint32_t key = 0;  // kNone once popped
};

class DynamicOrdering {
 public:
  // c = max(scale * n, 1), buckets 0 ... 2c. Degrees above kMaxKey are held
  // as kMaxKey. Fails with DimensionExceedsU32 (n) when n > 4294967295.
  // degrees.size() must equal n (internal failure otherwise).
  static std::expected<DynamicOrdering, CsrError> new_with_scale(std::uint64_t n,
                                                                std::span<const std::uint64_t> degrees,
                                                                std::uint64_t scale);

  // Next vertex of least key (most recently inserted first), or none.
  std::optional<std::uint32_t> pop();

  void dec(std::uint32_t v);
  void dec_n(std::uint32_t v, std::uint32_t k);
  void increment(std::uint32_t v);
  void pq_move(std::uint32_t v, std::uint32_t new_key);

  // The key updates that follow an elimination, in one move per vertex:
  // increment() raises[i] times for star[i] (the ends of the fill edges),
  // then dec_n(star[i], drops[i]) for every i in star order; the vertices
  // must be distinct. While every key stays at most c (one bucket per key)
  // each decrease moves its vertex to the head of its final bucket, so the
  // raises' own moves leave no trace and are skipped. Returns false, having
  // changed nothing, when a key would leave that range, is popped, or a drop
  // is 0: the caller then makes the updates one by one.
  bool settle_star(std::span<const std::uint32_t> star, std::span<const std::uint32_t> raises,
                   std::span<const std::uint32_t> drops);

  std::uint64_t bucket_of(std::uint32_t key) const;
  std::uint32_t key(std::uint32_t v) const { return nodes_[v].key; }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t c() const { return c_; }
  std::uint64_t max_bucket() const { return max_bucket_; }
  std::uint64_t min_bucket() const { return min_bucket_; }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  void unlink(std::uint32_t v, std::uint64_t bucket);
  void push_front(std::uint32_t v, std::uint64_t bucket);

  std::vector<Node> nodes_;
  // Heads of buckets 0 ... heads_.size() - 1; buckets above are empty. The
  // vector grows on demand up to max_bucket_ + 1 entries, so a large scale
  // never allocates buckets no key reaches.
  std::vector<std::uint32_t> heads_;
  std::uint64_t min_bucket_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t c_ = 1;
  std::uint64_t max_bucket_ = 2;
};

}  // namespace nimbra::ordering
