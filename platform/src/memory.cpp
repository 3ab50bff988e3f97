/*
 * Provides a byte buffer whose size is rounded up to a multiple of 2 MiB and whose start is 2
 * MiB-aligned, and asks the kernel to back it with huge pages. On Linux the memory comes from
 * anonymous mmap and grows by moving its pages with mremap. Elsewhere it comes from aligned
 * operator new and grows by copying into a larger buffer. An empty or moved-from buffer holds null
 * and size 0, and release() frees nothing in that state.
 */
#include "platform/memory.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform::memory {

namespace {
constexpr std::size_t kHugeBytes = std::size_t{1} << 21;

std::size_t round_up(std::size_t bytes) {
  // Adding kHugeBytes - 1 would wrap past SIZE_MAX, so the request fails with bad_alloc instead.
  // For example, round_up(1) gives 2 MiB and round_up(2 MiB + 1) gives 4 MiB.
  if (bytes > SIZE_MAX - kHugeBytes) throw std::bad_alloc();
  return (bytes + kHugeBytes - 1) & ~(kHugeBytes - 1);
}

#if defined(__linux__)
// An address range of `bytes` (a multiple of 2 MiB) aligned to 2 MiB, not yet
// backed by memory; `prot` as for mmap.
std::byte* map_aligned(std::size_t bytes, int prot) {
  // Mapping 2 MiB extra guarantees an aligned start inside the span. The unaligned head and
  // everything past aligned + bytes are then unmapped, which leaves exactly [aligned, aligned +
  // bytes) mapped.
  const std::size_t span = bytes + kHugeBytes;
  void* p = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kHugeBytes - 1) & ~(std::uintptr_t{kHugeBytes} - 1);
  if (aligned > begin) munmap(p, aligned - begin);
  const std::uintptr_t tail = aligned + bytes;
  if (begin + span > tail) munmap(reinterpret_cast<void*>(tail), begin + span - tail);
  return reinterpret_cast<std::byte*>(aligned);
}
#endif
}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = kHugeBytes;
  // Only whole 2 MiB pages inside the range get advised, so a range shorter than 2 MiB is skipped.
  if (p == nullptr || bytes < kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (begin > UINTPTR_MAX - bytes) return;
  // first rounds up and last rounds down. With begin at 1 MiB and bytes at 4 MiB, first is 2 MiB
  // and last is 4 MiB, so one huge page gets the hint.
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
  // A zero-byte buffer stays null with size 0, and nothing is mapped.
  if (bytes == 0) return;
  const std::size_t mapped = round_up(bytes);
#if defined(__linux__)
  data_ = map_aligned(mapped, PROT_READ | PROT_WRITE);
#else
  data_ = static_cast<std::byte*>(::operator new(mapped, std::align_val_t{kHugeBytes}));
#endif
  size_ = mapped;
  advise_huge_pages(data_, mapped);
}

void HugeBuffer::grow(std::size_t bytes) {
  // The buffer never shrinks. size_ is already rounded up, so any request up to it needs no work.
  if (bytes <= size_) return;
  if (data_ == nullptr) {
    *this = HugeBuffer(bytes);
    return;
  }
  const std::size_t mapped = round_up(bytes);
#if defined(__linux__) && defined(MREMAP_FIXED)
  // The pages move to a fresh 2 MiB-aligned range without being copied, so
  // the huge pages stay whole; the old range is unmapped by the move.
  std::byte* const target = map_aligned(mapped, PROT_NONE);
  // target is a PROT_NONE placeholder that MREMAP_FIXED replaces. If the move fails, only the
  // placeholder is unmapped, and the old buffer stays valid and unchanged.
  void* const moved = mremap(data_, size_, mapped, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (moved == MAP_FAILED) {
    munmap(target, mapped);
    throw std::bad_alloc();
  }
  data_ = static_cast<std::byte*>(moved);
  size_ = mapped;
  advise_huge_pages(data_, mapped);
#else
  // Without mremap the contents are copied. The old memory is freed by the move assignment below.
  HugeBuffer bigger(mapped);
  std::memcpy(bigger.data_, data_, size_);
  *this = std::move(bigger);
#endif
}

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  // A self-move would otherwise release the memory it is about to keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HugeBuffer::~HugeBuffer() { release(); }

void HugeBuffer::release() noexcept {
  if (data_ == nullptr) return;
#if defined(__linux__)
  munmap(data_, size_);
#else
  ::operator delete(data_, std::align_val_t{kHugeBytes});
#endif
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform::memory
