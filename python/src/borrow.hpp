#pragma once
// The process-wide table of array borrows, shared with other extension
// modules through a capsule on NumPy's multiarray module.
//
// A borrow covers the bytes [start, end) that an array view spans, recorded
// with its owner: the object at the end of the view's `base` chain (the last
// array when that one has no base). Borrows conflict when their ranges
// overlap and one of them is for writing, whatever their owners: a borrow
// keeps its memory alive, so live ranges overlap only where they share
// memory, however the views reached it. Read borrows are shared.
//
// Publication: the capsule (named kCapsuleName) holds an ArrayBorrowTable.
// The first user in a process stores it under the attribute kAttribute of
// NumPy's multiarray module (the one that names NumPy's C API); later users
// find it there and use it when they understand its version. A table of an
// unknown version (or anything else under that attribute) is left alone,
// and this module keeps a table of its own.

#include <cstdint>

#include "binding.hpp"

extern "C" {

// Version 1 of the shared table. Every function may be called from any
// thread, with or without the interpreter lock (this module calls them with
// the lock held and no Python exception pending, except that a thread the
// interpreter ends at finalisation gives its borrows back without the
// lock). The table this module makes is never freed.
struct ArrayBorrowTable {
  std::uint64_t version;  // 1
  void* state;            // passed back to every function
  // Borrows [start, end) of the memory of `owner` (the owner object's
  // address) for reading (write 0) or writing (write 1). Returns 0 when
  // taken, 1 when refused (the range overlaps a write borrow, or, for
  // writing, any borrow, of this owner or another), -1 when out of memory.
  int (*acquire)(void* state, std::uintptr_t owner, std::uintptr_t start, std::uintptr_t end, int write);
  // Gives back one borrow taken with the same arguments (others: no effect).
  void (*release)(void* state, std::uintptr_t owner, std::uintptr_t start, std::uintptr_t end, int write);
  // The number of borrows held.
  std::uint64_t (*count)(void* state);
};
}

namespace _tesmar::borrow {

inline constexpr std::uint64_t kVersion = 1;
inline constexpr const char* kAttribute = "_ARRAY_BORROW_TABLE";
inline constexpr const char* kCapsuleName = "_ARRAY_BORROW_TABLE";

// The memory a view covers; start == end for a view of no elements.
struct Span {
  std::uintptr_t owner = 0;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// The table this process uses, found or made (and published) on `module`
// (may be null: a table of our own) at the first call, under the
// interpreter lock. A failure to publish leaves a table of this module's
// own; null only when out of memory (nothing pending: the caller raises).
const ArrayBorrowTable* table(PyObject* module) noexcept;

enum class Taken { Yes, Conflict, NoMemory };

// One held borrow, given back when released or destroyed (without the
// interpreter lock as well).
class Borrow {
 public:
  Borrow() noexcept = default;
  Borrow(Borrow&& other) noexcept;
  Borrow& operator=(Borrow&& other) noexcept;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

  // Takes a read borrow of `span` (nothing is held for an empty span).
  static Taken read(const ArrayBorrowTable* table, const Span& span, Borrow& out) noexcept;

  void release() noexcept;
  bool held() const noexcept { return table_ != nullptr; }

 private:
  const ArrayBorrowTable* table_ = nullptr;
  Span span_;
};

}  // namespace _tesmar::borrow
