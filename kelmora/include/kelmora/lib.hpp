#pragma once
// The operator interface: a linear operator y = A x over f64 slices, used by
// static dispatch only. An operator has a dimension `nrows()` (the Krylov
// methods read n from it) and `apply`; it may also have a fallible
// `try_apply`, else kelmora::try_apply falls back to apply + success.

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>

#include "kelmora/error.hpp"

namespace kelmora {

template <class A>
concept Operator = requires(const A& a, std::span<const double> x, std::span<double> y) {
  { a.nrows() } -> std::convertible_to<std::uint64_t>;
  { a.apply(x, y) } -> std::same_as<void>;
};

template <class A>
concept FallibleOperator = Operator<A> && requires(const A& a, std::span<const double> x, std::span<double> y) {
  { a.try_apply(x, y) } -> std::same_as<std::expected<void, error::ApplyError>>;
};

// The fallible application: the operator's own try_apply, else apply and success.
template <Operator A>
std::expected<void, error::ApplyError> try_apply(const A& a, std::span<const double> x, std::span<double> y) {
  if constexpr (FallibleOperator<A>) {
    return a.try_apply(x, y);
  } else {
    a.apply(x, y);
    return {};
  }
}

// z = x: the stand-in when no preconditioner is configured. Its dimension is
// the one it was made for.
class IdentityOperator {
 public:
  explicit IdentityOperator(std::uint64_t n = 0) : n_(n) {}
  std::uint64_t nrows() const noexcept { return n_; }
  // Copies x into y; unequal lengths are an internal failure.
  void apply(std::span<const double> x, std::span<double> y) const;

 private:
  std::uint64_t n_;
};

}  // namespace kelmora
