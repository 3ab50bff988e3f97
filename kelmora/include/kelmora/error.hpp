#pragma once
// Error types of the Schwarz and Krylov library, with their fixed messages.

#include <cstdint>
#include <string>
#include <variant>

namespace kelmora::error {

// Dotted names of the locks that an application can find poisoned.
namespace locks {
inline constexpr const char* kPoolPop = "additive.buf_pool.lock.pop";
inline constexpr const char* kPoolPush = "additive.buf_pool.lock.push";
inline constexpr const char* kReductionIntoInner = "additive.reduction.pool.into_inner";
inline constexpr const char* kScratch = "multiplicative.scratch.lock";
inline constexpr const char* kUpdater = "multiplicative.updater.lock";
}  // namespace locks

// A local solve failed; `context` is a static text naming where.
struct LocalSolveError {
  std::string message;
  const char* context = "";

  // "{context}: {message}"
  std::string to_string() const;
};

struct ApplyError {
  struct LocalSolve {
    LocalSolveError source;
    std::uint64_t subdomain = 0;
  };
  struct Synchronization {
    const char* lock = "";
  };
  std::variant<LocalSolve, Synchronization> kind;

  static ApplyError local_solve(std::uint64_t subdomain, LocalSolveError source) {
    return ApplyError{LocalSolve{std::move(source), subdomain}};
  }
  static ApplyError synchronization(const char* lock) { return ApplyError{Synchronization{lock}}; }

  std::string to_string() const;
};

struct SubdomainEntryBuildError {
  struct IndexCountMismatch {
    std::uint64_t index_count = 0;
    std::uint64_t n_local = 0;
  };
  struct ScratchTooSmall {
    std::uint64_t scratch_size = 0;
    std::uint64_t required = 0;
  };
  std::variant<IndexCountMismatch, ScratchTooSmall> kind;

  std::string to_string() const;
};

// No message of its own: shown only in its debug form.
struct SubdomainCoreBuildError {
  struct PartitionWeightLengthMismatch {
    std::uint64_t index_count = 0;
    std::uint64_t weight_count = 0;
  };
  std::variant<PartitionWeightLengthMismatch> kind;

  // "PartitionWeightLengthMismatch { index_count: 3, weight_count: 2 }"
  std::string debug_string() const;
};

struct BuildError {
  struct GlobalIndexOutOfBounds {
    std::uint64_t subdomain = 0;
    std::uint64_t local_position = 0;
    std::uint64_t n_dofs = 0;
    std::uint32_t global_index = 0;
  };
  std::variant<GlobalIndexOutOfBounds> kind;

  std::string to_string() const;
};

struct SolveError {
  struct OperatorApply {
    ApplyError source;
  };
  std::variant<OperatorApply> kind;

  static SolveError operator_apply(ApplyError source) { return SolveError{OperatorApply{std::move(source)}}; }

  std::string to_string() const;
};

}  // namespace kelmora::error
