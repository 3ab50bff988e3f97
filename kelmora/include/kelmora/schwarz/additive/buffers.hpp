#pragma once
// Reusable buffer sets of the additive Schwarz executor.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/memory.hpp"

namespace kelmora::schwarz::additive::buffers {

// One worker's private set: an accumulator of n values (all zero between
// applications) and two local buffers of max_scratch values. All three
// start as zeros in calloc storage: a set made inside an application costs
// its thread no pass over memory, and only the pages its entries touch are
// faulted in.
struct AdditiveSweepBuffers {
  platform::memory::ZeroedArray<double> accumulator;
  platform::memory::ZeroedArray<double> local_rhs;
  platform::memory::ZeroedArray<double> local_sol;

  AdditiveSweepBuffers(std::uint64_t n, std::uint64_t max_scratch)
      : accumulator(n), local_rhs(max_scratch), local_sol(max_scratch) {}
};

// One pooled buffer set; the alternative index is the strategy
// (0 = AtomicScatter, 1 = ParallelReduction).
struct SchwarzBuffers {
  // n cells of f64 bit patterns, all zero while pooled.
  struct AtomicScatter {
    std::vector<std::uint64_t> cells;
  };
  struct ParallelReduction {
    std::vector<AdditiveSweepBuffers> sets;
  };
  std::variant<AtomicScatter, ParallelReduction> kind;

  bool is_parallel_reduction() const noexcept { return kind.index() == 1; }
};

// y = sum of the sets' accumulators: pieces of platform::pool::kPieceLength
// elements in parallel, each cleared and then summed set after set in list
// order, y[i] = accumulator[i] + y[i]. An accumulator shorter than y is an
// internal failure. No set: y = 0.
void reduce_into(std::span<const AdditiveSweepBuffers> sets, std::span<double> y);

// The same, and every accumulator is zeroed over y's range in the same pass.
void reduce_into_and_clear(std::span<AdditiveSweepBuffers> sets, std::span<double> y);

// Zeroes every accumulator in pieces of platform::pool::kPieceLength
// elements in parallel.
void clear_accumulators(std::span<AdditiveSweepBuffers> sets);

}  // namespace kelmora::schwarz::additive::buffers
