#include "kelmora/lib.hpp"

#include <string>

#include "platform/failure.hpp"

namespace kelmora {

void IdentityOperator::apply(std::span<const double> x, std::span<double> y) const {
  if (x.size() != y.size()) {
    platform::internal_failure("identity operator: x has " + std::to_string(x.size()) + " entries, y has " +
                               std::to_string(y.size()));
  }
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
}

}  // namespace kelmora
