#pragma once
// The one exception for broken internal invariants. It is raised only by
// internal_failure(), which first writes one line to standard error; only the
// Python binding layer catches it.

#include <exception>
#include <string>
#include <string_view>

namespace platform {

class InternalFailure final : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void internal_failure(std::string_view text);

}  // namespace platform
