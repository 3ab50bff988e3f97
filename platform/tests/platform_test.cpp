/*
 * Unit tests for the platform helpers: thread-count parsing and decision tables, Mutex poisoning
 * and try_lock results, atomic double additions, clock differences, failure messages, checked
 * arithmetic, and the pool's loops, reductions, per-thread slots, thread limits and exception
 * handling. The pool tests run on whatever thread count detect() chose. Results that hold only on
 * one thread are therefore checked only when num_threads() is 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic.hpp"
#include "platform/checked.hpp"
#include "platform/clock.hpp"
#include "platform/failure.hpp"
#include "platform/mutex.hpp"
#include "platform/pool.hpp"
#include "platform/thread_count.hpp"

namespace tc = platform::thread_count;

TEST(ThreadCount, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  } cases[] = {{"", std::nullopt},  {"0", std::nullopt},   {"-2", std::nullopt}, {"4x", std::nullopt},
               {" 4", std::nullopt}, {"+4", std::nullopt}, {"1", 1},             {"8", 8},
               {"4096", 4096},       {"4097", 4096},       {"99999999999999999999999", 4096}};
  // parse_count does not trim, so " 4" and "+4" fail. "4097" clamps to 4096, and the 23-digit
  // value saturates and then clamps to 4096.
  for (const auto& c : cases) EXPECT_EQ(tc::parse_count(c.text), c.want) << '"' << c.text << '"';
}

TEST(ThreadCount, ChooseSkipsBadValues) {
  EXPECT_EQ(tc::choose("3", "5", 8, std::nullopt), 3u);
  // "0" is not a count, so the alias decides.
  EXPECT_EQ(tc::choose("0", "5", 8, std::nullopt), 5u);
  // Both values are unusable, so the affinity count of 8 is used.
  EXPECT_EQ(tc::choose("x", "", 8, std::nullopt), 8u);
  EXPECT_EQ(tc::choose(std::nullopt, std::nullopt, 8, 2), 2u);
  // A quota of 6 above the affinity count of 2 leaves the count at 2.
  EXPECT_EQ(tc::choose(std::nullopt, std::nullopt, 2, 6), 2u);
  // An affinity count of 0 still yields one thread.
  EXPECT_EQ(tc::choose(std::nullopt, std::nullopt, 0, std::nullopt), 1u);
}

TEST(ThreadCount, CgroupTable) {
  EXPECT_EQ(tc::quota_v2("max 100000\n"), std::nullopt);
  EXPECT_EQ(tc::quota_v2("200000 100000\n"), 2u);
  // 1.5 CPUs of quota rounds up to 2, and 0.5 below rounds up to 1.
  EXPECT_EQ(tc::quota_v2("150000 100000"), 2u);
  EXPECT_EQ(tc::quota_v2("50000 100000"), 1u);
  EXPECT_EQ(tc::quota_v2("garbage"), std::nullopt);
  // "-1" has a sign, so it is not digits and means no limit.
  EXPECT_EQ(tc::quota_v1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(tc::quota_v1("300000\n", "100000\n"), 3u);
  // 2.5 CPUs rounds up to 3.
  EXPECT_EQ(tc::quota_v1("250000", "100000"), 3u);
}

// A guard destroyed by unwinding poisons the mutex. After that, lock, try_lock and into_inner all
// report failure.
TEST(Mutex, UnwoundGuardPoisons) {
  platform::Mutex<int> m(1);
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  auto t = m.try_lock();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), platform::TryLockError::Poisoned);
  EXPECT_FALSE(std::move(m).into_inner().has_value());
}

TEST(Mutex, TryLockTellsBusy) {
  platform::Mutex<int> m(7);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    // While this thread holds the lock, try_lock from another thread returns WouldBlock instead of
    // waiting. The ASSERT there only ends that thread's lambda.
    std::thread other([&] {
      auto t = m.try_lock();
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), platform::TryLockError::WouldBlock);
    });
    other.join();
  }
  // With the guard gone, try_lock succeeds and sees the value 7.
  auto t = m.try_lock();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(**t, 7);
}

TEST(Mutex, GuardInsideCatchDoesNotPoison) {
  platform::Mutex<int> m(0);
  try {
    throw std::runtime_error("x");
  } catch (...) {
    auto g = m.lock();  // locked and released while no new exception unwinds
    ASSERT_TRUE(g.has_value());
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Atomic, NanCellReturns) {
  // A cell that holds NaN stays NaN after adding 1.0, through both the bit-pattern form and the
  // double form.
  std::uint64_t cell = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  platform::atomic::add_f64_bits(cell, 1.0);
  EXPECT_TRUE(std::isnan(std::bit_cast<double>(cell)));
  double d = std::numeric_limits<double>::quiet_NaN();
  platform::atomic::add_f64(d, 1.0);
  EXPECT_TRUE(std::isnan(d));
}

TEST(Atomic, ConcurrentAddsAreExact) {
  std::uint64_t cell = 0;
  double d = 0.0;
  std::vector<std::thread> ts;
  // 8 threads each add 1.0 100000 times. Every partial sum is a whole number below 2^53 and so
  // exact, so any lost update would show as a total below 800000.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        platform::atomic::add_f64_bits(cell, 1.0);
        platform::atomic::add_f64(d, 1.0);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::bit_cast<double>(cell), 800000.0);
  EXPECT_EQ(d, 800000.0);
  // exchange returns the old value and stores the bits of 0.0, which are all zero.
  EXPECT_EQ(platform::atomic::exchange_f64_bits(cell, 0.0), 800000.0);
  EXPECT_EQ(cell, 0u);
}

TEST(Clock, ReversedPairIsZero) {
  const auto a = platform::clock::now();
  const auto b = a + std::chrono::milliseconds(5);
  // With the later point given first, the difference is 0 rather than negative.
  EXPECT_EQ(platform::clock::seconds_between(b, a), 0.0);
  EXPECT_NEAR(platform::clock::seconds_between(a, b), 0.005, 1e-12);
}

TEST(Failure, ThrowsTheOneException) {
  EXPECT_THROW(platform::internal_failure("broken"), platform::InternalFailure);
  try {
    platform::internal_failure("broken invariant");
  } catch (const platform::InternalFailure& e) {
    // what() holds the bare text; the prefixed line goes only to stderr.
    EXPECT_STREQ(e.what(), "broken invariant");
  }
}

TEST(Checked, SizeChecksAndOverflowingArithmetic) {
  // text_of returns what() of an InternalFailure, or "passed" when the check does not throw.
  const auto text_of = [](auto check) -> std::string {
    try {
      check();
    } catch (const platform::InternalFailure& e) {
      return e.what();
    }
    return "passed";
  };
  EXPECT_EQ(text_of([] { platform::check_size("solve: b", 3, 3); }), "passed");
  EXPECT_EQ(text_of([] { platform::check_size("solve: b", 4, 3); }), "solve: b has 4 entries, expected 3");
  EXPECT_EQ(text_of([] { platform::check_min_size("solve: x", 4, 3); }), "passed");
  EXPECT_EQ(text_of([] { platform::check_min_size("solve: x", 2, 3); }), "solve: x has 2 entries, expected at least 3");

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  static_assert(platform::checked_add(kMax - 1, 1) == kMax);
  static_assert(!platform::checked_add(kMax, 1));
  // 2^32 times (2^32 - 1) is 2^64 - 2^32, which fits. 2^32 times 2^32 is 2^64, which overflows.
  static_assert(platform::checked_mul(k32, k32 - 1) == kMax - k32 + 1);
  static_assert(!platform::checked_mul(k32, k32));
  static_assert(platform::saturating_add(kMax, 1) == kMax);
  static_assert(platform::saturating_mul(kMax / 2, 3) == kMax);
  static_assert(platform::saturating_mul(0, kMax) == 0);
}

TEST(PoolThreads, PiecesAndSlots) {
  // 10001 elements in pieces of 4096 make ceil_div = 3 pieces: 4096, 4096 and 10001 - 8192 = 1809.
  const std::size_t n = 10001;
  std::vector<int> hits(n, 0);
  std::vector<std::size_t> piece_len(3, 0);
  platform::pool::for_each_piece(n, 4096, [&](std::size_t k, std::size_t b, std::size_t e) {
    piece_len[k] = e - b;
    for (std::size_t i = b; i < e; ++i) hits[i] += 1;
    EXPECT_LT(platform::pool::current_slot(), platform::pool::slot_count());
  });
  EXPECT_EQ(piece_len, (std::vector<std::size_t>{4096, 4096, 1809}));
  for (int h : hits) ASSERT_EQ(h, 1);

  std::atomic<std::size_t> shortest{n};
  // With min_piece 1000 the grain is 1999. The test checks that no range shorter than 1000 reaches
  // f.
  platform::pool::for_ranges(n, 1000, [&](std::size_t b, std::size_t e) {
    std::size_t len = e - b, cur = shortest.load();
    // compare_exchange_weak reloads cur on failure. The loop keeps trying while len is still below
    // the current minimum.
    while (len < cur && !shortest.compare_exchange_weak(cur, len)) {
    }
  });
  EXPECT_GE(shortest.load(), 1000u);

  // Tasks may finish in any order, but each result lands at its own index.
  auto squares = platform::pool::map_collect(100, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(squares[i], i * i);

  const auto sum = platform::pool::reduce(
      n, 64, std::size_t{0},
      [](std::size_t b, std::size_t e, std::size_t acc) {
        for (std::size_t i = b; i < e; ++i) acc += i;
        return acc;
      },
      [](std::size_t a, std::size_t b) { return a + b; });
  // The sum of 0 through 10000 is 10001 * 10000 / 2 = 50005000, whatever the ranges were.
  EXPECT_EQ(sum, n * (n - 1) / 2);

  platform::pool::PerThread<int> counts(0);
  // Each thread adds only to its own slot, so a plain += needs no atomic, and the slots add up to
  // 1000.
  platform::pool::for_each_index(1000, [&](std::size_t) { counts.local() += 1; });
  int total = 0;
  counts.for_each([&](int c) { total += c; });
  EXPECT_EQ(total, 1000);
  // The slot count follows slot_count(), not num_threads().
  EXPECT_EQ(counts.size(), platform::pool::slot_count());
}

// try_for_each_index runs every index once; after a failure it skips what
// has not begun and reports the lowest failing index it ran (on one thread
// the first); each piece's state starts fresh and follows its indices.
TEST(PoolThreads, TryForEachIndexStopsAtTheFirstFailure) {
  using Outcome = std::expected<void, std::size_t>;
  const std::size_t n = 5000;
  std::vector<std::size_t> seen(n, 0);
  // Each piece's counter starts value-initialised at 0. The first index of a piece therefore
  // records 1, and later indices count up within the piece.
  const Outcome all = platform::pool::try_for_each_index<std::size_t>(n, [&](std::size_t i, std::size_t& in_piece) {
    seen[i] = ++in_piece;
    return Outcome{};
  });
  EXPECT_TRUE(all.has_value());
  ASSERT_EQ(seen[0], 1u);
  // Any index that is not the start of a piece must follow its predecessor by one, which shows
  // that a piece runs its indices in order with one shared state.
  for (std::size_t i = 1; i < n; ++i) {
    if (seen[i] != 1) {
      ASSERT_EQ(seen[i], seen[i - 1] + 1) << i;
    }
  }

  std::atomic<std::size_t> runs{0};
  const Outcome failed = platform::pool::try_for_each_index(n, [&](std::size_t i) -> Outcome {
    runs.fetch_add(1, std::memory_order_relaxed);
    // Indices 437, 1437 and so on up to 4437 fail. Which one is reported depends on scheduling, so
    // only the remainder is checked.
    if (i % 1000 == 437) return std::unexpected(i);
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error() % 1000, 437u);
  // On one thread the test expects indices 0 through 437 to run, 438 calls in all, before the stop
  // flag skips the rest.
  if (platform::pool::num_threads() == 1) {
    EXPECT_EQ(failed.error(), 437u);
    EXPECT_EQ(runs.load(), 438u);
  }
  // With n = 0, f is never called and the result is success.
  EXPECT_TRUE(platform::pool::try_for_each_index(0, [](std::size_t) { return Outcome(std::unexpect, 0); }));
}

// A thread limit is the thread count the pool reports while it lives; the
// arena and its slots keep their size.
TEST(PoolThreads, ThreadLimitIsTheThreadCount) {
  const std::size_t arena = platform::pool::arena_threads();
  const std::size_t slots = platform::pool::slot_count();
  EXPECT_EQ(platform::pool::num_threads(), arena);
  {
    platform::pool::ThreadLimit one(1);
    EXPECT_EQ(platform::pool::num_threads(), 1u);
    {
      // A limit above the arena size reports the arena size, because num_threads() takes the
      // smaller of the two.
      platform::pool::ThreadLimit more(arena + 5);
      EXPECT_EQ(platform::pool::num_threads(), arena);
    }
    // Destroying the inner limit restores the outer limit of 1.
    EXPECT_EQ(platform::pool::num_threads(), 1u);
    EXPECT_EQ(platform::pool::arena_threads(), arena);
    EXPECT_EQ(platform::pool::slot_count(), slots);
    // The arena keeps its size under a limit, so a PerThread made now still has slot_count()
    // slots.
    platform::pool::PerThread<int> counts(0);
    platform::pool::for_each_index(100, [&](std::size_t) { counts.local() += 1; });
    EXPECT_EQ(counts.size(), slots);
  }
  EXPECT_EQ(platform::pool::num_threads(), arena);
}

// Several outside threads entering the pool at once (at one pool thread an
// arena still has two slots) all find a slot of their own.
TEST(PoolThreads, OutsideThreadsFindSlots) {
  platform::pool::PerThread<long> sums(0);
  std::vector<std::thread> ts;
  // Four outside threads each run 50 loops of 8192 elements in 16-element pieces at once. Each
  // piece adds its length to the slot of the thread that runs it, so the slots must sum to 4 * 50
  // * 8192 = 1638400.
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int rep = 0; rep < 50; ++rep) {
        platform::pool::for_each_piece(8192, 16, [&](std::size_t, std::size_t b, std::size_t e) {
          sums.local() += static_cast<long>(e - b);
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  long total = 0;
  sums.for_each([&](long v) { total += v; });
  EXPECT_EQ(total, 4L * 50 * 8192);
}

TEST(PoolThreads, TaskExceptionReachesCaller) {
  // The exception thrown at index 37 leaves for_each_index in the calling thread.
  EXPECT_THROW(platform::pool::for_each_index(100,
                                              [](std::size_t i) {
                                                if (i == 37) throw std::runtime_error("task");
                                              }),
               std::runtime_error);
}

// Outer tasks that take one mutex around an inner parallel loop finish when
// the locked region is isolated.
TEST(PoolThreads, IsolatedLockedLoopsFinish) {
  platform::Mutex<double> m(0.0);
  // 64 outer tasks each hold m across an inner parallel loop. isolate keeps a thread that waits in
  // that loop from taking another outer task, which would block on m.
  platform::pool::for_each_index(64, [&](std::size_t) {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    platform::pool::isolate([&] {
      platform::pool::for_each_piece(20000, 16, [&](std::size_t, std::size_t, std::size_t) {});
    });
    **g += 1.0;
  });
  // Every outer task added 1.0 under the lock, so the total is exactly 64.
  auto g = m.lock();
  EXPECT_EQ(**g, 64.0);
}
