// The coroutine scheduler: one coroutine per model thread, all on the OS
// thread that runs the check. It takes no decision of its own: it resumes the
// coroutine of the thread that the execution marks active, and while it does
// so the scoped slot STATE makes the execution reachable from model code.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "rt/engine/common.hpp"
#include "rt/engine/task.hpp"
#include "vorl/platform/coro/coro.hpp"
#include "vorl/platform/scoped/scoped.hpp"

namespace vorl::rt {
namespace execution_ { class Execution; }

namespace scheduler {

struct QueuedSpawn {
  Task f;
  std::optional<std::size_t> stack_size;
};

struct State {
  execution_::Execution* execution = nullptr;
  std::vector<QueuedSpawn>* queued_spawn = nullptr;
};

// Grants exclusive access to the State of the current tick.
struct StateCell {
  State state;
  bool borrowed = false;
};
using STATE = scoped::Slot<StateCell>;

[[noreturn]] void outside_model(SourceLocation loc);
[[noreturn]] void already_borrowed(SourceLocation loc);

// Stops the running model thread for good, with `failure`: the execution
// keeps it (unless an earlier failure waits to be raised, which wins) and
// the thread's coroutine is left, never to run again: none of its remaining
// code runs, destructors included. The scheduler then fails the execution
// with the kept failure. For failures that cannot be raised by a throw on
// the thread: a deadlock, where no thread can go on, and a throw that would
// end the process (out of a noexcept function, or a second one while a
// failure unwinds). Returns, doing nothing, when not called on a model
// thread of a running execution.
void abandon_thread(std::exception_ptr failure) noexcept;

// The stack of a model thread when no size is set: reserved whole, committed
// only as far as the thread uses it.
inline constexpr std::size_t DEFAULT_STACK_BYTES = 1024 * 1024;

class Scheduler {
 public:
  std::size_t max_threads;
  // The stack of every model thread, in bytes (rounded up to whole pages).
  std::size_t stack_bytes = DEFAULT_STACK_BYTES;

  explicit Scheduler(std::size_t max_threads, std::size_t stack_bytes = DEFAULT_STACK_BYTES);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // Runs one whole execution with `body` as model thread 0.
  void run(execution_::Execution& execution, Task body);

  // Calls f(State&) with exclusive access; only from inside a model thread.
  template <class F>
  static decltype(auto) with_state(F&& f, SourceLocation loc = SourceLocation::current()) {
    if (!STATE::is_set()) outside_model(loc);
    StateCell& cell = STATE::get();
    if (cell.borrowed) already_borrowed(loc);
    struct Release {
      StateCell& c;
      ~Release() { c.borrowed = false; }
    } release{cell};
    cell.borrowed = true;
    return std::forward<F>(f)(cell.state);
  }
  template <class F>
  static decltype(auto) with_execution(F&& f, SourceLocation loc = SourceLocation::current()) {
    return with_state([&](State& s) -> decltype(auto) { return std::forward<F>(f)(*s.execution); }, loc);
  }
  // Queues a new model thread's body for the current tick.
  static void spawn(std::optional<std::size_t> stack_size, Task f);
  // Suspends the calling model thread until it is scheduled again.
  static void switch_();

 private:
  struct Slot {
    std::unique_ptr<coro::Coroutine> coroutine;
    // The coroutine's stack, in 8-byte words.
    std::size_t stack_words = 0;
    Task body;
  };
  // The coroutines of the running execution are the first `live_` slots.
  // Coroutines that ended with a completed execution stay for reuse by the
  // next one (re-armed on the same stack), and when the scheduler goes, by
  // the next scheduler on this OS thread; a failed execution drops them all.
  // The coroutines point into the slots, so the table never grows past the
  // room it starts with (at least `slot_limit_`).
  std::vector<Slot> threads_;
  std::size_t slot_limit_ = 1;
  std::size_t live_ = 0;
  std::vector<QueuedSpawn> queue_;

  void spawn_thread(Task body, std::optional<std::size_t> stack_size);
  void tick(std::size_t index, execution_::Execution& execution);
};

}  // namespace scheduler
}  // namespace vorl::rt
