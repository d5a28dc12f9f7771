// Running one execution on coroutines.
#include "rt/scheduler.hpp"

#include <exception>
#include <string>

#include "rt/execution.hpp"

namespace vorl::rt::scheduler {

namespace {
constexpr const char* OUTSIDE_MODEL =
    "cannot access Vorl execution state from outside a Vorl model. are you accessing a Vorl "
    "synchronization primitive from outside a Vorl test (a call to `model` or `check`)?";

// The body of every coroutine: wait for a body, run it, repeat; a resume
// that hands nothing over ends the coroutine. A body handed over starts only
// at the resume after the one that handed it over: bodies are handed over
// outside a tick, and must run inside one, with STATE installed.
void runner_loop(void*) {
  for (;;) {
    void* handed = coro::suspend();
    if (handed == nullptr) return;
    coro::suspend();
    (*static_cast<Task*>(handed))();
  }
}
}  // namespace

void outside_model(SourceLocation loc) { throw Panic(OUTSIDE_MODEL, loc); }

void already_borrowed(SourceLocation loc) {
  throw Panic(
      "already borrowed: the Vorl execution is held by another model operation (a model primitive was "
      "used while the execution was borrowed, for example from a destructor run inside the checker)",
      loc);
}

Scheduler::Scheduler(std::size_t max_threads_, std::size_t stack_bytes_)
    : max_threads(max_threads_), stack_bytes(stack_bytes_) {
  threads_.reserve(max_threads);
  queue_.reserve(max_threads);
}

Scheduler::~Scheduler() = default;

void Scheduler::spawn_thread(Task body, std::optional<std::size_t> stack_size) {
  if (live_ == threads_.size()) threads_.emplace_back();
  Slot& slot = threads_[live_];
  if (slot.coroutine && slot.coroutine->is_done() && slot.stack_size == stack_size) {
    slot.coroutine->reset(&runner_loop, nullptr);
  } else {
    slot.coroutine = std::make_unique<coro::Coroutine>(&runner_loop, nullptr,
                                                       stack_size.value_or((stack_bytes + 7) / 8));
    slot.coroutine->throw_on_overflow();
    slot.stack_size = stack_size;
  }
  ++live_;
  slot.body = std::move(body);
  slot.coroutine->resume();
  slot.coroutine->resume(&slot.body);
}

void Scheduler::tick(std::size_t index, execution_::Execution& execution) {
  queue_.clear();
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
      for (std::size_t i = 0; i < live_; ++i) {
        coro::Coroutine& coroutine = *threads_[i].coroutine;
        coroutine.resume(nullptr);
        if (!coroutine.is_done()) panic("assertion failed: thread.is_done()");
      }
      guard.completed = true;
      return;
    }
    tick(execution.threads.active_id().id, execution);
    for (QueuedSpawn& q : queue_) {
      if (live_ >= max_threads) panic("assertion failed: threads.len() < self.max_threads");
      spawn_thread(std::move(q.f), q.stack_size);
    }
  }
}

void Scheduler::spawn(std::optional<std::size_t> stack_size, Task f) {
  with_state([&](State& s) { s.queued_spawn->push_back(QueuedSpawn{std::move(f), stack_size}); });
}

void Scheduler::switch_() { coro::suspend(); }

}  // namespace vorl::rt::scheduler
