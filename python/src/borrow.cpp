#include "borrow.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace _tesmar::borrow {

namespace {

// The table's state: every borrow held, in no particular order. A borrow
// keeps its memory alive, so two held ranges overlap only where they share
// memory: conflicts are found by address whatever the owners, which meets
// views that reach one buffer by different routes (a memoryview, a wrapper
// object, another exporter of the same bytes). The owner only tells
// borrows apart when they are given back.
struct State {
  struct Entry {
    std::uintptr_t owner;
    std::uintptr_t start;
    std::uintptr_t end;
    bool write;
  };
  std::mutex mutex;
  std::vector<Entry> held;
};

State& state_of(void* s) noexcept { return *static_cast<State*>(s); }

bool overlap(std::uintptr_t a0, std::uintptr_t a1, std::uintptr_t b0, std::uintptr_t b1) noexcept {
  return a0 < b1 && b0 < a1;
}

int acquire(void* s, std::uintptr_t owner, std::uintptr_t start, std::uintptr_t end, int write) noexcept {
  State& st = state_of(s);
  const bool w = write != 0;
  try {
    const std::lock_guard<std::mutex> lock(st.mutex);
    for (const State::Entry& e : st.held) {
      if ((w || e.write) && overlap(start, end, e.start, e.end)) return 1;
    }
    st.held.push_back({owner, start, end, w});
    return 0;
  } catch (...) {  // out of memory (no forced unwind can reach here)
    return -1;
  }
}

void release(void* s, std::uintptr_t owner, std::uintptr_t start, std::uintptr_t end, int write) noexcept {
  State& st = state_of(s);
  const bool w = write != 0;
  const std::lock_guard<std::mutex> lock(st.mutex);
  std::vector<State::Entry>& held = st.held;
  for (std::size_t i = held.size(); i-- > 0;) {
    const State::Entry& e = held[i];
    if (e.owner == owner && e.start == start && e.end == end && e.write == w) {
      held[i] = held.back();
      held.pop_back();
      return;
    }
  }
}

std::uint64_t count(void* s) noexcept {
  State& st = state_of(s);
  const std::lock_guard<std::mutex> lock(st.mutex);
  return st.held.size();
}

// A new table, never freed: borrows may be given back by threads that the
// interpreter ends at finalisation, after the capsule is gone.
ArrayBorrowTable* new_table() {
  return new ArrayBorrowTable{kVersion, new State, &acquire, &release, &count};
}

// The table published on `module`, or null (with no exception pending) when
// the attribute holds none that this module understands.
const ArrayBorrowTable* published(PyObject* module) {
  PyObject* found = PyObject_GetAttrString(module, kAttribute);
  if (found == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const Ref held = Ref::steal(found);
  if (!PyCapsule_CheckExact(found) || !PyCapsule_IsValid(found, kCapsuleName)) return nullptr;
  auto* t = static_cast<const ArrayBorrowTable*>(PyCapsule_GetPointer(found, kCapsuleName));
  if (t == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return t->version == kVersion ? t : nullptr;
}

// Whether `module` has anything under the attribute.
bool taken(PyObject* module) {
  const int has = PyObject_HasAttrString(module, kAttribute);
  return has != 0;
}

const ArrayBorrowTable* find_or_publish(PyObject* module) {
  if (module != nullptr) {
    if (const ArrayBorrowTable* t = published(module)) return t;
  }
  ArrayBorrowTable* own = new_table();
  if (module == nullptr || taken(module)) return own;  // left alone: a table of our own
  PyObject* capsule = PyCapsule_New(own, kCapsuleName, nullptr);
  if (capsule == nullptr || PyObject_SetAttrString(module, kAttribute, capsule) < 0) PyErr_Clear();
  Py_XDECREF(capsule);
  return own;
}

}  // namespace

const ArrayBorrowTable* table(PyObject* module) noexcept {
  static const ArrayBorrowTable* cell = nullptr;  // once-cell, filled under the interpreter lock
  if (cell == nullptr) {
    try {
      cell = find_or_publish(module);
    } catch (...) {  // out of memory making our own: try again at the next call
      PyErr_Clear();
      return nullptr;
    }
  }
  return cell;
}

Borrow::Borrow(Borrow&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), span_(other.span_) {}

Borrow& Borrow::operator=(Borrow&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    span_ = other.span_;
  }
  return *this;
}

Taken Borrow::read(const ArrayBorrowTable* table, const Span& span, Borrow& out) noexcept {
  out.release();
  if (span.start == span.end) return Taken::Yes;
  const int rc = table->acquire(table->state, span.owner, span.start, span.end, 0);
  if (rc == 1) return Taken::Conflict;
  if (rc != 0) return Taken::NoMemory;
  out.table_ = table;
  out.span_ = span;
  return Taken::Yes;
}

void Borrow::release() noexcept {
  if (table_ == nullptr) return;
  const ArrayBorrowTable* t = std::exchange(table_, nullptr);
  if (detail::lock_released) {  // a thread ended at finalisation
    t->release(t->state, span_.owner, span_.start, span_.end, 0);
    return;
  }
  // A refused call gives its borrows back with its exception pending; the
  // table's functions are called with none.
  PyObject* pending = take_raised_exception();
  t->release(t->state, span_.owner, span_.start, span_.end, 0);
  set_raised_exception(pending);
}

}  // namespace _tesmar::borrow
