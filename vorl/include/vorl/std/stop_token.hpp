// Stop tokens in the shape of std::stop_token, std::stop_source and
// std::stop_callback, over the model primitives.
//
// A stop state holds a model atomic flag and, under a model lock, the
// registered callbacks. request_stop() takes the lock and sets the flag with
// release order; stop_requested() loads it with acquire order (a branch
// point), so a request that returned true happens before everything a thread
// does after its stop_requested() saw it. The first request runs the
// registered callbacks, in the order they were registered, in the requesting
// thread and outside the lock; a callback registered once a stop was
// requested runs at once in the registering thread. Every callback runs at
// most once. Destroying a callback that runs in another thread waits for it
// to return; a callback that destroys itself does not wait.
//
// Copies of tokens and sources, and the count of sources that stop_possible()
// reads, are plain (not branch points): every model thread runs on one
// system thread, one at a time. Creating a stop state, requesting a stop,
// registering and deregistering a callback are model operations and fail
// outside vorl::model. A callback that exits by an exception fails the check
// (the standard calls std::terminate).
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {

struct nostopstate_t {
  explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

class stop_token;
class stop_source;
template <class Callback>
class stop_callback;

namespace detail {

// A registered callback: a link of the stop state's list.
struct StopCallbackNode {
  void (*run)(void* owner) = nullptr;
  void* owner = nullptr;
  StopCallbackNode* prev = nullptr;
  StopCallbackNode* next = nullptr;
};

// Fails the check: a stop callback exited by an exception.
[[noreturn, gnu::cold, gnu::noinline]] inline void stop_callback_threw() {
  panic("a stop callback exited by an exception (the standard calls std::terminate)");
}

class StopState {
  using Loc = srcloc::SourceLocation;
  static constexpr std::size_t NO_THREAD = static_cast<std::size_t>(-1);

 public:
  explicit StopState(Loc loc) : requested_(false, loc), list_(List{}, loc), done_(loc) {}

  // Tokens, sources and callbacks holding the state; sources among them.
  std::size_t refs = 1;
  std::size_t sources = 1;

  bool stop_requested(Loc loc) const { return requested_.load(std::memory_order_acquire, loc); }

  bool request_stop(Loc loc) {
    std::optional<vorl::sync::MutexGuard<List>> held(list_.lock(loc).unwrap());
    if (requested_.load(std::memory_order_relaxed, loc)) return false;
    requested_.store(true, std::memory_order_release, loc);
    List& list = **held;
    list.requester = vorl::thread::detail::current_index(loc);
    while (StopCallbackNode* node = list.head) {
      unlink(list, node);
      list.running = node;
      held.reset();
      node->run(node->owner);  // may destroy the node
      held.emplace(list_.lock(loc).unwrap());
      (*held)->running = nullptr;
      done_.notify_all(loc);
    }
    return true;
  }

  // Registers `node`; returns false (registering nothing) when a stop was
  // requested already: the caller then runs the callback.
  bool add(StopCallbackNode* node, Loc loc) {
    auto held = list_.lock(loc).unwrap();
    if (requested_.load(std::memory_order_relaxed, loc)) return false;
    List& list = *held;
    node->prev = list.tail;
    node->next = nullptr;
    (list.tail != nullptr ? list.tail->next : list.head) = node;
    list.tail = node;
    return true;
  }

  // Deregisters `node`, or waits for its run to end when another thread
  // runs it.
  void remove(StopCallbackNode* node, Loc loc) {
    auto held = list_.lock(loc).unwrap();
    List& list = *held;
    if (node->prev != nullptr || list.head == node) {
      unlink(list, node);
      return;
    }
    if (list.running != node || list.requester == vorl::thread::detail::current_index(loc)) return;
    while (held->running == node) done_.wait(held, loc);
  }

 private:
  struct List {
    StopCallbackNode* head = nullptr;
    StopCallbackNode* tail = nullptr;
    // The callback the requester runs, and the requester.
    StopCallbackNode* running = nullptr;
    std::size_t requester = NO_THREAD;
  };

  static void unlink(List& list, StopCallbackNode* node) noexcept {
    (node->prev != nullptr ? node->prev->next : list.head) = node->next;
    (node->next != nullptr ? node->next->prev : list.tail) = node->prev;
    node->prev = node->next = nullptr;
  }

  vorl::sync::atomic::AtomicBool requested_;
  vorl::sync::Mutex<List> list_;
  vorl::sync::Condvar done_;
};

inline StopState* retain(StopState* state) noexcept {
  if (state != nullptr) ++state->refs;
  return state;
}
// Out of line: inlined, g++ 12 takes the delete of the last release for a
// use after free of every other.
[[gnu::noinline]] inline void destroy(StopState* state) noexcept { delete state; }
inline void release(StopState* state) noexcept {
  if (state != nullptr && --state->refs == 0) destroy(state);
}

}  // namespace detail

class stop_token {
  using Loc = srcloc::SourceLocation;

 public:
  stop_token() noexcept = default;
  stop_token(const stop_token& other) noexcept : state_(detail::retain(other.state_)) {}
  stop_token(stop_token&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  stop_token& operator=(const stop_token& other) noexcept {
    if (this != &other) stop_token(other).swap(*this);
    return *this;
  }
  stop_token& operator=(stop_token&& other) noexcept {
    stop_token(std::move(other)).swap(*this);
    return *this;
  }
  ~stop_token() { detail::release(state_); }

  void swap(stop_token& other) noexcept { std::swap(state_, other.state_); }

  // An acquire load of the flag (a branch point), when there is a state.
  [[nodiscard]] bool stop_requested(Loc loc = Loc::current()) const {
    return state_ != nullptr && state_->stop_requested(loc);
  }
  // Whether a stop was requested or can still be: some source is left.
  [[nodiscard]] bool stop_possible(Loc loc = Loc::current()) const {
    return state_ != nullptr && (state_->sources > 0 || state_->stop_requested(loc));
  }

  [[nodiscard]] friend bool operator==(const stop_token& a, const stop_token& b) noexcept {
    return a.state_ == b.state_;
  }
  friend void swap(stop_token& a, stop_token& b) noexcept { a.swap(b); }

 private:
  friend class stop_source;
  template <class Callback>
  friend class stop_callback;
  explicit stop_token(detail::StopState* state) noexcept : state_(detail::retain(state)) {}

  detail::StopState* state_ = nullptr;
};

class stop_source {
  using Loc = srcloc::SourceLocation;

 public:
  // A new stop state (its flag, lock and condition variable are model
  // objects: only inside vorl::model).
  stop_source(Loc loc = Loc::current()) : state_(new detail::StopState(loc)) {}  // NOLINT: the default constructor
  explicit stop_source(nostopstate_t) noexcept {}
  stop_source(const stop_source& other) noexcept : state_(detail::retain(other.state_)) {
    if (state_ != nullptr) ++state_->sources;
  }
  stop_source(stop_source&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  stop_source& operator=(const stop_source& other) noexcept {
    if (this != &other) stop_source(other).swap(*this);
    return *this;
  }
  stop_source& operator=(stop_source&& other) noexcept {
    stop_source(std::move(other)).swap(*this);
    return *this;
  }
  ~stop_source() {
    if (state_ != nullptr) --state_->sources;
    detail::release(state_);
  }

  void swap(stop_source& other) noexcept { std::swap(state_, other.state_); }

  // Sets the flag and runs the registered callbacks, if no stop was requested
  // before; true then. Locks the state's lock (a branch point).
  bool request_stop(Loc loc = Loc::current()) { return state_ != nullptr && state_->request_stop(loc); }

  [[nodiscard]] stop_token get_token() const noexcept { return stop_token(state_); }
  [[nodiscard]] bool stop_requested(Loc loc = Loc::current()) const {
    return state_ != nullptr && state_->stop_requested(loc);
  }
  [[nodiscard]] bool stop_possible() const noexcept { return state_ != nullptr; }

  [[nodiscard]] friend bool operator==(const stop_source& a, const stop_source& b) noexcept {
    return a.state_ == b.state_;
  }
  friend void swap(stop_source& a, stop_source& b) noexcept { a.swap(b); }

 private:
  detail::StopState* state_ = nullptr;
};

// Runs its callback once a stop is requested through the token's state, or
// at once when one was requested already. The constructor and the
// destructor lock the state's lock; the destructor, which has no room for a
// position, records the constructor's.
template <class Callback>
class [[nodiscard]] stop_callback {
  static_assert(std::is_nothrow_destructible_v<Callback> && std::is_invocable_v<Callback>);
  using Loc = srcloc::SourceLocation;

 public:
  using callback_type = Callback;

  template <class C>
    requires std::constructible_from<Callback, C>
  explicit stop_callback(const stop_token& token, C&& cb, Loc loc = Loc::current())
      : callback_(std::forward<C>(cb)), loc_(loc) {
    attach(detail::retain(token.state_));
  }
  template <class C>
    requires std::constructible_from<Callback, C>
  explicit stop_callback(stop_token&& token, C&& cb, Loc loc = Loc::current())
      : callback_(std::forward<C>(cb)), loc_(loc) {
    attach(std::exchange(token.state_, nullptr));
  }

  stop_callback(const stop_callback&) = delete;
  stop_callback& operator=(const stop_callback&) = delete;

  // A failure of the deregistration is raised at this thread's next branch
  // point; none is reported while a failure unwinds.
  ~stop_callback() {
    if (state_ == nullptr) return;
    const bool unwinding = std::uncaught_exceptions() > 0;
    try {
      state_->remove(&node_, loc_);
    } catch (...) {
      if (!unwinding) rt::defer_failure(std::current_exception());
    }
    detail::release(state_);
  }

 private:
  void attach(detail::StopState* state) {
    if (state == nullptr) return;
    state_ = state;
    node_.run = &run;
    node_.owner = this;
    bool added = false;
    try {
      added = state->add(&node_, loc_);
    } catch (...) {
      detail::release(std::exchange(state_, nullptr));
      throw;
    }
    if (added) return;
    // A stop was requested already: the callback runs here. If it fails,
    // the constructor exits by the failure and no destructor lets go of the
    // state, so this does.
    try {
      invoke();
    } catch (...) {
      detail::release(std::exchange(state_, nullptr));
      throw;
    }
  }

  static void run(void* self) { static_cast<stop_callback*>(self)->invoke(); }
  void invoke() {
    try {
      std::move(callback_)();
    } catch (const Panic&) {
      throw;
    } catch (...) {
      detail::stop_callback_threw();
    }
  }

  Callback callback_;
  detail::StopCallbackNode node_;
  detail::StopState* state_ = nullptr;
  Loc loc_;
};

template <class Callback>
stop_callback(stop_token, Callback) -> stop_callback<Callback>;

}  // namespace vorl::std_
