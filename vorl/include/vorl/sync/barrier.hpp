// The model latch and barrier for code under test.
//
// Latch: a count that only goes down. count_down(n) is a branch point;
// wait() blocks until the count is zero, try_wait() never blocks. Every
// count_down happens before the return of a wait (or a try_wait) that sees
// zero. Counting below zero fails the check; a wait no count_down can end is
// reported as a deadlock.
//
// Barrier<F>: phases of `expected` arrivals each. arrive(n) is a branch
// point returning a token of its phase; wait(token) blocks until that phase
// is complete. The arrival that completes a phase runs the completion F on
// its own thread, once per phase: after every arrival of the phase, and
// before any wait for the phase returns (both are happens-before edges).
// arrive_and_drop() arrives and lowers the expected count of the following
// phases by one. More arrivals in a phase than it expects (an arrival while
// the completion runs included) fail the check; a wait no arrival can end is
// reported as a deadlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "rt/engine/entry.hpp"
#include "rt/sync/barrier.hpp"
#include "rt/sync/latch.hpp"

namespace vorl::sync {

class Latch {
 public:
  static constexpr std::ptrdiff_t MAX = PTRDIFF_MAX;

  explicit Latch(std::ptrdiff_t count, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : Latch(count, "vorl::sync::Latch", loc) {}
  // The std face names its own type in messages and traces.
  Latch(std::ptrdiff_t count, const char* kind, srcloc::SourceLocation loc)
      : object_(rt::latch::Latch::new_(count, kind, rt::caller_location(loc), loc)) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.count_down(n, rt::caller_location(loc), loc);
  }
  bool try_wait(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return object_.try_wait(rt::caller_location(loc));
  }
  void wait(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.wait(rt::caller_location(loc));
  }
  void arrive_and_wait(std::ptrdiff_t n = 1, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    count_down(n, loc);
    wait(loc);
  }

 private:
  rt::latch::Latch object_;
};

namespace detail {
// The completion of a barrier that has none.
struct NoCompletion {
  void operator()() noexcept {}
};
}  // namespace detail

// The phase an arrival was made in; wait() takes it back.
class BarrierToken {
 public:
  BarrierToken(BarrierToken&&) noexcept = default;
  BarrierToken& operator=(BarrierToken&&) noexcept = default;

 private:
  template <class F>
  friend class Barrier;
  explicit BarrierToken(std::uint64_t phase) noexcept : phase_(phase) {}
  std::uint64_t phase_;
};

template <class F = detail::NoCompletion>
class Barrier {
 public:
  static constexpr std::ptrdiff_t MAX = PTRDIFF_MAX;

  explicit Barrier(std::ptrdiff_t expected, F completion = F(),
                   srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : Barrier(expected, std::move(completion), "vorl::sync::Barrier", loc) {}
  // The std face names its own type in messages and traces.
  Barrier(std::ptrdiff_t expected, F completion, const char* kind, srcloc::SourceLocation loc)
      : completion_(std::move(completion)),
        object_(rt::barrier::Barrier::new_(expected, kind, rt::caller_location(loc), loc)) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  [[nodiscard]] BarrierToken arrive(std::ptrdiff_t n = 1,
                                    srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return arrive_as(n, false, loc);
  }
  void wait(BarrierToken&& token, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.wait(token.phase_, rt::caller_location(loc));
  }
  void arrive_and_wait(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    wait(arrive_as(1, false, loc), loc);
  }
  void arrive_and_drop(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    static_cast<void>(arrive_as(1, true, loc));
  }

 private:
  BarrierToken arrive_as(std::ptrdiff_t n, bool drop, srcloc::SourceLocation loc) {
    const rt::Location location = rt::caller_location(loc);
    const rt::barrier::Arrival arrival = object_.arrive(n, drop, location, loc);
    if (arrival.last) {
      // A failure inside the completion unwinds this thread and ends the
      // execution: the phase is left incomplete.
      completion_();
      object_.complete(location);
    }
    return BarrierToken(arrival.phase);
  }

  F completion_;
  rt::barrier::Barrier object_;
};

}  // namespace vorl::sync
