// Model threads: spawn and join.
//
// spawn() registers a new model thread (not a branch point): it is runnable
// but first runs when some later scheduling decision picks it. join() waits
// for the thread's result; everything the thread did before returning
// happens before everything the joiner does after join() returns. At most
// five model threads (the body's included) exist in one execution.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/engine/entry.hpp"
#include "rt/sync/misuse.hpp"

namespace vorl::rt {
namespace execution_ { class Execution; }
using execution_::Execution;
}  // namespace vorl::rt

namespace vorl::thread {

struct ThreadId {
  rt::thread::Id id;
  bool operator==(const ThreadId&) const = default;
};

struct Thread {
  ThreadId id;
  std::optional<std::string> name;
};

// The key of a model thread-local value; its address identifies it.
template <class T>
struct LocalKey {
  T (*init)();
};

// Holds each spawned thread's own Thread handle.
extern const LocalKey<Thread> CURRENT_THREAD_KEY;

// Stores the active thread's handle under CURRENT_THREAD_KEY and returns it.
Thread init_current(rt::Execution& execution, std::optional<std::string> name);

namespace detail {

// What a spawn does with its body F (returning T, or std::monostate for
// void), as one function: the library holds the body and the result slot in
// a block of its own and calls back for the parts that need the types.
enum class BodyOp : unsigned char {
  MoveTo,         // moves the body at `body` into the storage at `other`
  Run,            // runs the body at `body` (moving it out first) and
                  // publishes its value through the Spawned at `other`
  Destroy,        // destroys the body at `body`
  DestroyResult,  // destroys the value at `body`
};
using BodyFn = void (*)(BodyOp op, void* body, void* other);

struct BodyType {
  std::size_t size;
  std::size_t align;
  std::size_t result_size;
  std::size_t result_align;
  BodyFn fn;
};

// A spawned thread's block: its body, its result slot, its Thread handle and
// the notification its end gives. Shared by the join handles and the thread
// (a count of its own: every model thread runs on one OS thread, one at a
// time). Blocks are recycled: a thread spawned in every execution takes the
// block its predecessor of the last execution freed.
struct Spawned;

// Registers a new model thread that runs the body at `body` (moved into the
// block). `name` may be null. Returns the block, counted once for the caller.
Spawned* spawn(const BodyType& type, void* body, const std::optional<std::string>* name,
               std::optional<std::size_t> stack_size, rt::Location location);
// Called by a thread's body once its value is in the slot: ends the thread's
// part (the joiner's wait returns).
void publish(Spawned* spawned);
void* result_slot(Spawned* spawned) noexcept;
// Waits for the thread's end; returns its value's slot for the caller to
// move from, then to give to drop_result(). Fails the check if the thread
// was joined before.
void* join(Spawned* spawned, srcloc::SourceLocation loc);
void drop_result(Spawned* spawned) noexcept;
Spawned* retain(Spawned* spawned) noexcept;
void release(Spawned* spawned) noexcept;
const Thread& thread_of(const Spawned* spawned) noexcept;

// A callable and its arguments, decay-copied by the spawning thread; run
// once, it invokes the callable with the arguments as rvalues.
template <class F, class... As>
struct Bound {
  F f;
  std::tuple<As...> args;
  std::invoke_result_t<F, As...> operator()() { return std::apply(std::move(f), std::move(args)); }
};

// The location of an operation whose call has no room for the caller's
// position (a parameter pack takes the last place): none is recorded. Used
// outside a model, it aborts naming this header's position.
inline rt::Location no_position(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  (void)rt::location_enabled(loc);
  return rt::Location::disabled();
}

// The index of the active model thread (the body's is 0).
std::size_t current_index(srcloc::SourceLocation loc);

template <class F>
using Result = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                  std::invoke_result_t<F&>>;

template <class F>
void body_fn(BodyOp op, void* body, void* other) {
  using T = Result<F>;
  switch (op) {
    case BodyOp::MoveTo:
      ::new (other) F(std::move(*static_cast<F*>(body)));
      return;
    case BodyOp::Run: {
      // The body's captures are released when it returns, before the result
      // is published.
      T value = [&]() -> T {
        F run = std::move(*static_cast<F*>(body));
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          run();
          return std::monostate{};
        } else {
          return run();
        }
      }();
      Spawned* spawned = static_cast<Spawned*>(other);
      ::new (result_slot(spawned)) T(std::move(value));
      publish(spawned);
      return;
    }
    case BodyOp::Destroy:
      static_cast<F*>(body)->~F();
      return;
    case BodyOp::DestroyResult:
      static_cast<T*>(body)->~T();
      return;
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(detail::Spawned* spawned) noexcept : spawned_(spawned) {}
  // A moved-from handle may be destroyed, assigned to and moved; any other
  // use of it fails the check.
  JoinHandle(const JoinHandle& other) : spawned_(detail::retain(other.spawned_)) {
    if (spawned_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::JoinHandle, "copy");
  }
  JoinHandle(JoinHandle&& other) noexcept : spawned_(std::exchange(other.spawned_, nullptr)) {}
  JoinHandle& operator=(JoinHandle other) noexcept {
    std::swap(spawned_, other.spawned_);
    return *this;
  }
  ~JoinHandle() {
    if (spawned_ != nullptr) detail::release(spawned_);
  }

  const Thread& thread(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (spawned_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::JoinHandle, "thread", loc);
    return detail::thread_of(spawned_);
  }

  // Waits for the thread and returns its value. A thread is joined once,
  // through any of its handles; a second join fails the check.
  T join(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) && {
    if (spawned_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::JoinHandle, "join", loc);
    T out = std::move(*static_cast<T*>(detail::join(spawned_, loc)));
    detail::drop_result(spawned_);
    return out;
  }

 private:
  detail::Spawned* spawned_;
};

template <class F>
using SpawnResult = detail::Result<F>;

template <class F>
JoinHandle<SpawnResult<F>> spawn_internal(F f, std::optional<std::string> name,
                                          std::optional<std::size_t> stack_size, rt::Location location) {
  using T = SpawnResult<F>;
  static constexpr detail::BodyType TYPE{sizeof(F), alignof(F), sizeof(T), alignof(T), &detail::body_fn<F>};
  return JoinHandle<T>(detail::spawn(TYPE, &f, &name, stack_size, location));
}

// Gives up the processor at the end of a turn of a loop that waits for
// another thread: this thread runs again once something it looked at since
// its last yield has changed, or when no other thread can run. A branch
// point. Spin-wait loops call it (or vorl::hint::spin_loop) in every turn.
// When every thread that can run waits so and none can see a change, the
// check fails with "every thread is spinning: ..." (a livelock).
inline void yield_now(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { rt::yield_now(loc); }

// Spawns a model thread running f; returns the handle to join it.
template <class F>
JoinHandle<SpawnResult<F>> spawn(F f, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  using T = SpawnResult<F>;
  const rt::Location location = rt::caller_location(loc);
  static constexpr detail::BodyType TYPE{sizeof(F), alignof(F), sizeof(T), alignof(T), &detail::body_fn<F>};
  return JoinHandle<T>(detail::spawn(TYPE, &f, nullptr, std::nullopt, location));
}

// Spawns a model thread running f(args...): f and the arguments are
// decay-copied here, in the spawning thread, and the new thread invokes the
// copy of f with the copies of the arguments as rvalues (pass std::ref to
// share an object). The parameter pack leaves no room for the caller's
// position: the spawn records none.
template <class F, class A0, class... As>
  requires std::is_invocable_v<std::decay_t<F>, std::decay_t<A0>, std::decay_t<As>...>
JoinHandle<SpawnResult<detail::Bound<std::decay_t<F>, std::decay_t<A0>, std::decay_t<As>...>>> spawn(
    F&& f, A0&& a0, As&&... as) {
  using B = detail::Bound<std::decay_t<F>, std::decay_t<A0>, std::decay_t<As>...>;
  const rt::Location location = detail::no_position();
  return spawn_internal(B{std::forward<F>(f), {std::forward<A0>(a0), std::forward<As>(as)...}}, std::nullopt,
                        std::nullopt, location);
}

}  // namespace vorl::thread
