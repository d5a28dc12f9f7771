// The model latch: a count that only goes down. count_down is a branch
// point; a wait blocks while the count is above zero, and the count_down
// that reaches zero makes every waiter runnable. Every count_down joins the
// latch's clock and a wait or try_wait that sees zero reads it, so every
// count_down happens before the return of such a wait. Counting below zero
// fails the check.
#pragma once

#include <cstddef>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt::latch {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::latch::State";
  std::ptrdiff_t count = 0;
  // The type's name in messages (a static string).
  const char* kind = "latch";
  std::optional<Access> last_access;
  Synchronize synchronize;
};

struct Latch {
  ObjectRef<State> state;

  // Registers a latch at `count`; not a branch point. Fails the check,
  // naming `caller`, when count < 0.
  static Latch new_(std::ptrdiff_t count, const char* kind, Location location,
                    SourceLocation caller = SourceLocation::current());
  // Branch point. Fails the check, naming `caller`, when n < 0 or n is
  // larger than the count.
  void count_down(std::ptrdiff_t n, Location location, SourceLocation caller = SourceLocation::current()) const;
  // Branch point; whether the count is zero. Never blocks.
  bool try_wait(Location location) const;
  // Branch point; returns once the count is zero.
  void wait(Location location) const;
};

}  // namespace vorl::rt::latch
