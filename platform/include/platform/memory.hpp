#pragma once
// Hints to the kernel about large buffers.

#include <cstddef>

namespace platform::memory {

// Asks for transparent huge pages on the whole 2 MiB pages inside
// [p, p + bytes): a fresh buffer of tens of MB is then faulted in a few
// dozen faults instead of thousands. Only a hint: the contents are not
// touched, and where the system refuses (or lacks the call) nothing happens.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace platform::memory
