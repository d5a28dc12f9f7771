// The model counting semaphore for code under test.
//
// A semaphore holds a number of permits, at most max(). release(n) adds n
// permits; acquire() takes one, blocking while there is none; try_acquire()
// takes one only if one is free and never blocks; try_acquire_timed() is a
// wait with a timeout. Every operation is a branch point, and both orders of
// a release and an acquisition or a try are explored wherever they can race,
// so a try sees both outcomes where a release could come first. Everything a
// thread did before a release happens before everything a thread does after
// an acquisition that comes after it. Time is not modelled: where no permit
// is free, a timed acquisition may time out at once or wait (both
// explored), and one that no release can end times out. An acquisition no
// release can end is reported as a deadlock; releasing past max() or a
// negative number of permits fails the check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/engine/entry.hpp"
#include "rt/sync/semaphore.hpp"

namespace vorl::sync {

class Semaphore {
 public:
  static constexpr std::ptrdiff_t MAX = PTRDIFF_MAX;

  explicit Semaphore(std::ptrdiff_t permits, std::ptrdiff_t max = MAX,
                     srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : max_(max),
        object_(rt::semaphore::Semaphore::new_(permits, max, "vorl::sync::Semaphore", rt::caller_location(loc), loc)) {}
  // The std face names its own type in messages and traces.
  Semaphore(std::ptrdiff_t permits, std::ptrdiff_t max, const char* kind, srcloc::SourceLocation loc)
      : max_(max), object_(rt::semaphore::Semaphore::new_(permits, max, kind, rt::caller_location(loc), loc)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.acquire(rt::caller_location(loc));
  }
  bool try_acquire(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return object_.try_acquire(rt::caller_location(loc));
  }
  bool try_acquire_timed(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return object_.try_acquire_timed(rt::caller_location(loc));
  }
  void release(std::ptrdiff_t n = 1, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.release(n, rt::caller_location(loc), loc);
  }
  std::ptrdiff_t max() const noexcept { return max_; }

 private:
  std::ptrdiff_t max_;
  rt::semaphore::Semaphore object_;
};

}  // namespace vorl::sync
