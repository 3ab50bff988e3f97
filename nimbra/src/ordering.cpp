/*
 * Keeps the not-yet-popped vertices in buckets by key (a clamped degree), so pop() returns a
 * vertex of the lowest nonempty bucket. Keys up to c each get a bucket of their own. Larger keys
 * share coarser buckets, capped at 2c. Each bucket is a doubly linked list threaded through
 * nodes_, with its first vertex in heads_. min_bucket_ is only a lower bound that pop() scans up
 * from. Every key change goes through pq_move() or settle_star(), which relink a vertex only when
 * its bucket changes and lower min_bucket_ when needed.
 */
#include "nimbra/ordering.hpp"

#include <algorithm>
#include <string>

#include "platform/failure.hpp"

namespace nimbra::ordering {

std::expected<DynamicOrdering, CsrError> DynamicOrdering::new_with_scale(std::uint64_t n,
                                                                        std::span<const std::uint64_t> degrees,
                                                                        std::uint64_t scale) {
  // Vertex ids are stored as u32, so a larger n is a caller-visible error rather than an internal
  // failure.
  if (n > 0xffffffffULL) return std::unexpected(CsrError::make(CsrError::Kind::DimensionExceedsU32, n));
  if (degrees.size() != n) {
    platform::internal_failure("nimbra ordering: " + std::to_string(degrees.size()) + " degrees for " +
                               std::to_string(n) + " vertices");
  }
  DynamicOrdering o;
  // c = max(scale * n, 1). Every key is at most kMaxKey < 2^32, so any c of at
  // least 2^32 gives each key its own bucket: capping c there changes no
  // bucket and keeps 2c + 1 far from overflow.
  std::uint64_t c = 0;
  // Example: scale 2 and n 3 give c = 6, so keys 0..6 each have their own bucket.
  if (__builtin_mul_overflow(scale, n, &c) || c > (std::uint64_t{1} << 32)) c = std::uint64_t{1} << 32;
  o.c_ = std::max<std::uint64_t>(c, 1);
  // Keys above c map to c + key / c, clamped here, so no bucket index exceeds 2c.
  o.max_bucket_ = 2 * o.c_;
  o.nodes_.resize(n);
  std::uint64_t top = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    // Degrees above kMaxKey are clamped, so the key always fits in u32.
    const auto key = static_cast<std::uint32_t>(std::min<std::uint64_t>(degrees[v], kMaxKey));
    o.nodes_[v].key = key;
    // Sizing heads_ to the highest bucket used means the pushes below never resize it.
    top = std::max(top, o.bucket_of(key));
  }
  o.heads_.assign(top + 1, kNone);
  // The start value 2c is an upper bound on any bucket; with no vertices the minimum stays 0.
  std::uint64_t lowest = n == 0 ? 0 : o.max_bucket_;
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint64_t b = o.bucket_of(o.nodes_[v].key);
    // Each push goes to the front, so within a bucket later vertices are popped first.
    o.push_front(static_cast<std::uint32_t>(v), b);
    lowest = std::min(lowest, b);
  }
  o.min_bucket_ = lowest;
  o.remaining_ = n;
  return o;
}

// With c = 4: key 3 gives bucket 3, key 9 gives 4 + 2 = 6, and key 40 gives 4 + 10 = 14, capped to
// 8.
std::uint64_t DynamicOrdering::bucket_of(std::uint32_t key) const {
  if (key <= c_) return key;
  return std::min(c_ + key / c_, max_bucket_);
}

void DynamicOrdering::push_front(std::uint32_t v, std::uint64_t bucket) {
  // Buckets above the initial top appear only when keys rise, so heads_ grows lazily here.
  if (bucket >= heads_.size()) heads_.resize(bucket + 1, kNone);
  Node& node = nodes_[v];
  node.prev = kNone;
  node.next = heads_[bucket];
  if (node.next != kNone) nodes_[node.next].prev = v;
  heads_[bucket] = v;
}

void DynamicOrdering::unlink(std::uint32_t v, std::uint64_t bucket) {
  // The node is copied before the neighbours are relinked; v's own prev and next are left stale
  // for the following push_front.
  const Node node = nodes_[v];
  if (node.prev != kNone) {
    nodes_[node.prev].next = node.next;
  } else {
    heads_[bucket] = node.next;
  }
  if (node.next != kNone) nodes_[node.next].prev = node.prev;
}

std::optional<std::uint32_t> DynamicOrdering::pop() {
  if (remaining_ == 0) return std::nullopt;
  // min_bucket_ may point below the true minimum after pops, so the scan walks up to the first
  // nonempty bucket.
  std::uint64_t b = min_bucket_;
  while (b < heads_.size() && heads_[b] == kNone) ++b;
  if (b >= heads_.size()) platform::internal_failure("nimbra ordering: queued vertices missing from every bucket");
  min_bucket_ = b;
  const std::uint32_t v = heads_[b];
  const std::uint32_t next = nodes_[v].next;
  heads_[b] = next;
  if (next != kNone) nodes_[next].prev = kNone;
  --remaining_;
  // The popped marker makes later dec, dec_n, increment and settle_star calls on v do nothing,
  // fail, or refuse.
  nodes_[v].key = kNone;
  return v;
}

void DynamicOrdering::pq_move(std::uint32_t v, std::uint32_t new_key) {
  const std::uint32_t old_key = nodes_[v].key;
  if (old_key == kNone || new_key == kNone) {
    platform::internal_failure("nimbra ordering: key move of a popped vertex or to the popped marker");
  }
  const std::uint64_t from = bucket_of(old_key);
  const std::uint64_t to = bucket_of(new_key);
  nodes_[v].key = new_key;
  // When the bucket is unchanged only the key is rewritten, so vertices sharing a coarse bucket
  // are not ordered by key.
  if (from != to) {
    unlink(v, from);
    push_front(v, to);
    if (to < min_bucket_) min_bucket_ = to;
  }
}

bool DynamicOrdering::settle_star(std::span<const std::uint32_t> star, std::span<const std::uint32_t> raises,
                                  std::span<const std::uint32_t> drops) {
  if (raises.size() != star.size() || drops.size() != star.size()) {
    platform::internal_failure("nimbra ordering: star, raises and drops differ in length");
  }
  // Keys up to c have buckets of their own, and the top stays clear of the
  // saturation of increment().
  const std::uint64_t top = std::min<std::uint64_t>(c_, 0xfffffffdU);
  for (std::size_t i = 0; i < star.size(); ++i) {
    const std::uint32_t key = nodes_[star[i]].key;
    // Every vertex is checked before any is changed, so a false return leaves the queue untouched.
    if (key == kNone || drops[i] == 0 || std::uint64_t{key} + raises[i] > top) return false;
  }
  for (std::size_t i = 0; i < star.size(); ++i) {
    const std::uint32_t v = star[i];
    // Because key + raise is at most c, the old and raised keys both index their own buckets
    // exactly.
    const std::uint32_t raised = nodes_[v].key + raises[i];
    // A key of 0 that nothing raised is left alone by dec_n; any other key
    // ends below where the raises took it, in another bucket.
    if (raised == 0) continue;
    // Example: raised 5 and drop 7 settle at 0; raised 5 and drop 2 settle at 3.
    const std::uint32_t settled = raised > drops[i] ? raised - drops[i] : 0;
    unlink(v, bucket_of(nodes_[v].key));
    nodes_[v].key = settled;
    const std::uint64_t to = bucket_of(settled);
    push_front(v, to);
    if (to < min_bucket_) min_bucket_ = to;
  }
  return true;
}

void DynamicOrdering::dec(std::uint32_t v) {
  const std::uint32_t key = nodes_[v].key;
  // A key of 0 stays 0, and a popped vertex is ignored.
  if (key != 0 && key != kNone) pq_move(v, key - 1);
}

void DynamicOrdering::dec_n(std::uint32_t v, std::uint32_t k) {
  const std::uint32_t key = nodes_[v].key;
  // The decrease saturates at 0: key 3 with k 5 moves to 0.
  if (key != 0 && key != kNone && k != 0) pq_move(v, key > k ? key - k : 0);
}

void DynamicOrdering::increment(std::uint32_t v) {
  const std::uint32_t key = nodes_[v].key;
  // Keys stop at 0xfffffffd + 1, so increment never writes a key above that.
  if (key <= 0xfffffffdU) pq_move(v, key + 1);
}

}  // namespace nimbra::ordering
