/*
 * Reports an internal failure by writing one prefixed line to stderr, then throwing
 * InternalFailure that carries only the unprefixed text.
 */
#include "platform/failure.hpp"

#include <cstdio>

namespace platform {

void internal_failure(std::string_view text) {
  std::string line = "tesmar internal failure: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  throw InternalFailure(std::string(text));
}

}  // namespace platform
