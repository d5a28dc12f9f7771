// The model lock. Acquiring is a branch point; whoever runs first past it
// takes the lock and blocks every other thread waiting on it. Releasing is
// not a branch point: it makes the waiters runnable and publishes the
// holder's clock, which the next acquisition joins, so the sections guarded
// by one lock are totally ordered by happens-before in every schedule.
// try_acquire_lock takes a free lock or reports it held, never blocking; a
// release is recorded so that a try that ran after it is also tried while the
// lock was still held.
#pragma once

#include <array>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"
#include "rt/engine/vv.hpp"

namespace vorl::rt::mutex {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::mutex::State";
  bool seq_cst = false;
  std::optional<thread::Id> lock;
  std::optional<Access> last_access;
  Synchronize synchronize;
  // The latest release: the decision that let the releasing thread run and
  // its dpor clock then. Only try_acquire_lock depends on it.
  std::optional<Access> last_release;
  // The tries that found the lock taken since its last release: the next
  // release by another thread could have come before each of them.
  PerThread failed_tries;
  // By thread index: the thread's pending operation on this lock is a try.
  std::array<bool, THREAD_CAPACITY> trying{};
};

struct Mutex {
  ObjectRef<State> state;

  // Registers a free lock in the current execution; not a branch point.
  // `caller` is where the lock is created (shown in traces).
  static Mutex new_(bool seq_cst, SourceLocation caller = SourceLocation::current());
  // Branch point; returns holding the lock.
  void acquire_lock(Location location) const;
  bool post_acquire(Location location = Location::disabled()) const;
  // Branch point; takes the lock if it is free. Never blocks.
  bool try_acquire_lock(Location location) const;
  // Frees the lock; the waiters become runnable. Not a branch point.
  void release_lock() const;
  bool is_locked() const;
};

}  // namespace vorl::rt::mutex
