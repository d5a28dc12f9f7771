// Stackful coroutines over one context switch (switch.hpp).
//
// Per OS thread, `t_current` is the running coroutine (null on the thread's
// own stack); a coroutine's `parent` is whatever resumed it, so coroutines may
// resume coroutines. All bookkeeping of a switch happens in resume(), on the
// resumer's side, except what only the coroutine's side can do (learning the
// resumer's stack for AddressSanitizer).
//
// C++ exception state is per thread in the runtime (libsupc++ and libc++abi
// keep the same two leading fields in __cxa_eh_globals: the stack of caught
// exceptions and the count of uncaught ones). resume() swaps it with the
// coroutine's own copy on the way in and back on the way out, so each
// coroutine has its own caught exceptions, `throw;` target and
// std::uncaught_exceptions().
#include "vorl/platform/coro/coro.hpp"

#include <cxxabi.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "vorl/platform/coro/sanitizers.hpp"
#include "vorl/platform/coro/stack.hpp"
#include "vorl/platform/coro/switch.hpp"

#if !defined(__x86_64__)
#error "vorl::coro supports x86-64 only"
#endif

namespace vorl::coro {
namespace detail {

// The leading fields of the runtime's __cxa_eh_globals.
struct EhGlobals {
  void* caught_exceptions = nullptr;
  unsigned int uncaught_exceptions = 0;
};

enum class State : unsigned char { Suspended, Running, Done };

}  // namespace detail

using detail::EhGlobals;
using detail::State;

struct Coroutine::Impl {
  void* sp = nullptr;          // the coroutine's context while it is not running
  void* resumer_sp = nullptr;  // the resumer's context while the coroutine runs
  Impl* parent = nullptr;      // the coroutine that resumed this one; null: the thread's own stack
  State state = State::Suspended;
  bool started = false;  // the entry has begun running
  bool throw_on_overflow = false;
  bool overflowed = false;  // ended by an overflow of its stack
  EhGlobals eh;  // while suspended: the coroutine's exception state; while running: the resumer's
  Entry entry = nullptr;
  void* arg = nullptr;
  std::exception_ptr error;  // escaped from entry, until resume() re-throws it
  detail::Stack stack;
  // Sanitizer bookkeeping; unused in other builds.
  void* asan_fake_stack = nullptr;
  const void* resumer_stack_bottom = nullptr;
  std::size_t resumer_stack_size = 0;
  void* tsan_fiber = nullptr;
  void* tsan_resumer = nullptr;
};

namespace {

using Impl = Coroutine::Impl;

thread_local Impl* t_current = nullptr;
thread_local EhGlobals* t_eh = nullptr;

EhGlobals* eh_globals() noexcept {
  if (t_eh == nullptr) [[unlikely]] {
    t_eh = reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
  }
  return t_eh;
}

// Exchanges the thread's exception state with `other`. Field by field: a
// wide copy would read back the narrow stores of the previous exchange, which
// store forwarding cannot serve (a stall on every switch).
void exchange_eh(EhGlobals* thread, EhGlobals& other) noexcept {
  void* const caught = thread->caught_exceptions;
  const unsigned int uncaught = thread->uncaught_exceptions;
  thread->caught_exceptions = other.caught_exceptions;
  thread->uncaught_exceptions = other.uncaught_exceptions;
  other.caught_exceptions = caught;
  other.uncaught_exceptions = uncaught;
}

[[noreturn]] void fatal(const char* what) noexcept {
  std::fprintf(stderr, "vorl::coro: %s\n", what);
  std::fflush(stderr);
  std::terminate();
}

std::size_t stack_size(const Impl* c) noexcept { return static_cast<std::size_t>(c->stack.hi - c->stack.lo); }

void run_entry(Impl* c) noexcept {
  try {
    c->entry(c->arg);
  } catch (...) {
    c->error = std::current_exception();
  }
}

// Runs on the coroutine's stack, called by vorl_coro_trampoline. The value
// handed to the first resume has no pending suspend() to receive it.
[[noreturn]] void start(void* arg, void* /*first_value*/) noexcept {
  Impl* c = static_cast<Impl*>(arg);
  c->started = true;
  detail::asan_finish_switch(nullptr, &c->resumer_stack_bottom, &c->resumer_stack_size);
  // Checks the hand-made first frame: entered with rsp+8 aligned to 16, this
  // function's frame pointer is aligned to 16. (Hidden from the optimizer,
  // which takes the alignment for granted.) Later frames may not show an
  // error here: AddressSanitizer frames realign the stack.
  auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  __asm__("" : "+r"(frame));
  if ((frame & 15) != 0) [[unlikely]] fatal("internal error: a coroutine's first frame is misaligned");
  run_entry(c);
  c->state = State::Done;
  // This stack never runs again: its fake frames (if any) can go.
  detail::asan_start_switch(nullptr, c->resumer_stack_bottom, c->resumer_stack_size);
  detail::tsan_switch_to(c->tsan_resumer);
  vorl_coro_switch(&c->sp, c->resumer_sp, nullptr);
  __builtin_trap();
}

// Ends the catch blocks a destroyed coroutine was suspended in, so that their
// exception objects are freed (as leaving the blocks would have done).
void end_caught_exceptions(Impl* c) noexcept {
  EhGlobals* g = eh_globals();
  exchange_eh(g, c->eh);
  while (g->caught_exceptions != nullptr) abi::__cxa_end_catch();
  exchange_eh(g, c->eh);
  c->eh = EhGlobals{};
}

}  // namespace

namespace detail {
const Stack* running_stack() noexcept { return t_current != nullptr ? &t_current->stack : nullptr; }

void leave_overflowed_coroutine(const sigset_t* mask) noexcept {
  Impl* c = t_current;
  if (c == nullptr || !c->throw_on_overflow) return;
  c->overflowed = true;
  c->state = State::Done;
  // The handler never returns, so the mask it runs with (all signals
  // blocked, where a sanitizer installed it) would stay.
  ::pthread_sigmask(SIG_SETMASK, mask, nullptr);
  // The context saved here (on the alternate signal stack) is never resumed.
  // resume() does the rest on the resumer's side.
  detail::tsan_switch_to(c->tsan_resumer);
  void* abandoned = nullptr;
  vorl_coro_switch(&abandoned, c->resumer_sp, nullptr);
  __builtin_trap();
}
}  // namespace detail

StackOverflow::StackOverflow(std::size_t bytes)
    : std::runtime_error("stack overflow in a coroutine (its stack holds " + std::to_string(bytes) + " bytes)"),
      stack_bytes(bytes) {}

Coroutine::Coroutine(Entry entry, void* arg, std::optional<std::size_t> stack_words) {
  if (entry == nullptr) throw std::invalid_argument("vorl::coro: a coroutine needs an entry function");
  const detail::Stack stack = detail::acquire_stack(stack_words.value_or(DEFAULT_STACK_WORDS));
  try {
    impl_ = new Impl;
  } catch (...) {
    detail::release_stack(stack);
    throw;
  }
  impl_->entry = entry;
  impl_->arg = arg;
  impl_->stack = stack;
  impl_->tsan_fiber = detail::tsan_create_fiber();

  impl_->sp = detail::first_frame(stack.hi, &start, impl_);
}

void Coroutine::reset(Entry entry, void* arg) {
  Impl* c = impl_;
  if (c->state != State::Done) fatal("reset() of a coroutine that has not ended");
  if (entry == nullptr) throw std::invalid_argument("vorl::coro: a coroutine needs an entry function");
  // The ended run left nothing behind but stale frames and their poison.
  detail::asan_unpoison(c->stack.lo, stack_size(c));
  detail::tsan_destroy_fiber(c->tsan_fiber);
  c->tsan_fiber = detail::tsan_create_fiber();
  c->entry = entry;
  c->arg = arg;
  c->state = State::Suspended;
  c->started = false;
  c->overflowed = false;
  c->parent = nullptr;
  c->eh = EhGlobals{};
  c->error = nullptr;
  c->asan_fake_stack = nullptr;
  c->sp = detail::first_frame(c->stack.hi, &start, c);
}

// A coroutine destroyed while suspended keeps, under AddressSanitizer with
// detect_stack_use_after_return, its fake frames: they are released only by a
// switch away from the coroutine's last frame, which never comes.
Coroutine::~Coroutine() {
  Impl* c = impl_;
  if (c->state == State::Running) fatal("a running coroutine was destroyed");
  if (c->state == State::Suspended && c->eh.caught_exceptions != nullptr) end_caught_exceptions(c);
  detail::tsan_destroy_fiber(c->tsan_fiber);
  if (VORL_CORO_HAS_ASAN && c->state == State::Suspended && c->started) {
    // Under the leak checker a stack abandoned mid-run is never reused: what
    // its frames still point to was abandoned with them, not leaked.
    detail::lsan_keep_as_root(c->stack.lo, stack_size(c));
  } else {
    detail::release_stack(c->stack);
  }
  delete c;
}

void Coroutine::resume(void* value) {
  Impl* c = impl_;
  if (c->state != State::Suspended) [[unlikely]] {
    fatal(c->state == State::Done ? "resume() of a coroutine that has ended" : "resume() of a running coroutine");
  }
  c->state = State::Running;
  c->parent = t_current;
  t_current = c;
  // c->eh holds the resumer's exception state while the coroutine runs.
  EhGlobals* g = eh_globals();
  exchange_eh(g, c->eh);

  [[maybe_unused]] void* fake_stack = nullptr;
  detail::asan_start_switch(&fake_stack, c->stack.lo, stack_size(c));
  c->tsan_resumer = detail::tsan_current_fiber();
  detail::tsan_switch_to(c->tsan_fiber);
  vorl_coro_switch(&c->resumer_sp, c->sp, value);
  detail::asan_finish_switch(fake_stack, nullptr, nullptr);

  exchange_eh(g, c->eh);
  t_current = c->parent;
  if (c->state == State::Done && (c->error || c->overflowed)) [[unlikely]] {
    if (c->overflowed) {
      // Abandoned mid-run: its catch blocks end as a destroyed coroutine's do.
      if (c->eh.caught_exceptions != nullptr) end_caught_exceptions(c);
      c->eh = EhGlobals{};
      throw StackOverflow(stack_size(c));
    }
    std::rethrow_exception(std::exchange(c->error, nullptr));
  }
}

bool Coroutine::is_done() const noexcept { return impl_->state == State::Done; }

void Coroutine::throw_on_overflow() noexcept { impl_->throw_on_overflow = true; }

void* suspend() {
  Impl* c = t_current;
  if (c == nullptr) [[unlikely]] fatal("suspend() called outside a coroutine");
  c->state = State::Suspended;
  detail::asan_start_switch(&c->asan_fake_stack, c->resumer_stack_bottom, c->resumer_stack_size);
  detail::tsan_switch_to(c->tsan_resumer);
  void* value = vorl_coro_switch(&c->sp, c->resumer_sp, nullptr);
  detail::asan_finish_switch(c->asan_fake_stack, &c->resumer_stack_bottom, &c->resumer_stack_size);
  return value;
}

bool in_coroutine() noexcept { return t_current != nullptr; }

}  // namespace vorl::coro
