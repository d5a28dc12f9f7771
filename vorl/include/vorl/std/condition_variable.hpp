// The standard library's condition variables over the model condition
// variable (see vorl/sync/condvar.hpp for its semantics).
//
// wait() releases the lock and blocks in one step, then re-acquires the lock
// before it returns; notify_one() wakes one blocked waiter (each choice
// explored), notify_all() every one; a notification with no waiter is lost.
// A wait may also return without a notification (a spurious wake-up, or for
// the timed forms a timeout), explored at most once between two notifications
// the thread receives. Time is not modelled: a timed wait ends by a
// notification or by its timeout, either one explored, and one that no thread
// can end times out. Happens-before comes from the lock.
//
// condition_variable_any waits with any lock through a model lock of its own,
// as a real implementation does: the wait takes it before letting go of the
// caller's lock, and a notification takes it too, so that no notification
// falls between the two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "rt/sync/condvar.hpp"
#include "vorl/std/mutex.hpp"

namespace vorl::std_ {

using std::cv_status;

class condition_variable {
 public:
  condition_variable(srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::condvar::Condvar::new_(rt::caller_location(loc))) {}
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;

  void notify_one(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.notify_one(rt::caller_location(loc));
  }
  void notify_all(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.notify_all(rt::caller_location(loc));
  }

  void wait(std::unique_lock<mutex>& lock, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    wait_impl(lock, false, "wait", loc, rt::caller_location(loc));
  }
  template <class Predicate>
  void wait(std::unique_lock<mutex>& lock, Predicate pred,
            srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    const rt::Location at = rt::caller_location(loc);
    while (!pred()) wait_impl(lock, false, "wait", loc, at);
  }
  template <class Rep, class Period>
  cv_status wait_for(std::unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>&,
                     srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_impl(lock, true, "wait_for", loc, rt::caller_location(loc));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>&, Predicate pred,
                srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_timed(lock, pred, "wait_for", loc);
  }
  template <class Clock, class Duration>
  cv_status wait_until(std::unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>&,
                       srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_impl(lock, true, "wait_until", loc, rt::caller_location(loc));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>&, Predicate pred,
                  srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_timed(lock, pred, "wait_until", loc);
  }

 private:
  // pred()'s value when the wait ends, by the predicate or by the timeout.
  template <class Predicate>
  bool wait_timed(std::unique_lock<mutex>& lock, Predicate& pred, const char* op, srcloc::SourceLocation loc) {
    const rt::Location at = rt::caller_location(loc);
    while (!pred())
      if (wait_impl(lock, true, op, loc, at) == cv_status::timeout) return pred();
    return true;
  }

  // A unique_lock with no mutex waits like one that does not own its mutex:
  // the model condition variable reports the caller's lock as not held.
  cv_status wait_impl(std::unique_lock<mutex>& lock, bool timed, const char* op, srcloc::SourceLocation loc,
                      rt::Location at) {
    if (lock.mutex() == nullptr) [[unlikely]] {
      mutex unheld(loc);
      return wake(object_.wait(unheld.model_lock(), at, timed, op, loc));
    }
    return wake(object_.wait(lock.mutex()->model_lock(), at, timed, op, loc));
  }
  static cv_status wake(rt::condvar::Wake w) {
    return w == rt::condvar::Wake::TimedOut ? cv_status::timeout : cv_status::no_timeout;
  }

  rt::condvar::Condvar object_;
};

class condition_variable_any {
 public:
  condition_variable_any(srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::condvar::Condvar::new_(rt::caller_location(loc))), internal_(rt::mutex::Mutex::new_(true, loc)) {}
  condition_variable_any(const condition_variable_any&) = delete;
  condition_variable_any& operator=(const condition_variable_any&) = delete;

  void notify_one(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    const rt::Location at = rt::caller_location(loc);
    internal_.acquire_lock(at);
    object_.notify_one(at);
    internal_.release_lock("vorl::std_::condition_variable_any");
  }
  void notify_all(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    const rt::Location at = rt::caller_location(loc);
    internal_.acquire_lock(at);
    object_.notify_all(at);
    internal_.release_lock("vorl::std_::condition_variable_any");
  }

  template <class Lock>
  void wait(Lock& lock, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    wait_impl(lock, false, "wait", loc, rt::caller_location(loc));
  }
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate pred, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    const rt::Location at = rt::caller_location(loc);
    while (!pred()) wait_impl(lock, false, "wait", loc, at);
  }
  template <class Lock, class Rep, class Period>
  cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>&,
                     srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_impl(lock, true, "wait_for", loc, rt::caller_location(loc));
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>&, Predicate pred,
                srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_timed(lock, pred, "wait_for", loc);
  }
  template <class Lock, class Clock, class Duration>
  cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>&,
                       srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_impl(lock, true, "wait_until", loc, rt::caller_location(loc));
  }
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>&, Predicate pred,
                  srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return wait_timed(lock, pred, "wait_until", loc);
  }

 private:
  template <class Lock, class Predicate>
  bool wait_timed(Lock& lock, Predicate& pred, const char* op, srcloc::SourceLocation loc) {
    const rt::Location at = rt::caller_location(loc);
    while (!pred())
      if (wait_impl(lock, true, op, loc, at) == cv_status::timeout) return pred();
    return true;
  }

  // The caller's lock is let go only once the wait holds the model lock of
  // its own, and taken again after the wait let go of it.
  template <class Lock>
  cv_status wait_impl(Lock& lock, bool timed, const char* op, srcloc::SourceLocation loc, rt::Location at) {
    internal_.acquire_lock(at);
    lock.unlock();
    const rt::condvar::Wake w = object_.wait(internal_, at, timed, op, loc);
    internal_.release_lock("vorl::std_::condition_variable_any");
    lock.lock();
    return w == rt::condvar::Wake::TimedOut ? cv_status::timeout : cv_status::no_timeout;
  }

  rt::condvar::Condvar object_;
  rt::mutex::Mutex internal_;
};

}  // namespace vorl::std_
