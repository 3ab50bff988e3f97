/*
 * Sums the accumulators of several additive-sweep buffer sets into y, piece by piece on the worker
 * pool, and optionally zeroes each accumulator as it is consumed. Within a piece, y is first
 * zeroed and then the sets are added in span order. Each entry of y is therefore the same
 * fixed-order sum however the pieces are scheduled.
 */
#include "kelmora/schwarz/additive/buffers.hpp"

#include <algorithm>

#include "platform/checked.hpp"
#include "platform/pool.hpp"

namespace kelmora::schwarz::additive::buffers {
namespace {

using platform::pool::kPieceLength;

// Every accumulator must be at least as long as y, because the pieces index it up to y.size().
template <class Sets>
void check_lengths(const Sets& sets, std::size_t n) {
  for (const auto& s : sets) {
    platform::check_min_size("additive reduction: accumulator", s.accumulator.size(), n);
  }
}

template <bool kClear, class Sets>
void reduce_pieces(Sets& sets, std::span<double> y) {
  check_lengths(sets, y.size());
  double* out = y.data();
  platform::pool::for_each_piece(y.size(), kPieceLength, [&](std::size_t, std::size_t b, std::size_t e) {
    std::fill(out + b, out + e, 0.0);
    for (auto& s : sets) {
      auto* acc = s.accumulator.data();
      // The order acc + out, starting from 0.0, gives set 0's value first and then adds later sets
      // in order.
      for (std::size_t i = b; i < e; ++i) out[i] = acc[i] + out[i];
      // Each piece clears only the range it just read, so pieces clear disjoint ranges.
      if constexpr (kClear) std::fill(acc + b, acc + e, 0.0);
    }
  });
}

}  // namespace

void reduce_into(std::span<const AdditiveSweepBuffers> sets, std::span<double> y) { reduce_pieces<false>(sets, y); }

void reduce_into_and_clear(std::span<AdditiveSweepBuffers> sets, std::span<double> y) {
  reduce_pieces<true>(sets, y);
}

// Clears every set's whole accumulator, even when it is longer than any y it will be reduced into.
void clear_accumulators(std::span<AdditiveSweepBuffers> sets) {
  for (auto& s : sets) {
    double* acc = s.accumulator.data();
    platform::pool::for_each_piece(s.accumulator.size(), kPieceLength,
                                   [acc](std::size_t, std::size_t b, std::size_t e) { std::fill(acc + b, acc + e, 0.0); });
  }
}

}  // namespace kelmora::schwarz::additive::buffers
