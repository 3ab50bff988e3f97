#pragma once
// Decimal text of counts, sizes and indices for messages.

#include <cstdint>
#include <string>

namespace platform::text {

inline std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace platform::text
