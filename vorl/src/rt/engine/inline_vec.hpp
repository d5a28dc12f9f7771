// InlineVec<T, N>: a sequence whose first N elements live inside the object,
// so that the usual handful of entries (a thread's locals) costs no heap
// allocation; further elements go to a vector.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vorl::rt {

template <class T, std::size_t N>
class InlineVec {
 public:
  T& push_back(T&& value) {
    if (n_ < N) return head_[n_++] = std::move(value);
    ++n_;
    return tail_.emplace_back(std::move(value));
  }
  // Appends a default element for the caller to fill in place. (Elements
  // are never removed, so a slot past the end is still as constructed.)
  T& push_default() {
    if (n_ < N) return head_[n_++];
    ++n_;
    return tail_.emplace_back();
  }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T& operator[](std::size_t i) noexcept { return i < N ? head_[i] : tail_[i - N]; }
  const T& operator[](std::size_t i) const noexcept { return i < N ? head_[i] : tail_[i - N]; }

 private:
  std::array<T, N> head_{};
  std::size_t n_ = 0;
  std::vector<T> tail_;
};

}  // namespace vorl::rt
