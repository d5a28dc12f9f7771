// Stackful coroutines for Linux x86-64.
//
// A Coroutine runs `entry(arg)` on a stack of its own. Creating it runs
// nothing; resume() runs it until it suspends (suspend()) or its entry
// returns, then comes back to the resumer. A value (an untyped pointer; null
// means "nothing") can be handed to the coroutine with each resume; suspend()
// returns the value handed over by the resume that continued it.
//
// An exception that escapes `entry` ends the coroutine and is re-thrown,
// unchanged, from the resume() that ran it. Each coroutine has its own C++
// exception-handling state (caught exceptions, std::uncaught_exceptions()),
// so switching while an exception propagates or inside a catch block does not
// disturb another coroutine's exceptions.
//
// Destroying a coroutine that has not ended runs none of its remaining code;
// its stack goes back to a per-OS-thread pool and is reused by the next
// coroutine of the same size, so repeated create/destroy cycles map no memory.
// Each stack has an inaccessible guard page below it: an overflow faults
// instead of corrupting memory.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>

namespace vorl::coro {

// Stack sizes are counted in 8-byte words.
inline constexpr std::size_t DEFAULT_STACK_WORDS =
#ifdef VORL_CORO_DEFAULT_STACK_WORDS
    VORL_CORO_DEFAULT_STACK_WORDS;
#else
    4096;  // 32 KiB
#endif

class Coroutine {
 public:
  using Entry = void (*)(void* arg);

  // A suspended coroutine that will run entry(arg) on its own stack.
  Coroutine(Entry entry, void* arg, std::optional<std::size_t> stack_words = std::nullopt);
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  // Releases the stack without running any more of the coroutine's code.
  ~Coroutine();

  // Runs the coroutine until it suspends or ends. `value` is what the
  // coroutine's pending suspend() returns (null: nothing handed over).
  // Re-throws an exception that escaped the entry. Requires !is_done().
  void resume(void* value = nullptr);

  // True once the entry has returned or thrown.
  bool is_done() const noexcept;

  struct Impl;

 private:
  Impl* impl_;
};

// Inside a coroutine: suspends it and returns the value handed to the resume
// that continues it (null when nothing was handed over).
void* suspend();

// True when called from inside a coroutine.
bool in_coroutine() noexcept;

}  // namespace vorl::coro
