// The standard library's mutexes and call_once over the model lock, with the
// standard's members: std::lock_guard, std::unique_lock, std::scoped_lock,
// std::lock and std::try_lock work with them unchanged.
//
// lock() and try_lock() are branch points; unlock() is not. Everything a
// holder did before unlocking happens before everything the next holder does
// after locking. A thread waiting for a lock it holds, or any cycle of
// waiting, is reported as a deadlock. try_lock() explores both outcomes where
// another thread's hold could overlap, the first time the thread finds the
// lock held by another; after that (until one of its tries of that lock
// succeeds) the thread's tries wait for the lock and fail only when no other
// thread can run. Back-off loops (std::lock tries the locks after the first
// and starts again when one is held) so stay finite; what is not explored is
// a second failing try of one thread on one lock while another thread could
// still run.
//
// Time is not modelled: try_lock_for and try_lock_until, on a lock another
// thread holds, either give up at once or wait and take it, both explored; a
// wait that no thread can end gives up rather than deadlocking.
//
// unlock() by a thread that does not hold the lock fails the check at that
// thread's next branch point (unlock is noexcept in use: std::unique_lock's
// destructor calls it).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "rt/engine/entry.hpp"
#include "rt/sync/mutex.hpp"

namespace vorl::std_ {

using std::adopt_lock;
using std::adopt_lock_t;
using std::defer_lock;
using std::defer_lock_t;
using std::lock;
using std::lock_guard;
using std::scoped_lock;
using std::try_lock;
using std::try_to_lock;
using std::try_to_lock_t;
using std::unique_lock;

namespace detail {

// Releases a model lock where no failure can be thrown: a failure is raised
// at this thread's next branch point, and while a failure unwinds, a second
// one never replaces the first.
inline void release_lock(const rt::mutex::Mutex& m, const char* face) noexcept {
  try {
    m.release_lock(face);
  } catch (...) {
    if (std::uncaught_exceptions() == 0) rt::defer_failure(std::current_exception());
  }
}

// The members every mutex of this header shares; `Face` names the type in
// reports.
class basic_mutex {
 public:
  explicit basic_mutex(srcloc::SourceLocation loc) : object_(rt::mutex::Mutex::new_(true, loc)) {}
  basic_mutex(const basic_mutex&) = delete;
  basic_mutex& operator=(const basic_mutex&) = delete;

  // The model lock, for the condition variables.
  const rt::mutex::Mutex& model_lock() const noexcept { return object_; }

  void lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.acquire_lock(rt::caller_location(loc));
  }
  bool try_lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.bounded_try_acquire_lock(rt::caller_location(loc));
  }

 protected:
  rt::mutex::Mutex object_;
};

// Owner (the model lock's holder) and depth; only the outermost lock and
// unlock are model operations.
class basic_recursive_mutex : public basic_mutex {
 public:
  using basic_mutex::basic_mutex;

  void lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    if (relock()) return;
    object_.acquire_lock(rt::caller_location(loc));
    depth_ = 1;
  }
  bool try_lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return relock() || taken(object_.bounded_try_acquire_lock(rt::caller_location(loc)));
  }

 protected:
  // True when the caller already holds it (the depth grows).
  bool relock() {
    if (!object_.is_held_by_me()) return false;
    ++depth_;
    return true;
  }
  bool taken(bool ok) {
    if (ok) depth_ = 1;
    return ok;
  }
  void unlock_as(const char* face) noexcept {
    bool mine = false;
    try {
      mine = object_.is_held_by_me();
    } catch (...) {
      if (std::uncaught_exceptions() == 0) rt::defer_failure(std::current_exception());
      return;
    }
    // Not the holder: the release reports it.
    if (mine && --depth_ > 0) return;
    release_lock(object_, face);
  }

  std::size_t depth_ = 0;
};

}  // namespace detail

class mutex : public detail::basic_mutex {
 public:
  mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) : basic_mutex(loc) {}
  void unlock() noexcept { detail::release_lock(object_, "vorl::std_::mutex"); }
};

class timed_mutex : public detail::basic_mutex {
 public:
  timed_mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) : basic_mutex(loc) {}
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>&,
                    srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.timed_acquire_lock(rt::caller_location(loc));
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>&,
                      srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.timed_acquire_lock(rt::caller_location(loc));
  }
  void unlock() noexcept { detail::release_lock(object_, "vorl::std_::timed_mutex"); }
};

class recursive_mutex : public detail::basic_recursive_mutex {
 public:
  recursive_mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) : basic_recursive_mutex(loc) {}
  void unlock() noexcept { unlock_as("vorl::std_::recursive_mutex"); }
};

class recursive_timed_mutex : public detail::basic_recursive_mutex {
 public:
  recursive_timed_mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : basic_recursive_mutex(loc) {}
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>&,
                    srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return relock() || taken(object_.timed_acquire_lock(rt::caller_location(loc)));
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>&,
                      srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return relock() || taken(object_.timed_acquire_lock(rt::caller_location(loc)));
  }
  void unlock() noexcept { unlock_as("vorl::std_::recursive_timed_mutex"); }
};

// One effective call: the flag's model lock is held while the call runs, so
// the other callers wait until it returns and everything it did happens
// before their return. A call that throws leaves the flag unset.
class once_flag {
 public:
  once_flag(srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::mutex::Mutex::new_(true, loc)), created_(loc) {}
  once_flag(const once_flag&) = delete;
  once_flag& operator=(const once_flag&) = delete;

 private:
  template <class F, class... Args>
  friend void call_once(once_flag& flag, F&& f, Args&&... args);

  rt::mutex::Mutex object_;
  srcloc::SourceLocation created_;
  bool done_ = false;
};

// The standard signature leaves no room for a trailing source location (the
// arguments are variadic): a wait on the flag is reported at the line that
// created the flag.
template <class F, class... Args>
void call_once(once_flag& flag, F&& f, Args&&... args) {
  flag.object_.acquire_lock(rt::caller_location(flag.created_));
  if (flag.done_) {
    detail::release_lock(flag.object_, "vorl::std_::once_flag");
    return;
  }
  try {
    std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (...) {
    detail::release_lock(flag.object_, "vorl::std_::once_flag");
    throw;
  }
  flag.done_ = true;
  detail::release_lock(flag.object_, "vorl::std_::once_flag");
}

}  // namespace vorl::std_
