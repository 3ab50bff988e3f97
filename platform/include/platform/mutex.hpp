#pragma once
// A mutex around a value that records when a holder failed: a guard dropped
// while an exception unwinds (more uncaught exceptions than when it locked)
// poisons the mutex, and every later lock reports it.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace platform {

struct Poisoned {};

enum class TryLockError { WouldBlock, Poisoned };

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true, std::memory_order_relaxed);
      owner_->mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) noexcept : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    int uncaught_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is held; a poisoned mutex is released again and
  // reported.
  std::expected<Guard, Poisoned> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return Guard(this);
  }

  std::expected<Guard, TryLockError> try_lock() {
    if (!mutex_.try_lock()) return std::unexpected(TryLockError::WouldBlock);
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return std::unexpected(TryLockError::Poisoned);
    }
    return Guard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

  // Takes the value out; the mutex must not be locked by anybody.
  std::expected<T, Poisoned> into_inner() && {
    if (poisoned_.load(std::memory_order_relaxed)) return std::unexpected(Poisoned{});
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace platform
