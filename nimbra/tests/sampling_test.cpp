// The generator and the weighted pick.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "nimbra/sampling.hpp"
#include "platform/failure.hpp"

namespace {

using nimbra::sampling::Rng;

TEST(NimbraRng, SeedZeroSequence) {
  Rng r = Rng::from_seed(0);
  const std::array<std::uint64_t, 4> expected{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                              0xF88BB8A8724C81ECULL};
  EXPECT_EQ(r.state(), expected);
  Rng a = r;
  EXPECT_EQ(a.next_u64(), 0x53175D61490B23DFULL);
  EXPECT_EQ(a.next_u64(), 0x61DA6F3DC380D507ULL);
  EXPECT_EQ(r.next_f64(), 0.32457526803140674);
  // Same seed, same draws; another seed differs.
  Rng b = Rng::from_seed(0);
  Rng c = Rng::from_seed(1);
  b.next_f64();
  EXPECT_EQ(b.next_f64(), r.next_f64());
  EXPECT_NE(c.next_f64(), 0.32457526803140674);
}

TEST(NimbraRng, DrawsInUnitInterval) {
  Rng r = Rng::from_seed(12345);
  for (int i = 0; i < 10000; ++i) {
    const double u = r.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LE(u, 1.0);
  }
  // The largest outputs round up to exactly 1.0.
  EXPECT_EQ(static_cast<double>(0xFFFFFFFFFFFFFFFFULL) * 0x1p-64, 1.0);
}

// Reference: the first position after j whose prefix is not below t.
std::size_t reference_pick(const std::vector<double>& p, std::size_t j, double t) {
  for (std::size_t k = j + 1; k < p.size(); ++k) {
    if (!(p[k] < t)) return k;
  }
  return p.size() - 1;
}

TEST(NimbraPick, LinearAndBinaryPathsAgree) {
  std::vector<double> p;
  double run = 0.0;
  Rng r = Rng::from_seed(7);
  for (int i = 0; i < 80; ++i) {
    run += (i % 7 == 3) ? 0.0 : 0.25 + r.next_f64();  // some equal prefix values
    p.push_back(run);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // j = 0 has 79 candidates (binary), j = 60 has 19 (linear), j = 46 has 33
  // (binary, the smallest such count), j = 47 has 32 (linear).
  for (std::size_t j : {std::size_t{0}, std::size_t{46}, std::size_t{47}, std::size_t{60}, std::size_t{78}}) {
    std::vector<double> targets{p[j], p[j] - 1.0, p.back(), p.back() + 1.0, nan};
    for (std::size_t k = j + 1; k < p.size(); ++k) {
      targets.push_back(p[k]);  // exactly on a prefix value
      targets.push_back(std::nextafter(p[k], 0.0));
      targets.push_back(std::nextafter(p[k], 1e9));
    }
    for (double t : targets) {
      EXPECT_EQ(nimbra::sampling::pick_by_cumulative_weight(p, j, t), reference_pick(p, j, t))
          << "j=" << j << " t=" << t;
    }
  }
  // NaN target: every comparison is "not below", so the first candidate wins.
  EXPECT_EQ(nimbra::sampling::pick_by_cumulative_weight(p, 0, nan), 1U);
  EXPECT_EQ(nimbra::sampling::pick_by_cumulative_weight(p, 70, nan), 71U);
  // Above the last prefix: none qualifies, the last position is returned.
  EXPECT_EQ(nimbra::sampling::pick_by_cumulative_weight(p, 0, p.back() * 2), p.size() - 1);
  EXPECT_EQ(nimbra::sampling::pick_by_cumulative_weight(p, 70, p.back() * 2), p.size() - 1);
}

TEST(NimbraPick, OneDrawPerPickAndNoCandidateIsInternalFailure) {
  std::vector<double> p{1.0, 2.0, 3.0};
  Rng r = Rng::from_seed(3);
  Rng twin = r;
  (void)nimbra::sampling::pick_next(p, 0, r);
  twin.next_f64();
  EXPECT_EQ(r.state(), twin.state());
  EXPECT_THROW(nimbra::sampling::pick_by_cumulative_weight(p, 2, 0.5), platform::InternalFailure);
  EXPECT_THROW(nimbra::sampling::pick_next(p, 5, r), platform::InternalFailure);
}

}  // namespace
