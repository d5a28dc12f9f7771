// Task: an owned callable taking nothing and returning nothing, called at
// most once. Its destructor may throw (see Box).
#pragma once

#include <utility>

#include "rt/engine/box.hpp"

namespace vorl::rt {

class Task {
 public:
  Task() = default;
  template <class F>
  static Task make(F f) {
    Task t;
    t.box_ = Box::make(std::move(f));
    t.call_ = [](Box& b) { (*b.get<F>())(); };
    return t;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(box_); }
  void operator()() { call_(box_); }
  void reset() { box_.reset(); }

 private:
  Box box_;
  void (*call_)(Box&) = nullptr;
};

}  // namespace vorl::rt
