// Running one execution on coroutines.
#include "rt/engine/scheduler.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "rt/engine/execution.hpp"
#include "rt/engine/recycle.hpp"

namespace vorl::rt::scheduler {

namespace {
constexpr const char* OUTSIDE_MODEL =
    "cannot access Vorl execution state from outside a Vorl model. are you accessing a Vorl "
    "synchronization primitive from outside a Vorl test (a call to `model` or `check`)?";

std::terminate_handler next_terminate_handler = nullptr;

// A failure nobody can catch ends the process through std::terminate: a
// throw out of a noexcept function (a destructor that uses a model
// primitive), a second throw out of a destructor while a failure unwinds, or
// a model primitive used on a std::thread started inside a model. On a model
// thread the execution fails with it and the process goes on; elsewhere no
// checker runs to take it: says what failed, and that misuse, before the
// usual ending.
[[noreturn]] void report_uncaught_failure() {
  if (const std::exception_ptr current = std::current_exception()) {
    // On a model thread the execution fails with it like with any other
    // failure, and the process goes on.
    abandon_thread(current);
    try {
      std::rethrow_exception(current);
    } catch (const Panic& p) {
      std::string text = "vorl: fatal: an uncaught failure ends the process:\n  " + p.message + "\n";
      if (p.location.file != nullptr && *p.location.file != '\0') {
        text += "  panicked at: " + std::string(p.location.file) + ":" + std::to_string(p.location.line) + ":" +
                std::to_string(p.location.col) + "\n";
      }
      if (p.message == OUTSIDE_MODEL) {
        text +=
            "  a model primitive was used on a thread the model checker does not run: inside a model, start "
            "threads with `vorl::thread::spawn`, not `std::thread`\n";
      }
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    } catch (...) {
    }
  }
  if (next_terminate_handler != nullptr) next_terminate_handler();
  std::abort();
}

// The entry of every coroutine: the model thread's body, handed over as the
// entry's argument. A coroutine is only ever first resumed inside a tick, so
// the body starts with STATE installed; when the body returns, the coroutine
// ends and the tick with it.
void run_body(void* body) { (*static_cast<Task*>(body))(); }
}  // namespace

void outside_model(SourceLocation loc) { throw Panic(OUTSIDE_MODEL, loc); }

void already_borrowed(SourceLocation loc) {
  throw Panic(
      "already borrowed: the Vorl execution is held by another model operation (a model primitive was "
      "used while the execution was borrowed, for example from a destructor run inside the checker)",
      loc);
}

Scheduler::Scheduler(std::size_t max_threads_, std::size_t stack_bytes_)
    : max_threads(max_threads_),
      stack_bytes(stack_bytes_),
      threads_(recycle::take_vector<Slot>(max_threads_ > 0 ? max_threads_ : 1)),
      slot_limit_(max_threads_ > 0 ? max_threads_ : 1),
      queue_(recycle::take_vector<QueuedSpawn>(max_threads_)) {
  static std::once_flag once;
  std::call_once(once, [] { next_terminate_handler = std::set_terminate(&report_uncaught_failure); });
}

Scheduler::~Scheduler() {
  recycle::keep_cleared(queue_);
  // Only coroutines that ended can be re-armed; the bodies they ran (moved
  // from, their captures already released) go now, as they would with the
  // table.
  for (const Slot& slot : threads_)
    if (slot.coroutine && !slot.coroutine->is_done()) return;
  for (Slot& slot : threads_) slot.body.reset();
  recycle::keep_vector(threads_);
}

void Scheduler::spawn_thread(Task body, std::optional<std::size_t> stack_size) {
  if (live_ >= slot_limit_) panic("assertion failed: threads.len() < self.max_threads");
  if (live_ == threads_.size()) threads_.emplace_back();
  Slot& slot = threads_[live_];
  slot.body = std::move(body);
  const std::size_t words = stack_size.value_or((stack_bytes + 7) / 8);
  if (slot.coroutine && slot.coroutine->is_done() && slot.stack_words == words) {
    slot.coroutine->reset(&run_body, &slot.body);
  } else {
    slot.coroutine = std::make_unique<coro::Coroutine>(&run_body, &slot.body, words);
    slot.coroutine->throw_on_overflow();
    slot.stack_words = words;
  }
  ++live_;
}

void Scheduler::tick(std::size_t index, execution_::Execution& execution) {
  queue_.clear();
  if (execution.watch != nullptr) watchdog::note_resume(*execution.watch, index, live_);
  StateCell cell{State{&execution, &queue_}};
  try {
    STATE::set(cell, [&] { threads_[index].coroutine->resume(); });
  } catch (const coro::StackOverflow& overflow) {
    // The thread's coroutine ended where it overflowed; the execution fails
    // like any other, and the check with it.
    panic("stack overflow in model thread " + std::to_string(index) + ": it used up its stack of " +
          std::to_string(overflow.stack_bytes) +
          " bytes. Set `VORL_STACK_SIZE` to a larger size in bytes (suffixes K, M and G allowed; default 1M).");
  }
}

void Scheduler::run(execution_::Execution& execution, Task body) {
  // A failed execution's coroutines are dropped without running any more of
  // their code; what their stacks own is abandoned with them.
  struct DropOnFailure {
    Scheduler& s;
    bool completed = false;
    ~DropOnFailure() noexcept(false) {
      s.queue_.clear();
      s.live_ = 0;
      if (!completed) s.threads_.clear();
    }
  } guard{*this};

  spawn_thread(std::move(body), std::nullopt);
  for (;;) {
    if (execution.threads.is_complete()) {
      // Every thread has terminated, so every body has returned.
      for (std::size_t i = 0; i < live_; ++i)
        if (!threads_[i].coroutine->is_done()) panic("assertion failed: thread.is_done()");
      guard.completed = true;
      return;
    }
    tick(execution.threads.active_id().id, execution);
    // A thread that stopped at a failure it could not throw (abandon_thread)
    // left it here; any other thread's deferred failure was raised by its
    // own branch point before it let go.
    if (execution.deferred_failure) [[unlikely]]
      std::rethrow_exception(std::exchange(execution.deferred_failure, nullptr));
    for (QueuedSpawn& q : queue_) {
      if (live_ >= max_threads) panic("assertion failed: threads.len() < self.max_threads");
      spawn_thread(std::move(q.f), q.stack_size);
    }
  }
}

void abandon_thread(std::exception_ptr failure) noexcept {
  if (!STATE::is_set() || !coro::in_coroutine()) return;
  // Not through with_state: the execution may be borrowed by the operation
  // that failed, and storing the failure touches nothing the borrower uses.
  execution_::Execution& e = *STATE::get().state.execution;
  if (!e.deferred_failure) e.deferred_failure = std::move(failure);
  coro::suspend();
  // The scheduler never resumes a thread it was left by this way.
  std::abort();
}

void Scheduler::spawn(std::optional<std::size_t> stack_size, Task f) {
  with_state([&](State& s) { s.queued_spawn->push_back(QueuedSpawn{std::move(f), stack_size}); });
}

void Scheduler::switch_() { coro::suspend(); }

}  // namespace vorl::rt::scheduler
