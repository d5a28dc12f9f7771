// Stack-overflow reports for coroutines.
//
// A coroutine that overflows its stack touches the guard region below it and
// gets SIGSEGV. A handler on an alternate signal stack (the faulting stack is
// unusable) looks at faults in the running coroutine's guard region: a
// coroutine that throws on overflow is ended there and its resumer continued
// (leave_overflowed_coroutine), with the signal mask the fault interrupted;
// for any other it prints "stack overflow in a coroutine". Then it restores
// the default action and re-raises, so the process dies of SIGSEGV (core dump
// included). The handler runs with SIGSEGV unblocked (SA_NODEFER): a handler
// left by a switch never returns to unblock it, and a later fault while it is
// blocked would kill the process outright.
//
// The handler is installed once per process, and only where SIGSEGV still has
// its default action: a program's own handler, or AddressSanitizer's (which
// reports overflows itself), is left alone. ThreadSanitizer's handler can
// only end the process, and on a thread without an alternate signal stack
// (it gives one to the main thread alone) it runs on the overflowed stack,
// faults again, and the kernel kills the process without a word. Under
// ThreadSanitizer ours is therefore installed over whatever handles SIGSEGV
// (the sanitizer's sigaction wraps it, calls it first for a fault, and runs
// it with every signal blocked: leaving restores the interrupted mask), and
// passes every fault outside a guard region on to the handler it replaced.
// Each thread that maps a coroutine stack gets an alternate signal stack
// unless it already has one.
//
// A frame larger than the guard region (16 MiB) can step over it, unless the
// code was built with -fstack-clash-protection; the fault then lands
// elsewhere (or not at all). Nothing here can catch that case.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "vorl/platform/coro/sanitizers.hpp"
#include "vorl/platform/coro/stack.hpp"

namespace vorl::coro::detail {
namespace {

constexpr char OVERFLOW_MESSAGE[] =
    "vorl::coro: stack overflow in a coroutine (it touched the guard region below its stack); "
    "give the coroutine a larger stack\n";

// The action ours replaced, for faults that are not ours (only under
// ThreadSanitizer: elsewhere ours replaces only the default action).
struct sigaction g_previous = {};

[[maybe_unused]] void on_segv(int signal, siginfo_t* info, void* context) {
  const Stack* stack = running_stack();
  if (stack != nullptr && in_guard_page(*stack, info->si_addr)) {
    leave_overflowed_coroutine(&static_cast<const ucontext_t*>(context)->uc_sigmask);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, OVERFLOW_MESSAGE, sizeof OVERFLOW_MESSAGE - 1);
  } else if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  } else if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
             g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  // Blocked while the handler runs; delivered, with the default action, when
  // it returns.
  ::raise(signal);
}

// Installs the handler unless SIGSEGV already has a handler (under
// ThreadSanitizer: in any case, keeping the one it replaces). Returns whether
// ours is installed.
[[maybe_unused]] bool install_handler() noexcept {
  struct sigaction old = {};
  if (::sigaction(SIGSEGV, nullptr, &old) != 0) return false;
  const bool has_handler = (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL;
  if (has_handler && !VORL_CORO_HAS_TSAN) return false;
  struct sigaction ours = {};
  ours.sa_sigaction = &on_segv;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  if (has_handler) g_previous = old;
  return ::sigaction(SIGSEGV, &ours, nullptr) == 0;
}

thread_local void* t_alt_stack = nullptr;
thread_local std::size_t t_alt_stack_size = 0;

[[maybe_unused]] void release_alt_stack() noexcept {
  stack_t current = {};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == t_alt_stack) {
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(t_alt_stack, t_alt_stack_size);
  }
  t_alt_stack = nullptr;
}

}  // namespace

ThreadCleanup prepare_thread_for_overflow_reports() noexcept {
  if constexpr (SANITIZER_HANDLES_SEGV) {
    return nullptr;
  } else {
    static const bool installed = install_handler();
    if (!installed) return nullptr;
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return nullptr;
    const std::size_t size = std::max<std::size_t>(64 * 1024, SIGSTKSZ);
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    stack_t alt = {};
    alt.ss_sp = memory;
    alt.ss_size = size;
    if (::sigaltstack(&alt, nullptr) != 0) {
      ::munmap(memory, size);
      return nullptr;
    }
    t_alt_stack = memory;
    t_alt_stack_size = size;
    return &release_alt_stack;
  }
}

}  // namespace vorl::coro::detail
