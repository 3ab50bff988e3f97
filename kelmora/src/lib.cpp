#include "kelmora/lib.hpp"

#include "platform/checked.hpp"

namespace kelmora {

// Copies x into y after platform::check_size compares y's length with x's.
void IdentityOperator::apply(std::span<const double> x, std::span<double> y) const {
  platform::check_size("identity operator: y", y.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
}

}  // namespace kelmora
