// The model condition variable, in the shape of std::condition_variable over
// the model lock's guard.
//
// wait(guard) releases the lock and blocks in one step, then re-acquires the
// lock before it returns; notify_one() wakes one blocked waiter (each choice
// explored), notify_all() every one; a notification with no waiter is lost.
// A wait may also return without a notification (a spurious wake-up, or for
// the timed forms a timeout), explored as an alternative at most once between
// two notifications the thread receives, so that predicate loops stay finite.
// A timed wait that no thread can end times out; an untimed one is reported
// as a deadlock. Happens-before comes from the lock: everything a notifier
// did before releasing the lock happens before everything the waiter does
// after its wait returns. wait, notify_one and notify_all are branch points.
#pragma once

#include <chrono>
#include <condition_variable>
#include <type_traits>
#include <utility>

#include "rt/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"

namespace vorl::sync {

class Condvar {
 public:
  Condvar(srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::condvar::Condvar::new_(rt::caller_location(loc))) {}
  Condvar(const Condvar&) = delete;
  Condvar& operator=(const Condvar&) = delete;

  template <class T>
  void wait(MutexGuard<T>& guard, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    wait_impl(guard, false, "wait", loc, rt::caller_location(loc));
  }
  // Waits until pred() (or pred(value)) holds; returns with the lock held.
  template <class T, class P>
  void wait(MutexGuard<T>& guard, P pred, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    const rt::Location at = rt::caller_location(loc);
    check(guard, "wait", loc);
    while (!test(guard, pred)) wait_impl(guard, false, "wait", loc, at);
  }

  // The duration is not modelled: the wait ends by a notification or by its
  // timeout, either one explored.
  template <class T, class Rep, class Period>
  std::cv_status wait_for(MutexGuard<T>& guard, const std::chrono::duration<Rep, Period>&,
                          srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return wait_impl(guard, true, "wait_for", loc, rt::caller_location(loc));
  }
  // pred()'s value when the wait ends, by the predicate or by the timeout.
  template <class T, class Rep, class Period, class P>
  bool wait_for(MutexGuard<T>& guard, const std::chrono::duration<Rep, Period>&, P pred,
                srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return wait_timed_until(guard, pred, "wait_for", loc);
  }
  template <class T, class Clock, class Duration>
  std::cv_status wait_until(MutexGuard<T>& guard, const std::chrono::time_point<Clock, Duration>&,
                            srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return wait_impl(guard, true, "wait_until", loc, rt::caller_location(loc));
  }
  template <class T, class Clock, class Duration, class P>
  bool wait_until(MutexGuard<T>& guard, const std::chrono::time_point<Clock, Duration>&, P pred,
                  srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return wait_timed_until(guard, pred, "wait_until", loc);
  }

  void notify_one(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.notify_one(rt::caller_location(loc));
  }
  void notify_all(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.notify_all(rt::caller_location(loc));
  }

 private:
  // A moved-from guard cannot be waited with.
  template <class T>
  static void check(const MutexGuard<T>& guard, const char* op, srcloc::SourceLocation loc) {
    if (guard.lock_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::MutexGuard, op, loc);
  }

  template <class T, class P>
  static bool test(MutexGuard<T>& guard, P& pred) {
    if constexpr (std::is_invocable_v<P&, T&>) {
      return static_cast<bool>(pred(*guard));
    } else {
      return static_cast<bool>(pred());
    }
  }

  template <class T, class P>
  bool wait_timed_until(MutexGuard<T>& guard, P& pred, const char* op, srcloc::SourceLocation loc) const {
    check(guard, op, loc);
    const rt::Location at = rt::caller_location(loc);
    while (!test(guard, pred))
      if (wait_impl(guard, true, op, loc, at) == std::cv_status::timeout) return test(guard, pred);
    return true;
  }

  template <class T>
  std::cv_status wait_impl(MutexGuard<T>& guard, bool timed, const char* op, srcloc::SourceLocation loc,
                           rt::Location at) const {
    check(guard, op, loc);
    // The guard lets go of its hold while others may take the model lock.
    guard.data_->unlock();
    const rt::condvar::Wake wake = object_.wait(guard.model_lock(), at, timed, op, loc);
    guard.data_->lock();
    return wake == rt::condvar::Wake::TimedOut ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  rt::condvar::Condvar object_;
};

}  // namespace vorl::sync
