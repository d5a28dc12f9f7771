// Model threads in the shape of std::thread, std::jthread and
// std::this_thread.
//
// Constructing a thread from a callable registers a new model thread (not a
// branch point) that runs a decay-copy of the callable with decay-copies of
// the arguments, made by the constructing thread, as std::thread does. join()
// waits for the thread's end: everything the thread did happens before
// everything the joiner does after join() returns. A detached thread still
// runs to its end within the execution (one that blocks for ever is reported
// as a deadlock) and its steps are explored like any other thread's. At most
// five model threads, the body's included, exist in one execution.
//
// Where the standard calls std::terminate (a joinable thread destroyed or
// assigned to) or throws std::system_error (joining or detaching a thread that
// is not joinable, a thread joining itself), the check fails with a message
// that says so.
//
// Caller positions: a constructor with arguments for the callable has no room
// for a trailing position (the parameter pack takes the last place), so such
// a thread's spawn records none; the constructor with the callable alone
// records the caller's position. A callable taking a single
// srcloc::SourceLocation argument therefore cannot be given one through the
// constructor: the second argument is read as the caller's position.
//
// this_thread::yield(), sleep_for() and sleep_until() are turns of a spin
// loop (vorl::thread::yield_now): time is not modelled, and a loop that
// waits for another thread with any of them stays finite.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <exception>
#include <iosfwd>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorl/std/stop_token.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {

class thread;
class jthread;

namespace detail {

// Makes the ids of running threads.
struct IdOf;

// Runs a decay-copied callable with its decay-copied arguments as rvalues and
// drops its value.
template <class F, class... As>
struct Invoke {
  F f;
  std::tuple<As...> args;
  void operator()() { (void)std::apply(std::move(f), std::move(args)); }
};

// The failures of misused threads; `type` is "std::thread" or "std::jthread".
[[noreturn, gnu::cold, gnu::noinline]] void not_joinable(const char* type, const char* op,
                                                         srcloc::SourceLocation loc);
[[noreturn, gnu::cold, gnu::noinline]] void joins_itself(const char* type, srcloc::SourceLocation loc);
// Deferred to the next branch point (called from a destructor or a noexcept
// assignment): `started` is the thread's construction, if it recorded it.
void dropped_joinable(const char* type, const char* how, const srcloc::SourceLocation* started) noexcept;

}  // namespace detail

class thread {
  using Loc = srcloc::SourceLocation;

 public:
  // A thread's identity within its execution. The default id names no thread;
  // the others print as the thread's number, as in the trace ("thread #1").
  class id {
   public:
    id() noexcept = default;
    friend bool operator==(id, id) noexcept = default;
    friend std::strong_ordering operator<=>(id, id) noexcept = default;

    template <class C, class T>
    friend std::basic_ostream<C, T>& operator<<(std::basic_ostream<C, T>& out, id i) {
      if (i.value_ == 0) return out << "thread::id of a non-executing thread";
      return out << (i.value_ - 1);
    }

   private:
    friend class thread;
    friend struct std::hash<id>;
    friend struct detail::IdOf;
    explicit id(std::size_t index) noexcept : value_(index + 1) {}
    // The thread's index plus one; 0 names no thread.
    std::size_t value_ = 0;
  };

  thread() noexcept = default;

  // Runs f() in a new model thread; the spawn records the caller's position.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, thread> && std::is_invocable_v<std::decay_t<F>>)
  explicit thread(F&& f, Loc loc = Loc::current())
      : handle_(start(detail::Invoke<std::decay_t<F>>{std::forward<F>(f), {}}, rt::caller_location(loc))),
        started_(loc),
        positioned_(true) {}

  // Runs f(args...) in a new model thread; no position is recorded.
  template <class F, class A0, class... As>
    requires(std::is_invocable_v<std::decay_t<F>, std::decay_t<A0>, std::decay_t<As>...>)
  explicit thread(F&& f, A0&& a0, As&&... as)
      : handle_(start(detail::Invoke<std::decay_t<F>, std::decay_t<A0>, std::decay_t<As>...>{
                          std::forward<F>(f), {std::forward<A0>(a0), std::forward<As>(as)...}},
                      vorl::thread::detail::no_position())) {}

  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;
  thread(thread&& other) noexcept
      : handle_(std::exchange(other.handle_, std::nullopt)), started_(other.started_), positioned_(other.positioned_) {}
  // Assigning to a joinable thread fails the check (at this thread's next
  // branch point: the assignment is noexcept); the old thread runs on,
  // detached.
  thread& operator=(thread&& other) noexcept {
    if (this == &other) return *this;
    if (handle_ && std::uncaught_exceptions() == 0) detail::dropped_joinable(TYPE, "assigned to", position());
    handle_ = std::exchange(other.handle_, std::nullopt);
    started_ = other.started_;
    positioned_ = other.positioned_;
    return *this;
  }
  // Destroying a joinable thread fails the check (at this thread's next
  // branch point); nothing is reported while a failure unwinds.
  ~thread() {
    if (handle_ && std::uncaught_exceptions() == 0) detail::dropped_joinable(TYPE, "destroyed", position());
  }

  void swap(thread& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(started_, other.started_);
    std::swap(positioned_, other.positioned_);
  }

  bool joinable() const noexcept { return handle_.has_value(); }
  id get_id() const noexcept { return handle_ ? id(handle_->thread().id.id.id) : id(); }

  // Waits for the thread's end (a branch point).
  void join(Loc loc = Loc::current()) { join_as(TYPE, loc); }
  // Lets the thread run on without a handle; it still ends within the
  // execution.
  void detach(Loc loc = Loc::current()) { detach_as(TYPE, loc); }

  // The number of threads a program should start to keep every processor
  // busy: 2, so that a pool sized by it fits in the model's five threads with
  // room for the body and two more, and its exploration stays small.
  static unsigned int hardware_concurrency() noexcept { return 2; }

 private:
  friend class jthread;
  static constexpr const char* TYPE = "std::thread";

  template <class B>
  static vorl::thread::JoinHandle<std::monostate> start(B body, rt::Location location) {
    return vorl::thread::spawn_internal(std::move(body), std::nullopt, std::nullopt, location);
  }
  const Loc* position() const noexcept { return positioned_ ? &started_ : nullptr; }

  void join_as(const char* type, Loc loc) {
    if (!handle_) detail::not_joinable(type, "join", loc);
    if (vorl::thread::detail::current_index(loc) == handle_->thread().id.id.id) detail::joins_itself(type, loc);
    // The handle goes once the thread is joined: a failure of the join leaves
    // the thread joinable, and its destruction while the failure unwinds
    // reports nothing.
    std::move(*handle_).join(loc);
    handle_.reset();
  }
  void detach_as(const char* type, Loc loc) {
    if (!handle_) detail::not_joinable(type, "detach", loc);
    (void)rt::caller_location(loc);
    handle_.reset();
  }

  std::optional<vorl::thread::JoinHandle<std::monostate>> handle_;
  // Where the thread was constructed, when the constructor had room for it.
  Loc started_{};
  bool positioned_ = false;
};

inline void swap(thread& a, thread& b) noexcept { a.swap(b); }

struct detail::IdOf {
  static thread::id of(std::size_t index) noexcept { return thread::id(index); }
};

// A thread with a stop source: its callable is given a stop token first if
// it takes one; its destruction requests a stop and joins it.
class jthread {
  using Loc = srcloc::SourceLocation;

 public:
  using id = thread::id;

  jthread() noexcept : source_(nostopstate) {}

  // Runs f() (or f(token)) in a new model thread; the creation of the stop
  // state and the spawn record the caller's position.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, jthread> &&
             (std::is_invocable_v<std::decay_t<F>, stop_token> || std::is_invocable_v<std::decay_t<F>>))
  explicit jthread(F&& f, Loc loc = Loc::current()) : source_(loc) {
    thread_.started_ = loc;
    thread_.positioned_ = true;
    thread_.handle_ = make(rt::caller_location(loc), std::forward<F>(f));
  }

  // Runs f(args...) (or f(token, args...)) in a new model thread; the spawn
  // records no position, and the stop state's creation this header's.
  template <class F, class A0, class... As>
    requires(std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<A0>, std::decay_t<As>...> ||
             std::is_invocable_v<std::decay_t<F>, std::decay_t<A0>, std::decay_t<As>...>)
  explicit jthread(F&& f, A0&& a0, As&&... as) {
    thread_.handle_ =
        make(vorl::thread::detail::no_position(), std::forward<F>(f), std::forward<A0>(a0), std::forward<As>(as)...);
  }

  jthread(const jthread&) = delete;
  jthread& operator=(const jthread&) = delete;
  jthread(jthread&& other) noexcept = default;
  // Requests a stop of the running thread and joins it first (failures are
  // raised at this thread's next branch point: the assignment is noexcept).
  jthread& operator=(jthread&& other) noexcept {
    if (this == &other) return *this;
    stop_and_join();
    source_ = std::move(other.source_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~jthread() { stop_and_join(); }

  void swap(jthread& other) noexcept {
    source_.swap(other.source_);
    thread_.swap(other.thread_);
  }

  bool joinable() const noexcept { return thread_.joinable(); }
  id get_id() const noexcept { return thread_.get_id(); }
  void join(Loc loc = Loc::current()) { thread_.join_as(TYPE, loc); }
  void detach(Loc loc = Loc::current()) { thread_.detach_as(TYPE, loc); }

  stop_source get_stop_source() noexcept { return source_; }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop(Loc loc = Loc::current()) { return source_.request_stop(loc); }

  static unsigned int hardware_concurrency() noexcept { return thread::hardware_concurrency(); }

 private:
  static constexpr const char* TYPE = "std::jthread";

  template <class F, class... As>
  vorl::thread::JoinHandle<std::monostate> make(rt::Location location, F&& f, As&&... as) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<As>...>) {
      return thread::start(detail::Invoke<std::decay_t<F>, stop_token, std::decay_t<As>...>{
                               std::forward<F>(f), {source_.get_token(), std::forward<As>(as)...}},
                           location);
    } else {
      return thread::start(
          detail::Invoke<std::decay_t<F>, std::decay_t<As>...>{std::forward<F>(f), {std::forward<As>(as)...}},
          location);
    }
  }

  // The destructor's work: model operations whose failure is raised at this
  // thread's next branch point. While a failure unwinds they still run (a
  // deadlock there stops the thread), but a second failure is not reported.
  void stop_and_join() noexcept {
    if (!thread_.joinable()) return;
    const bool unwinding = std::uncaught_exceptions() > 0;
    const Loc at = thread_.positioned_ ? thread_.started_ : Loc::current();
    try {
      (void)source_.request_stop(at);
      thread_.join_as(TYPE, at);
    } catch (...) {
      if (!unwinding) rt::defer_failure(std::current_exception());
    }
    thread_.handle_.reset();
  }

  // Declared first: the thread's token refers to it.
  stop_source source_;
  thread thread_;
};

inline void swap(jthread& a, jthread& b) noexcept { a.swap(b); }

namespace this_thread {

// The running model thread's id.
inline thread::id get_id(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  return detail::IdOf::of(vorl::thread::detail::current_index(loc));
}

// A turn of a spin loop: see vorl::thread::yield_now.
inline void yield(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { vorl::thread::yield_now(loc); }

// Time is not modelled: a sleep is a turn of a spin loop, like yield().
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>&,
               srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  vorl::thread::yield_now(loc);
}
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>&,
                 srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  vorl::thread::yield_now(loc);
}

}  // namespace this_thread

}  // namespace vorl::std_

template <>
struct std::hash<vorl::std_::thread::id> {
  std::size_t operator()(vorl::std_::thread::id i) const noexcept { return std::hash<std::size_t>()(i.value_); }
};
