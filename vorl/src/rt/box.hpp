// An owned value of any type. Unlike std::unique_ptr<void, D>, destroying a
// Box may throw: the values it holds belong to the code under test, and their
// destructors may run model operations, which abort by throwing.
#pragma once

#include <utility>

namespace vorl::rt {

class Box {
 public:
  Box() = default;
  template <class T>
  static Box make(T value) {
    Box b;
    b.ptr_ = new T(std::move(value));
    b.destroy_ = [](void* p) { delete static_cast<T*>(p); };
    return b;
  }
  Box(Box&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), destroy_(o.destroy_) {}
  Box& operator=(Box&& o) noexcept(false) {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, nullptr);
      destroy_ = o.destroy_;
    }
    return *this;
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() noexcept(false) { reset(); }

  void reset() noexcept(false) {
    if (void* p = std::exchange(ptr_, nullptr)) destroy_(p);
  }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  template <class T>
  T* get() const noexcept {
    return static_cast<T*>(ptr_);
  }

 private:
  void* ptr_ = nullptr;
  void (*destroy_)(void*) = nullptr;
};

}  // namespace vorl::rt
