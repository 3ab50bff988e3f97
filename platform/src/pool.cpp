#include "platform/pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "platform/thread_count.hpp"

namespace platform::pool {
namespace {

thread_local int t_inside = 0;

// The live ThreadLimit's count, 0 without one. A plain atomic rather than a
// query of oneTBB's global state, which may already be torn down when a
// thread still inside a call reads the count at process exit.
std::atomic<std::size_t> g_limit{0};

// Tracks which threads are in the arena, workers and callers alike.
class Observer final : public tbb::task_scheduler_observer {
 public:
  explicit Observer(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  void on_scheduler_entry(bool) override { ++t_inside; }
  void on_scheduler_exit(bool) override { --t_inside; }
};

struct Pool {
  std::size_t threads;
  std::unique_ptr<tbb::global_control> limit;
  tbb::task_arena arena;
  std::unique_ptr<Observer> observer;

  explicit Pool(std::size_t n) : threads(n), arena(static_cast<int>(n)) {
    const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (n > allowed) {
      limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    }
    observer = std::make_unique<Observer>(arena);  // also initialises the arena
  }
};

Pool& pool() {
  // Never destroyed: worker threads may still be parked at process exit.
  static Pool* p = new Pool(thread_count::detect());
  return *p;
}

}  // namespace

tbb::task_arena& arena() { return pool().arena; }

bool inside() { return t_inside > 0; }

std::size_t num_threads() {
  const std::size_t threads = pool().threads;
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  return limit != 0 ? std::max<std::size_t>(std::min(threads, limit), 1) : threads;
}

ThreadLimit::ThreadLimit(std::size_t threads)
    : control_(std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                     std::max<std::size_t>(threads, 1))),
      previous_(g_limit.exchange(std::max<std::size_t>(threads, 1), std::memory_order_relaxed)) {}

ThreadLimit::~ThreadLimit() { g_limit.store(previous_, std::memory_order_relaxed); }

std::size_t arena_threads() { return pool().threads; }

std::size_t slot_count() { return std::max<std::size_t>(pool().threads, 2); }

std::size_t current_slot() {
  const int idx = tbb::this_task_arena::current_thread_index();
  const std::size_t n = slot_count();
  if (idx < 0 || static_cast<std::size_t>(idx) >= n) {
    internal_failure("pool: thread slot " + std::to_string(idx) + " outside the pool of " + std::to_string(n));
  }
  return static_cast<std::size_t>(idx);
}

}  // namespace platform::pool
