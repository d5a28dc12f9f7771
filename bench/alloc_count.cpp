// The replaced global operator new and delete of vorl_bench: each allocation
// is counted (see alloc_count.hpp), then served by malloc or aligned_alloc.
#include "alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorl_bench {
namespace {
// Constant-initialized, so it is ready for allocations made while other files' static objects are
// being constructed. Relaxed order is enough throughout, since no other data is published through
// the count.
std::atomic<std::uint64_t> g_allocations{0};

void* allocate(std::size_t size) {
  // Counted before malloc is tried, so a request that ends in bad_alloc counts too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null; operator new must not.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // With size 100 and alignment 64, the rounding below gives 163 / 64 * 64 = 128; size 0 takes one
  // full alignment unit, 64.
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = size == 0 ? a : (size + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// A thread's own earlier increments are visible to it here, so the difference of two reads covers
// its allocations in between, plus those of other threads seen by then.
std::uint64_t heap_allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace vorl_bench

// The scalar and array forms each call the helper directly, not one another, so one request adds
// exactly one.
void* operator new(std::size_t size) { return vorl_bench::allocate(size); }
void* operator new[](std::size_t size) { return vorl_bench::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The helper reports failure by throwing; an exception leaving this noexcept function would
  // terminate the program, so it becomes the null result nothrow callers test for.
  try {
    return vorl_bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vorl_bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return vorl_bench::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return vorl_bench::allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return vorl_bench::allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return vorl_bench::allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

// Every form can ignore size and alignment because free accepts blocks from both malloc and
// aligned_alloc; a different allocator in either helper would need matching changes here. The
// count is not lowered.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms run when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
