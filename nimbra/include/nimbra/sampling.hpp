#pragma once
// The seeded generator (SplitMix64 seeding, xoshiro256++ steps) and the
// weighted pick over prefix sums.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbra::sampling {

class Rng {
 public:
  static Rng from_seed(std::uint64_t seed) {
    Rng r;
    std::uint64_t z = seed;
    for (auto& word : r.s_) {
      z += 0x9E3779B97F4A7C15ULL;
      std::uint64_t m = z;
      m = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ULL;
      m = (m ^ (m >> 27)) * 0x94D049BB133111EBULL;
      word = m ^ (m >> 31);
    }
    return r;
  }

  // One xoshiro256++ output; advances the state.
  std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // The next output as f64 (rounded to nearest) times 2^-64: a draw in [0, 1].
  double next_f64() { return static_cast<double>(next_u64()) * 0x1p-64; }

  // s0, s1, s2, s3.
  const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::array<std::uint64_t, 4> s_{};
};

// First position k in (j, L) with prefix[k] not below t (NaN compares as not
// below); L - 1 when none. Linear scan up to 32 candidates, binary search
// above. Requires j + 1 < L = prefix.size() (checked: internal failure).
std::size_t pick_by_cumulative_weight(std::span<const double> prefix, std::size_t j, double t);

// Draws u and picks for t = P[j] + (P[L-1] - P[j]) * u: exactly one draw.
std::size_t pick_next(std::span<const double> prefix, std::size_t j, Rng& rng);

}  // namespace nimbra::sampling
