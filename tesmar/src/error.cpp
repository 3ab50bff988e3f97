/*
 * Renders each TesmarError alternative as a readable message by visiting kind with one lambda per
 * alternative. Errors from preconditioner building and from solving delegate to their nested
 * source's to_string.
 */
#include "tesmar/error.hpp"

#include "platform/overload.hpp"
#include "platform/text.hpp"

namespace tesmar::error {
namespace {
using platform::Overload;
using platform::text::num;
}  // namespace

// With Overload, std::visit needs a lambda for every alternative, so a new alternative without one
// fails to compile.
std::string TesmarError::to_string() const {
  using E = TesmarError;
  return std::visit(
      Overload{
          [](const E::NoObservations&) { return std::string("no observations provided"); },
          [](const E::FactorLengthMismatch& e) {
            return "factor " + num(e.factor) + " has " + num(e.actual) + " observations, expected " + num(e.expected);
          },
          [](const E::WeightsLengthMismatch& e) {
            return "weights has length " + num(e.actual) + ", expected " + num(e.expected);
          },
          [](const E::NumericOverflow& e) { return "numeric overflow: " + e.text; },
          [](const E::ZeroDiagonal& e) {
            return std::string("zero diagonal in ") + e.block + " block at index " + num(e.index);
          },
          [](const E::LocalSolverBuild& e) { return "local solver build failed: " + e.text; },
          [](const E::PreconditionerBuild& e) { return e.source.to_string(); },
          [](const E::Solve& e) { return e.source.to_string(); },
          [](const E::ResponseLengthMismatch& e) {
            return "y has length " + num(e.actual) + ", expected " + num(e.expected);
          },
      },
      kind);
}

}  // namespace tesmar::error
