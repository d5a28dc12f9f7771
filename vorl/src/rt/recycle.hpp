// An allocator that recycles single blocks per OS thread: a freed block of
// type T goes onto the OS thread's short list for T, and the next allocation
// of one T takes it back, so a block that every execution allocates and
// frees (a spawned thread's result slot) is taken from the heap only once.
// Every model thread of a check runs on the OS thread of its vorl::model()
// call, so the list needs no lock.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace vorl::rt::recycle {

// Blocks kept per type and OS thread; more are given back to the heap.
inline constexpr std::size_t KEPT = 8;

namespace detail {
// Set once the OS thread's lists start to be destroyed (thread exit): from
// then on blocks go straight to and from the heap. Trivially destructible,
// so it can be read at any point of the thread's exit.
inline thread_local bool t_closed = false;

template <class T>
struct FreeList {
  std::array<T*, KEPT> blocks{};
  std::size_t n = 0;
  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;
  ~FreeList() {
    t_closed = true;
    for (std::size_t i = 0; i < n; ++i) std::allocator<T>().deallocate(blocks[i], 1);
  }
};

template <class T>
FreeList<T>& free_list() {
  static thread_local FreeList<T> list;
  return list;
}
}  // namespace detail

template <class T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1 && !detail::t_closed) {
      detail::FreeList<T>& list = detail::free_list<T>();
      if (list.n > 0) return list.blocks[--list.n];
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && !detail::t_closed) {
      detail::FreeList<T>& list = detail::free_list<T>();
      if (list.n < KEPT) {
        list.blocks[list.n++] = p;
        return;
      }
    }
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vorl::rt::recycle
