#pragma once
// Hints to the kernel about large buffers, and uninitialised storage for
// large scratch arrays.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::memory {

// Asks for transparent huge pages on the whole 2 MiB pages inside
// [p, p + bytes): a fresh buffer of tens of MB is then faulted in a few
// dozen faults instead of thousands. Only a hint: the contents are not
// touched, and where the system refuses (or lacks the call) nothing happens.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// n copies of `value` in a vector whose storage is advised for huge pages
// (advise_huge_pages) before the first element is written, so a large
// array that comes fresh from the system is faulted in 2 MiB at a time.
template <class T>
std::vector<T> hinted_vector(std::size_t n, const T& value = T()) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.assign(n, value);
  return v;
}

// v = n value-initialised elements (zeros for numbers) in hinted storage;
// the old storage is released first.
template <class T>
void assign_zeroed(std::vector<T>& v, std::size_t n) {
  std::vector<T>().swap(v);
  v = hinted_vector<T>(n);
}

// Blocks of at least this many bytes get the huge-page hint from
// LargeArrayAllocator.
inline constexpr std::size_t kLargeArrayBytes = std::size_t{4} << 20;

// std::allocator, with blocks of kLargeArrayBytes or more advised for huge
// pages before their first touch (for containers that grow on their own,
// such as hash maps).
template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  LargeArrayAllocator() noexcept = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= kLargeArrayBytes) advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const noexcept {
    return true;
  }
};

// A fixed number of zeros of an arithmetic T in calloc storage: a large
// block comes from the system as untouched zero pages, so making it costs
// no pass over its memory and its pages are faulted in by whichever thread
// first writes them (the pieces of a parallel loop, not the allocating
// thread). The size never changes, so every element not yet written is
// still zero. A copy copies the values; allocation failure throws
// std::bad_alloc.
template <class T>
class ZeroedArray {
  static_assert(std::is_arithmetic_v<T>, "ZeroedArray: zero bytes must be the value zero");

 public:
  ZeroedArray() noexcept = default;
  explicit ZeroedArray(std::size_t n) : size_(n) {
    if (n == 0) return;
    data_ = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ZeroedArray(ZeroedArray&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray& o) : ZeroedArray(o.size_) {
    if (size_ != 0) std::memcpy(data_, o.data_, size_ * sizeof(T));
  }
  ZeroedArray& operator=(const ZeroedArray& o) {
    if (this != &o) *this = ZeroedArray(o);
    return *this;
  }
  ~ZeroedArray() { std::free(data_); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Uninitialised bytes that nothing touches before the owner writes them:
// whole 2 MiB pages, aligned to 2 MiB, with the huge-page hint, faulted in
// only where written. Move-only; allocation failure throws std::bad_alloc.
class HugeBuffer {
 public:
  HugeBuffer() noexcept = default;
  explicit HugeBuffer(std::size_t bytes);
  HugeBuffer(HugeBuffer&& other) noexcept;
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  ~HugeBuffer();

  // At least `bytes` bytes, the contents kept. On Linux the pages are
  // remapped, not copied: what was never written stays untouched. data()
  // changes.
  void grow(std::size_t bytes);

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::memory
