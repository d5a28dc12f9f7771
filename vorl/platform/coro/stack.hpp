// Coroutine stacks and their per-OS-thread pool (internal to vorl_coro; the
// unit tests use it to look at the pool).
//
// A Stack is an anonymous private mapping: an inaccessible guard region
// (PROT_NONE) of GUARD_BYTES at the low end, then the usable stack, whose size
// is the requested number of 8-byte words rounded up to whole pages. Pages are
// committed only when first touched, so a large stack costs only the part its
// coroutines use, and the guard region only address space. A frame of up to
// GUARD_BYTES cannot step over the guard, whatever part of it is written
// first and however the code was compiled; code built with
// -fstack-clash-protection touches every page of a larger frame in turn, so
// its overflows land in the guard region too. Stacks released
// on an OS thread go to that thread's pool and are handed out again, unchanged
// in size, by the next acquire_stack() on that thread asking for the same
// rounded size, so a steady create/destroy cycle maps nothing. The pool's
// stacks are unmapped when the thread exits.
//
// The first stack mapped on a thread also prepares that thread for overflow
// reports (overflow.cpp): an alternate signal stack and, once per process, a
// SIGSEGV handler, unless AddressSanitizer or the program already handles
// SIGSEGV.
#pragma once

#include <signal.h>

#include <cstddef>

namespace vorl::coro::detail {

// The size of the guard region below each stack: twice the usual 8 MiB
// limit of a thread's stack, so that no frame that fits an ordinary thread
// can step over it. Reserved address space only: it is never committed, and
// it is mapped with the stack, in the same two calls.
inline constexpr std::size_t GUARD_BYTES = std::size_t{16} << 20;

struct Stack {
  std::byte* map_base = nullptr;  // start of the mapping (the guard region)
  std::size_t map_size = 0;       // guard region + usable stack, in bytes
  std::byte* lo = nullptr;        // lowest usable byte, right above the guard region
  std::byte* hi = nullptr;        // one past the highest usable byte (page aligned)
  unsigned valgrind_id = 0;       // registration with Valgrind, when built for it
};

// A stack of at least `words` 8-byte words, from this thread's pool or newly
// mapped. Throws std::invalid_argument for 0 words, std::length_error for a
// size that does not fit the address space, std::system_error when the
// mapping fails.
Stack acquire_stack(std::size_t words);

// Gives `stack` to this thread's pool. Its memory is made fully accessible to
// AddressSanitizer again (frames that never returned leave poison behind).
void release_stack(const Stack& stack) noexcept;

// What this thread's pool holds and has done.
struct PoolStats {
  std::size_t mapped = 0;  // stacks ever mapped on this thread
  std::size_t pooled = 0;  // stacks waiting in the pool now
};
PoolStats pool_stats() noexcept;

// True when `address` lies in the guard region of `stack`. Async-signal-safe.
inline bool in_guard_page(const Stack& stack, const void* address) noexcept {
  const auto* a = static_cast<const std::byte*>(address);
  return stack.map_base != nullptr && a >= stack.map_base && a < stack.lo;
}

// The stack of the coroutine running on this thread, or null outside
// coroutines (coro.cpp). Async-signal-safe.
const Stack* running_stack() noexcept;

// Called by the SIGSEGV handler, on the alternate signal stack, for a fault in
// the guard region of the running coroutine's stack (coro.cpp). When that
// coroutine throws on overflow, ends it and continues its resumer with
// `mask` as the thread's signal mask (the one the fault interrupted), never
// returning; otherwise returns. Async-signal-safe.
void leave_overflowed_coroutine(const sigset_t* mask) noexcept;

// Called with the first stack mapped on a thread: prepares the thread for
// overflow reports (overflow.cpp). Returns what to call at thread exit, or
// null.
using ThreadCleanup = void (*)() noexcept;
ThreadCleanup prepare_thread_for_overflow_reports() noexcept;

}  // namespace vorl::coro::detail
