// The standard library's reader-writer locks over the model reader-writer
// lock, with the standard's members: std::unique_lock, std::shared_lock,
// std::lock_guard, std::scoped_lock and std::lock work with them unchanged.
//
// Readers share the lock, a writer holds it alone. lock(), lock_shared() and
// the tries are branch points; the unlocks are not. Everything a writer did
// before unlocking happens before everything any later holder does;
// everything a reader did before unlocking happens before everything a later
// writer does. The tries, per mode, are those of vorl/std/mutex.hpp: both
// outcomes explored the first time the thread finds the lock unavailable,
// then a wait that fails only when no other thread can run, until one of its
// tries in that mode succeeds. The timed forms of shared_timed_mutex give up
// at once or wait for the lock, both explored; a wait no thread can end gives
// up. An unlock in a mode the caller does not hold fails the check at its
// next branch point.
#pragma once

#include <chrono>
#include <exception>
#include <shared_mutex>

#include "rt/engine/entry.hpp"
#include "rt/sync/rwlock.hpp"

namespace vorl::std_ {

using std::shared_lock;

namespace detail {

// Releases where no failure can be thrown (see release_lock in
// vorl/std/mutex.hpp).
inline void release_shared(const rt::rwlock::RwLock& lock, bool writer, rt::rwlock::Face face) noexcept {
  try {
    writer ? lock.release_write(face) : lock.release_read(face);
  } catch (...) {
    if (std::uncaught_exceptions() == 0) rt::defer_failure(std::current_exception());
  }
}

template <rt::rwlock::Face F>
class basic_shared_mutex {
 public:
  explicit basic_shared_mutex(srcloc::SourceLocation loc)
      : object_(rt::rwlock::RwLock::new_(rt::caller_location(loc))) {}
  basic_shared_mutex(const basic_shared_mutex&) = delete;
  basic_shared_mutex& operator=(const basic_shared_mutex&) = delete;

  void lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
  }
  bool try_lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.bounded_try_acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
  }
  void unlock() noexcept { release_shared(object_, true, F); }
  void lock_shared(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
  }
  bool try_lock_shared(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.bounded_try_acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
  }
  void unlock_shared() noexcept { release_shared(object_, false, F); }

 protected:
  rt::rwlock::RwLock object_;
};

}  // namespace detail

class shared_mutex : public detail::basic_shared_mutex<rt::rwlock::Face::StdSharedMutex> {
 public:
  shared_mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) : basic_shared_mutex(loc) {}
};

class shared_timed_mutex : public detail::basic_shared_mutex<rt::rwlock::Face::StdSharedTimedMutex> {
 public:
  shared_timed_mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) : basic_shared_mutex(loc) {}

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>&,
                    srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.timed_acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>&,
                      srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.timed_acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
  }
  template <class Rep, class Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>&,
                           srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.timed_acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
  }
  template <class Clock, class Duration>
  bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>&,
                             srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.timed_acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
  }
};

}  // namespace vorl::std_
