// The model counting semaphore. Its count is a number of permits: release
// adds permits, an acquisition takes one, blocking while there is none.
// Every operation is a branch point, dependent on every other operation on
// the same semaphore, so both orders of a release and an acquisition (or a
// try) are explored wherever they can race. A thread that takes the last
// permit blocks every other thread waiting to acquire; a release makes them
// runnable again. The semaphore's clock works like a release sequence: every
// release joins it, every acquisition reads it, so a release happens before
// any acquisition that takes a permit after it.
//
// The timed acquisition models no time: where no permit is free it may time
// out at once or wait, both explored, and a wait no thread can end times out
// (see object::fire_timeout).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt::semaphore {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::semaphore::State";
  std::ptrdiff_t count = 0;
  std::ptrdiff_t max = 0;
  // The type's name in messages (a static string).
  const char* kind = "semaphore";
  std::optional<Access> last_access;
  Synchronize synchronize;
  // By thread index: the thread's pending operation is an acquisition that
  // waits for a permit; with a timeout; woken by its timeout.
  std::array<bool, THREAD_CAPACITY> acquiring{};
  std::array<bool, THREAD_CAPACITY> timed{};
  std::array<bool, THREAD_CAPACITY> timed_out{};
};

struct Semaphore {
  ObjectRef<State> state;

  // Registers a semaphore holding `count` permits, at most `max`; not a
  // branch point. Fails the check, naming `caller`, unless
  // 0 <= count <= max. `kind` names the type in messages and traces.
  static Semaphore new_(std::ptrdiff_t count, std::ptrdiff_t max, const char* kind, Location location,
                        SourceLocation caller = SourceLocation::current());
  // Branch point; returns holding one more permit than before.
  void acquire(Location location) const;
  // Branch point; takes a permit if one is free. Never blocks.
  bool try_acquire(Location location) const;
  // Branch point; takes a permit if one is free, else times out at once or
  // waits for one (an explored choice).
  bool try_acquire_timed(Location location) const;
  // Branch point; adds `n` permits and wakes the waiters. Fails the check,
  // naming `caller`, when n < 0 or the count would pass the maximum.
  void release(std::ptrdiff_t n, Location location, SourceLocation caller = SourceLocation::current()) const;
};

}  // namespace vorl::rt::semaphore
