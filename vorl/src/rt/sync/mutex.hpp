// The model lock. Acquiring is a branch point; whoever runs first past it
// takes the lock and blocks every other thread waiting on it. Releasing is
// not a branch point: it makes the waiters runnable and publishes the
// holder's clock, which the next acquisition joins, so the sections guarded
// by one lock are totally ordered by happens-before in every schedule.
// try_acquire_lock takes a free lock or reports it held, never blocking; a
// release is recorded so that a try that ran after it is also tried while the
// lock was still held.
//
// Two opt-in forms serve the standard library's shapes, and share one bound.
// A bounded try (bounded_try_acquire_lock) behaves as a try; a timed
// acquisition (timed_acquire_lock) that finds the lock held by another thread
// either gives up at once or waits for it, both explored. Once one of them by
// a thread failed, until one by that thread takes the lock, the thread's
// later ones wait for the lock and give up only when no other thread can run
// (as a wait that no thread can end does). Back-off loops built from tries
// (lock one, try the others, release and retry) so stay finite: the
// executions kept are real ones where the retrying thread ran later.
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
  // By thread index: blocked in a wait that gives up when no thread can run;
  // gave up so; a bounded try failed since the thread's last successful one.
  std::array<bool, THREAD_CAPACITY> timed{};
  std::array<bool, THREAD_CAPACITY> timed_out{};
  std::array<bool, THREAD_CAPACITY> retrying{};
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
  // Branch points. Take the lock if it is free; when another thread holds
  // it, give up at once or wait for it (both explored), a wait no thread can
  // end giving up. False when given up. After a failed bounded or timed try,
  // a wait.
  bool timed_acquire_lock(Location location) const;
  // Branch points. A try, or after a failed bounded or timed try by this
  // thread (until one of them takes the lock), a wait that gives up only
  // when no thread can run.
  bool bounded_try_acquire_lock(Location location) const;
  // Frees the lock; the waiters become runnable. Not a branch point. Fails
  // the check when the active thread does not hold it, naming `face`, the
  // public type whose unlock this is.
  void release_lock(std::string_view face = "vorl::sync::Mutex") const;
  bool is_locked() const;
  // Whether the active thread holds the lock. Not a branch point.
  bool is_held_by_me() const;

 private:
  // Waits for the lock and takes it; with `timed`, gives up (false) when no
  // thread can run while it waits.
  bool wait_acquire(Location location, bool timed) const;
  // The bounded try, or with `timed` the timed acquisition.
  bool bounded(Location location, bool timed) const;
};

}  // namespace vorl::rt::mutex
