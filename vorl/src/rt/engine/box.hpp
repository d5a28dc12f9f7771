// An owned value of any type. Unlike std::unique_ptr<void, D>, destroying a
// Box may throw: the values it holds belong to the code under test, and their
// destructors may run model operations, which abort by throwing.
//
// Values up to INLINE bytes that move without throwing live inside the Box
// itself (thread bodies, thread-local values), so creating one allocates
// nothing; larger ones go to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vorl::rt {

class Box {
 public:
  static constexpr std::size_t INLINE = 192;

  // Provided, not defaulted: an empty box leaves its buffer as it is, even
  // where it is value-initialized (arrays of boxes, a thread's locals).
  Box() noexcept {}
  template <class T>
  static Box make(T value) {
    Box b;
    if constexpr (fits<T>) {
      b.ptr_ = ::new (static_cast<void*>(b.buf_)) T(std::move(value));
      b.ops_ = &INLINE_OPS<T>;
    } else {
      b.ptr_ = new T(std::move(value));
      b.ops_ = &HEAP_OPS<T>;
    }
    return b;
  }
  Box(Box&& o) noexcept { take(o); }
  Box& operator=(Box&& o) noexcept(false) {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() noexcept(false) { reset(); }

  void reset() noexcept(false) {
    if (void* p = std::exchange(ptr_, nullptr)) ops_->destroy(p);
  }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  template <class T>
  T* get() const noexcept {
    return static_cast<T*>(ptr_);
  }

 private:
  struct Ops {
    void (*destroy)(void* p);
    // Null for heap values, which move by pointer.
    void (*relocate)(void* from, void* to) noexcept;
  };
  template <class T>
  static constexpr bool fits = sizeof(T) <= INLINE && alignof(T) <= alignof(std::max_align_t) &&
                               std::is_nothrow_move_constructible_v<T>;
  template <class T>
  static constexpr Ops INLINE_OPS{
      [](void* p) { static_cast<T*>(p)->~T(); },
      [](void* from, void* to) noexcept {
        T* src = static_cast<T*>(from);
        ::new (to) T(std::move(*src));
        src->~T();
      },
  };
  template <class T>
  static constexpr Ops HEAP_OPS{[](void* p) { delete static_cast<T*>(p); }, nullptr};

  void take(Box& o) noexcept {
    if (o.ptr_ == nullptr) return;
    ops_ = o.ops_;
    if (ops_->relocate != nullptr) {
      ops_->relocate(o.ptr_, buf_);
      ptr_ = buf_;
    } else {
      ptr_ = o.ptr_;
    }
    o.ptr_ = nullptr;
  }

  void* ptr_ = nullptr;
  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char buf_[INLINE];
};

}  // namespace vorl::rt
