/*
 * Turns the library's error records into text. Each to_string visits or reads the record's variant
 * and builds the message from its fields with platform::text::num. ApplyError's local-solve
 * message nests the text of its LocalSolveError.
 */
#include "kelmora/error.hpp"

#include "platform/overload.hpp"
#include "platform/text.hpp"

namespace kelmora::error {
namespace {
using platform::Overload;
using platform::text::num;
}  // namespace

// Gives "context: message", for example "test.fake: fake failure 2" as the tests expect.
std::string LocalSolveError::to_string() const { return std::string(context) + ": " + message; }

std::string ApplyError::to_string() const {
  return std::visit(Overload{[](const LocalSolve& e) {
                               // For subdomain 2 this yields "subdomain 2 local solve failed: "
                               // followed by the nested solve message.
                               return "subdomain " + num(e.subdomain) + " local solve failed: " + e.source.to_string();
                             },
                             [](const Synchronization& e) { return std::string("synchronization failure at ") + e.lock; }},
                    kind);
}

std::string SubdomainEntryBuildError::to_string() const {
  return std::visit(Overload{[](const IndexCountMismatch& e) {
                               return "index count (" + num(e.index_count) + ") does not match solver n_local (" +
                                      num(e.n_local) + ")";
                             },
                             [](const ScratchTooSmall& e) {
                               return "scratch size (" + num(e.scratch_size) + ") is smaller than required minimum (" +
                                      num(e.required) + ")";
                             }},
                    kind);
}

std::string SubdomainCoreBuildError::debug_string() const {
  // Reads the one alternative handled here; std::get throws std::bad_variant_access if kind holds
  // a different one.
  const auto& e = std::get<PartitionWeightLengthMismatch>(kind);
  return "PartitionWeightLengthMismatch { index_count: " + num(e.index_count) + ", weight_count: " +
         num(e.weight_count) + " }";
}

std::string BuildError::to_string() const {
  // The message shows the failing comparison as global_index >= n_dofs.
  const auto& e = std::get<GlobalIndexOutOfBounds>(kind);
  return "subdomain " + num(e.subdomain) + ": global index at local position " + num(e.local_position) +
         " is out of bounds (" + num(e.global_index) + " >= " + num(e.n_dofs) + ")";
}

std::string SolveError::to_string() const {
  return "operator apply failed: " + std::get<OperatorApply>(kind).source.to_string();
}

}  // namespace kelmora::error
