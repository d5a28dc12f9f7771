// counting_semaphore and binary_semaphore, shaped like the standard's, over
// the model semaphore (vorl/sync/semaphore.hpp). Time is not modelled: the
// timed tries ignore their duration or deadline; where no permit is free
// they may time out at once or wait (both explored), and a wait no release
// can end times out. try_acquire is not noexcept here: a model operation
// fails the check by unwinding the thread. max() is LeastMaxValue, and the
// count may not pass it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl/sync/semaphore.hpp"

namespace vorl::std_ {

template <std::ptrdiff_t LeastMaxValue = PTRDIFF_MAX>
class counting_semaphore {
  static_assert(LeastMaxValue >= 0, "counting_semaphore: LeastMaxValue must not be negative");

 public:
  static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

  explicit counting_semaphore(std::ptrdiff_t desired, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : sem_(desired, LeastMaxValue, LeastMaxValue == 1 ? "std::binary_semaphore" : "std::counting_semaphore", loc) {}
  counting_semaphore(const counting_semaphore&) = delete;
  counting_semaphore& operator=(const counting_semaphore&) = delete;

  void release(std::ptrdiff_t update = 1, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    sem_.release(update, loc);
  }
  void acquire(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { sem_.acquire(loc); }
  bool try_acquire(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { return sem_.try_acquire(loc); }
  // The duration and the deadline are accepted as any type (a
  // std::chrono::duration or time_point in practice) so that this header
  // need not pull in <chrono>; their value plays no part.
  template <class Duration>
  bool try_acquire_for(const Duration& /*rel_time*/, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return sem_.try_acquire_timed(loc);
  }
  template <class TimePoint>
  bool try_acquire_until(const TimePoint& /*abs_time*/,
                         srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return sem_.try_acquire_timed(loc);
  }

 private:
  sync::Semaphore sem_;
};

using binary_semaphore = counting_semaphore<1>;

}  // namespace vorl::std_
