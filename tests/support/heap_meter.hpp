// Measures the heap: the bytes live through operator new and their peak since a reset.
//
// A program that includes this header in exactly one of its files, with
// KESTRIX_HEAP_METER_DEFINE defined before it, replaces the global operator new and delete
// for the whole program; every other file may include it plainly to read the figures.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestrix::testing {

inline std::atomic<std::size_t> heap_live{0};
inline std::atomic<std::size_t> heap_peak{0};

// Starts a new peak at the bytes live now.
inline void reset_heap_peak() { heap_peak.store(heap_live.load()); }

// The most bytes live at once since the last reset, beyond those live at that reset.
class HeapMeter {
 public:
  HeapMeter() : base_(heap_live.load()) { reset_heap_peak(); }
  std::size_t peak_above_start() const {
    const std::size_t p = heap_peak.load();
    return p > base_ ? p - base_ : 0;
  }

 private:
  std::size_t base_;
};

inline void* metered_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = heap_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (live > peak && !heap_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

inline void metered_free(void* p) noexcept {
  if (p == nullptr) return;
  heap_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace kestrix::testing

#ifdef KESTRIX_HEAP_METER_DEFINE
void* operator new(std::size_t n) { return kestrix::testing::metered_alloc(n); }
void* operator new[](std::size_t n) { return kestrix::testing::metered_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return kestrix::testing::metered_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { kestrix::testing::metered_free(p); }
void operator delete[](void* p) noexcept { kestrix::testing::metered_free(p); }
void operator delete(void* p, std::size_t) noexcept { kestrix::testing::metered_free(p); }
void operator delete[](void* p, std::size_t) noexcept { kestrix::testing::metered_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kestrix::testing::metered_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kestrix::testing::metered_free(p); }
#endif
