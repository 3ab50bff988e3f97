#include "platform/memory.hpp"

#include <cstdint>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform::memory {

namespace {
constexpr std::size_t kHugeBytes = std::size_t{1} << 21;
constexpr std::size_t kLineBytes = 64;
}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = kHugeBytes;
  if (p == nullptr || bytes < kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (first >= last) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

HugeBuffer::HugeBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  align_ = bytes >= kHugeBytes ? kHugeBytes : kLineBytes;
  data_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{align_}));
  size_ = bytes;
  advise_huge_pages(data_, bytes);
}

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      align_(std::exchange(other.align_, 0)) {}

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    align_ = std::exchange(other.align_, 0);
  }
  return *this;
}

HugeBuffer::~HugeBuffer() { release(); }

void HugeBuffer::release() noexcept {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{align_});
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform::memory
