/*
 * Builds the message for a failed entry-count check, for example "solve: x has 2 entries, expected
 * at least 3", and raises it as an internal failure.
 */
#include "platform/checked.hpp"

#include <string>

#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace platform {

void size_failure(std::string_view what, std::uint64_t actual, std::uint64_t expected, bool at_least) {
  std::string text(what);
  text += " has " + text::num(actual) + " entries, expected " + (at_least ? "at least " : "") + text::num(expected);
  internal_failure(text);
}

}  // namespace platform
