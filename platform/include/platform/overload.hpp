#pragma once
// Builds one visitor out of several lambdas, for std::visit.

namespace platform {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace platform
