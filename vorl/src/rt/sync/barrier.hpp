// The model barrier: phases of an expected number of arrivals. An arrival
// is a branch point; the arrival that completes a phase returns `last`, and
// its thread then runs the phase's completion and calls complete(), which
// starts the next phase and makes every thread waiting for the phase
// runnable. A wait for a phase blocks until it is complete.
//
// Happens-before: every arrival of a phase joins the arrivals' clock, which
// the last arriving thread reads before its completion runs; complete()
// joins that thread's clock into the clock of completed phases, which a
// wait reads before it returns. So every arrival of a phase happens before
// the completion, and the completion before the return of every wait for
// that phase; nothing a thread does after its arrival in the next phase
// reaches a waiter of this one through the barrier.
//
// arrive_and_drop (drop) also lowers the expected count of the following
// phases by one. An arrival with no arrivals left in the phase (more
// arrivals than expected, or one while the completion runs) fails the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt::barrier {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::barrier::State";
  // Arrivals each phase expects, and those the current phase still waits for.
  std::ptrdiff_t expected = 0;
  std::ptrdiff_t remaining = 0;
  // Drops in the current phase: the next phase expects that many fewer.
  std::ptrdiff_t dropped = 0;
  std::uint64_t phase = 0;
  // The current phase's arrivals are complete and its completion runs.
  bool completing = false;
  // The type's name in messages (a static string).
  const char* kind = "barrier";
  std::optional<Access> last_access;
  Synchronize arrivals;
  Synchronize completed;
};

// What an arrival returns: the phase it arrived in, and whether it was the
// phase's last (its thread then runs the completion and calls complete()).
struct Arrival {
  std::uint64_t phase = 0;
  bool last = false;
};

struct Barrier {
  ObjectRef<State> state;

  // Registers a barrier expecting `expected` arrivals per phase; not a
  // branch point. Fails the check, naming `caller`, when expected < 0.
  static Barrier new_(std::ptrdiff_t expected, const char* kind, Location location,
                      SourceLocation caller = SourceLocation::current());
  // Branch point. Fails the check, naming `caller`, when n <= 0, when the
  // phase has fewer than n arrivals left, or with `drop` and n != 1.
  Arrival arrive(std::ptrdiff_t n, bool drop, Location location,
                 SourceLocation caller = SourceLocation::current()) const;
  // Ends the current phase after its completion; not a branch point. Only
  // from the thread whose arrival was the phase's last.
  void complete(Location location) const;
  // Branch point; returns once `phase` is complete.
  void wait(std::uint64_t phase, Location location) const;
};

}  // namespace vorl::rt::barrier
