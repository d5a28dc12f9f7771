// Recycling per OS thread.
//
// take / give: raw blocks of any size and alignment, kept for the next
// request of the same rounded size and alignment (a spawned thread's block).
//
// Allocator: single blocks. A freed block of type T goes onto the OS
// thread's short list for T, and the next allocation of one T takes it back,
// so a block that every execution allocates and frees (a spawned thread's
// result slot) is taken from the heap only once.
//
// take_vector / keep_vector: one vector's storage per element type, handed
// from one check to the next (the path, the object store, the thread tables):
// a check of a few short executions would otherwise spend much of its time
// taking those from the heap and giving them back.
//
// Every model thread of a check runs on the OS thread of its vorl::model()
// call, so nothing here needs a lock.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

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

template <class T>
struct KeptVector {
  std::vector<T> v;
  KeptVector() = default;
  KeptVector(const KeptVector&) = delete;
  KeptVector& operator=(const KeptVector&) = delete;
  ~KeptVector() { t_closed = true; }
};

template <class T>
std::vector<T>& kept_vector() {
  static thread_local KeptVector<T> kept;
  return kept.v;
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

// A vector with room for at least `capacity` elements: the kept one when it
// is large enough, with whatever elements its keeper left in it, else a new
// empty one.
template <class T>
std::vector<T> take_vector(std::size_t capacity) {
  std::vector<T> out;
  if (!detail::t_closed) {
    std::vector<T>& kept = detail::kept_vector<T>();
    if (kept.capacity() >= capacity) out.swap(kept);
  }
  out.reserve(capacity);
  return out;
}

// Keeps `v`'s storage for the next take_vector when it is larger than what
// is kept already. The elements stay as they are: a caller that wants them
// gone clears `v` first. `v` is left with the storage kept before, if any.
template <class T>
void keep_vector(std::vector<T>& v) noexcept {
  if (detail::t_closed) return;
  std::vector<T>& kept = detail::kept_vector<T>();
  if (v.capacity() > kept.capacity()) kept.swap(v);
}

// Clears `v`, then keep_vector(v): for storage handed on empty.
template <class T>
void keep_cleared(std::vector<T>& v) noexcept {
  v.clear();
  keep_vector(v);
}

// A block of at least `size` bytes aligned to `align` (a power of two): a
// block of the same rounded size and alignment that give() kept on this OS
// thread, else a new one from the heap.
void* take(std::size_t size, std::size_t align);
// Gives back a block from take() with the same `size` and `align`: kept for
// the next take() on this OS thread (up to KEPT blocks), else freed.
void give(void* block, std::size_t size, std::size_t align) noexcept;

}  // namespace vorl::rt::recycle
