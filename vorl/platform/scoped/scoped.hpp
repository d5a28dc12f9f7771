// A scoped thread-local slot.
//
// A Slot<T> holds, per OS thread, a pointer to a T installed for the duration
// of one call (Slot::set). The previous content comes back when the call
// returns or throws. Any code running on the same OS thread during that call
// reads the value, including code on coroutine stacks that the call resumes:
// the slot lives in thread-local storage, not on a stack.
#pragma once

#include <cassert>
#include <utility>

namespace vorl::scoped {

template <class T, class Tag = T>
class Slot {
 public:
  // Installs `value` while `f` runs; returns what `f` returns.
  template <class F>
  static decltype(auto) set(T& value, F&& f) {
    Restore restore{ptr_};
    ptr_ = &value;
    return std::forward<F>(f)();
  }

  // True while some caller on this OS thread is inside set().
  static bool is_set() noexcept { return ptr_ != nullptr; }

  // The installed value. Requires is_set().
  static T& get() noexcept {
    assert(ptr_ != nullptr);
    return *ptr_;
  }

 private:
  struct Restore {
    T* saved;
    explicit Restore(T* current) : saved(current) {}
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { ptr_ = saved; }
  };

  static inline thread_local T* ptr_ = nullptr;
};

}  // namespace vorl::scoped
