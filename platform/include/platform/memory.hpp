#pragma once
// Hints to the kernel about large buffers, and uninitialised storage for
// large scratch arrays.

#include <cstddef>

namespace platform::memory {

// Asks for transparent huge pages on the whole 2 MiB pages inside
// [p, p + bytes): a fresh buffer of tens of MB is then faulted in a few
// dozen faults instead of thousands. Only a hint: the contents are not
// touched, and where the system refuses (or lacks the call) nothing happens.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Uninitialised bytes that nothing touches before the owner writes them.
// Buffers of at least 2 MiB are aligned to 2 MiB and carry the huge-page
// hint on their whole length; smaller ones are aligned to a cache line.
// Move-only; allocation failure throws std::bad_alloc.
class HugeBuffer {
 public:
  HugeBuffer() noexcept = default;
  explicit HugeBuffer(std::size_t bytes);
  HugeBuffer(HugeBuffer&& other) noexcept;
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  ~HugeBuffer();

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t align_ = 0;
};

}  // namespace platform::memory
