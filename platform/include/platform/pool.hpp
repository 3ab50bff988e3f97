#pragma once
// The process-wide worker pool: one oneTBB task arena made at first use and
// never rebuilt. Every parallel helper below runs inside it; called from a
// pool task it nests. Exceptions thrown by a task reach the caller.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/failure.hpp"

namespace platform::pool {

// The one rule of the parallel loops over rows, observations and vector
// elements: up to kSerialLimit elements run as one loop on the calling
// thread; more run on the pool in pieces of kPieceLength consecutive
// elements (for_each_piece), so every cut falls at the same place whatever
// the thread count.
inline constexpr std::size_t kSerialLimit = 10000;
inline constexpr std::size_t kPieceLength = 4096;

// The arena (made on the first call).
tbb::task_arena& arena();

// Number of threads that run the pool's work (>= 1): the arena's size, or
// the smaller limit of a live ThreadLimit.
std::size_t num_threads();

// The arena's own size, fixed at first use (>= 1).
std::size_t arena_threads();

// Limits the pool to `threads` (>= 1) threads while it lives: a
// tbb::global_control on max_allowed_parallelism, and num_threads() reports
// the limit, so every choice made from the thread count is that of a pool of
// that size. Limits nest; the last one made must be the first one gone.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t threads);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  std::unique_ptr<tbb::global_control> control_;
  std::size_t previous_;
};

// True on a thread that is currently inside the pool's arena.
bool inside();

// Runs f inside the pool's arena; directly when already inside it (entering
// the same arena again through execute() would drop an enclosing isolate()).
template <class F>
decltype(auto) run(F&& f) {
  if (inside()) return f();
  return arena().execute(std::forward<F>(f));
}

// Runs f so that a thread waiting inside it only takes tasks spawned by f.
// Every region that holds a lock across a parallel loop must use it, or a
// waiting thread may steal an outer task that wants the same lock.
template <class F>
decltype(auto) isolate(F&& f) {
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

inline std::size_t ceil_div(std::size_t n, std::size_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Fixed pieces of `piece` consecutive elements (the last one shorter):
// f(piece_index, begin, end) for every piece of [0, n), in parallel.
template <class F>
void for_each_piece(std::size_t n, std::size_t piece, F&& f) {
  if (n == 0) return;
  if (piece == 0) internal_failure("pool: piece length 0");
  const std::size_t count = ceil_div(n, piece);
  run([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t b = k * piece;
            f(k, b, std::min(n, b + piece));
          }
        },
        tbb::simple_partitioner());
  });
}

// Adaptive ranges of [0, n), each at least `min_piece` long unless n is
// smaller: f(begin, end).
template <class F>
void for_ranges(std::size_t n, std::size_t min_piece, F&& f) {
  if (n == 0) return;
  const std::size_t grain = std::max<std::size_t>(min_piece, 1) * 2 - 1;
  run([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
  });
}

// f(i) for every i in [0, n), each index its own task (grain 1).
template <class F>
void for_each_index(std::size_t n, F&& f) {
  if (n == 0) return;
  run([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                      });
  });
}

// Order-preserving map: result[i] = f(i), each index its own task.
template <class F>
auto map_collect(std::size_t n, F&& f) {
  using T = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<T>> slots(n);
  for_each_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Fold and reduce over ranges of at least `min_piece` elements:
// acc = fold(begin, end, acc) per range, then combine(a, b) of partials.
template <class T, class Fold, class Combine>
T reduce(std::size_t n, std::size_t min_piece, T identity, Fold&& fold, Combine&& combine) {
  if (n == 0) return identity;
  const std::size_t grain = std::max<std::size_t>(min_piece, 1) * 2 - 1;
  // The body form moves the partial values through fold and combine; the
  // functional form of parallel_reduce copies them at every range and join,
  // which costs a full copy each when T is a vector.
  struct Body {
    const T* identity;
    std::remove_reference_t<Fold>* fold;
    std::remove_reference_t<Combine>* combine;
    T value;
    Body(const T* id, std::remove_reference_t<Fold>* f, std::remove_reference_t<Combine>* c) : identity(id), fold(f), combine(c), value(*id) {}
    Body(Body& other, tbb::split)
        : identity(other.identity), fold(other.fold), combine(other.combine), value(*other.identity) {}
    void operator()(const tbb::blocked_range<std::size_t>& r) { value = (*fold)(r.begin(), r.end(), std::move(value)); }
    void join(Body& rhs) { value = (*combine)(std::move(value), std::move(rhs.value)); }
  };
  return run([&] {
    Body body(&identity, &fold, &combine);
    tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, n, grain), body);
    return std::move(body.value);
  });
}

// f(i) for every i in [0, n), each index its own task (adaptive pieces of
// at least one index), until one fails: f returns std::expected<void, E>.
// A failure raises a shared stop flag that every piece reads when it starts
// and after each index, so the indices not yet begun are skipped. The result
// is success, or the error of the lowest failing index among those run (on
// one thread the first failing index).
//
// try_for_each_index<State>: every piece makes one value-initialised State
// and hands it to each f(i, state) it runs (scratch shared by the indices of
// a piece, never by two threads at once).
template <class State = void, class F>
auto try_for_each_index(std::size_t n, F&& f) {
  struct NoState {};
  using Piece = std::conditional_t<std::is_void_v<State>, NoState, State>;
  const auto call = [&f](std::size_t i, Piece& piece) {
    if constexpr (std::is_void_v<State>) {
      (void)piece;
      return f(i);
    } else {
      return f(i, piece);
    }
  };
  using Result = std::invoke_result_t<decltype(call)&, std::size_t, Piece&>;
  using Failure = std::optional<std::pair<std::size_t, typename Result::error_type>>;
  std::atomic<bool> stop{false};
  Failure failure = reduce(
      n, 1, Failure{},
      [&](std::size_t b, std::size_t e, Failure acc) -> Failure {
        if (stop.load(std::memory_order_relaxed)) return acc;
        Piece piece{};
        for (std::size_t i = b; i < e; ++i) {
          Result r = call(i, piece);
          if (!r) {
            stop.store(true, std::memory_order_relaxed);
            if (!acc || acc->first > i) acc.emplace(i, std::move(r.error()));
            return acc;
          }
          if (stop.load(std::memory_order_relaxed)) return acc;
        }
        return acc;
      },
      [](Failure a, Failure b) -> Failure {
        if (!a) return b;
        if (!b) return a;
        return a->first <= b->first ? std::move(a) : std::move(b);
      });
  if (failure) return Result(std::unexpect, std::move(failure->second));
  return Result();
}

// Number of thread slots of the arena: arena_threads(), but at least 2 (an
// arena always keeps a second slot so a worker can serve callers' tasks).
std::size_t slot_count();

// Slot of the calling thread inside the arena, below slot_count().
std::size_t current_slot();

// One cache-line padded value per pool thread; collect after the loop.
template <class T>
class PerThread {
 public:
  explicit PerThread(const T& init = T{}) : slots_(slot_count(), Slot{init}) {}

  T& local() { return slots_[current_slot()].value; }
  std::size_t size() const noexcept { return slots_.size(); }
  T& operator[](std::size_t i) { return slots_[i].value; }
  const T& operator[](std::size_t i) const { return slots_[i].value; }

  template <class F>
  void for_each(F&& f) {
    for (auto& s : slots_) f(s.value);
  }

 private:
  struct alignas(64) Slot {
    T value;
  };
  std::vector<Slot> slots_;
};

}  // namespace platform::pool
