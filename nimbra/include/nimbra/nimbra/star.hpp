#pragma once
// Merging of parallel star edges and the two column samplers.

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "nimbra/graph.hpp"
#include "nimbra/nimbra/clique_tree.hpp"
#include "nimbra/sampling.hpp"

namespace nimbra::nimbra::star {

struct DedupStar {
  std::uint32_t neighbor = 0;
  double weight = 0.0;
};

struct DuplicateCount {
  std::uint32_t neighbor = 0;
  std::uint32_t count = 0;
  friend bool operator==(const DuplicateCount&, const DuplicateCount&) = default;
};

// Order of f64 keys in every star sort: NaN above every number and equal to
// NaN, -0.0 equal to +0.0.
inline bool weight_less(double a, double b) {
  if (a != a) return false;
  if (b != b) return true;
  return a < b;
}

// Sort records of a deduplicated star: its keys in weight_less's order as
// unsigned integers, its neighbours and the entries' positions.
struct SortRecords {
  struct Record {
    std::uint64_t key;
    std::uint32_t neighbor;
    std::uint32_t index;
  };
  std::vector<Record> records;

  // Appends the record of the next entry.
  void add(double weight, std::uint32_t neighbor);
  // By key, then neighbour.
  void sort();

 private:
  std::vector<Record> spare_;          // bucket sort's scatter target
  std::vector<std::uint32_t> counts_;  // its bucket bounds
};

// Per-vertex scatter buffers, all zero between calls.
struct DedupScratch {
  std::vector<double> sums;
  std::vector<std::uint8_t> seen;
  std::vector<std::uint32_t> touched;
  std::uint64_t vertex_count = 0;

  explicit DedupScratch(std::uint64_t n = 0) : vertex_count(n) {}
  void ensure_scatter_buffers();
};

class NimbraDedupWorkspace {
 public:
  explicit NimbraDedupWorkspace(std::uint64_t vertex_count) : scratch_(vertex_count) {}

  // Merges parallel edges into `out` (sorted by weight, then neighbour) and
  // records the extra copies per neighbour in duplicates(). May reorder star.
  void dedup(std::span<graph::LiveNeighbor> star, std::vector<DedupStar>& out);
  const std::vector<DuplicateCount>& duplicates() const { return duplicates_; }

 private:
  DedupScratch scratch_;
  std::vector<std::uint32_t> dup_counts_;
  std::vector<DuplicateCount> duplicates_;
  SortRecords order_;
  std::vector<DedupStar> unsorted_;
};

class Nimbra2DedupWorkspace {
 public:
  explicit Nimbra2DedupWorkspace(std::uint64_t vertex_count) : scratch_(vertex_count) {}

  // Merges parallel edges summing weights and multiplicities, caps each
  // multiplicity at k (the excess goes to duplicates()), then sorts by weight
  // per copy, then neighbour. May reorder star.
  void dedup(std::span<graph::LiveNeighbor> star, std::vector<DedupStar>& out,
             std::vector<std::uint32_t>& multiplicities, std::uint32_t k);
  void sort_by_avg_weight(std::vector<DedupStar>& out, std::vector<std::uint32_t>& multiplicities);
  const std::vector<DuplicateCount>& duplicates() const { return excess_; }

 private:
  DedupScratch scratch_;
  std::vector<std::uint32_t> mult_counts_;
  std::vector<DuplicateCount> excess_;
  SortRecords order_;
  std::vector<DedupStar> unsorted_;
  std::vector<std::uint32_t> unsorted_mults_;
};

// The weighted pick over the prefix sums of a deduplicated star. Its weights
// are positive, so the prefix never decreases and the first candidate at or
// above a target is one and the same for every search; a long star's picks
// start from a bucket table over the prefix's range instead of halving it.
class StarPicker {
 public:
  // Takes the prefix of the star about to be sampled.
  void reset(std::span<const double> prefix);
  // pick_next(prefix, j, rng): one draw, the same k.
  std::size_t pick(std::span<const double> prefix, std::size_t j, sampling::Rng& rng) const;

 private:
  std::vector<std::uint32_t> first_;  // first position whose bucket is at least b
  double scale_ = 0.0;                // buckets per unit of the prefix
  bool table_ = false;
};

// Single-edge sampler: fractions normalised by the pivot's diagonal.
class NimbraStarBuilder {
 public:
  explicit NimbraStarBuilder(sampling::Rng rng) : rng_(rng) {}
  // star non-empty (internal failure otherwise).
  void sample_column(std::span<const DedupStar> star, double x, clique_tree::SampledColumn& out);
  const sampling::Rng& rng() const { return rng_; }

 private:
  std::vector<double> prefix_;
  StarPicker picker_;
  sampling::Rng rng_;
};

// Split-merge sampler: fractions normalised by the star's weight sum, one draw
// per copy of each neighbour.
class Nimbra2StarBuilder {
 public:
  explicit Nimbra2StarBuilder(sampling::Rng rng) : rng_(rng) {}
  void sample_column(std::span<const DedupStar> star, std::span<const std::uint32_t> multiplicities, double d,
                     clique_tree::SampledColumn& out);
  const sampling::Rng& rng() const { return rng_; }

 private:
  std::vector<double> prefix_;
  StarPicker picker_;
  sampling::Rng rng_;
};

template <class B>
concept StarBuilderVariant = std::same_as<B, NimbraStarBuilder> || std::same_as<B, Nimbra2StarBuilder>;

}  // namespace nimbra::nimbra::star
