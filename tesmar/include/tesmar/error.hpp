#pragma once
// The core's one error type. Values are returned (std::expected), never
// thrown; the message of each case is fixed.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "kelmora/error.hpp"

namespace tesmar::error {

struct TesmarError {
  struct NoObservations {};
  struct FactorLengthMismatch {
    std::uint64_t factor = 0;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct WeightsLengthMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct NumericOverflow {
    std::string text;
  };
  struct ZeroDiagonal {
    const char* block = "";  // "q (elim)" or "r (elim)"
    std::uint64_t index = 0;
  };
  struct LocalSolverBuild {
    std::string text;
  };
  struct PreconditionerBuild {
    kelmora::error::BuildError source;
  };
  struct Solve {
    kelmora::error::SolveError source;
  };
  // A response whose length is not the observation count.
  struct ResponseLengthMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };

  using Kind = std::variant<NoObservations, FactorLengthMismatch, WeightsLengthMismatch, NumericOverflow, ZeroDiagonal,
                            LocalSolverBuild, PreconditionerBuild, Solve, ResponseLengthMismatch>;
  Kind kind;

  template <class K>
    requires std::constructible_from<Kind, K&&> && (!std::same_as<std::remove_cvref_t<K>, TesmarError>)
  TesmarError(K&& k) : kind(std::forward<K>(k)) {}

  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(kind);
  }

  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, TesmarError>;

}  // namespace tesmar::error
