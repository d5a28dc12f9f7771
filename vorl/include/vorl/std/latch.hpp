// latch, shaped like the standard's, over the model latch
// (vorl/sync/barrier.hpp). The constructor is not constexpr (it registers a
// model object) and try_wait is not noexcept (a model operation fails the
// check by unwinding the thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl/sync/barrier.hpp"

namespace vorl::std_ {

class latch {
 public:
  static constexpr std::ptrdiff_t max() noexcept { return PTRDIFF_MAX; }

  explicit latch(std::ptrdiff_t expected, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : latch_(expected, "std::latch", loc) {}
  latch(const latch&) = delete;
  latch& operator=(const latch&) = delete;

  void count_down(std::ptrdiff_t update = 1, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    latch_.count_down(update, loc);
  }
  bool try_wait(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return latch_.try_wait(loc);
  }
  void wait(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const { latch_.wait(loc); }
  void arrive_and_wait(std::ptrdiff_t update = 1, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    latch_.arrive_and_wait(update, loc);
  }

 private:
  sync::Latch latch_;
};

}  // namespace vorl::std_
