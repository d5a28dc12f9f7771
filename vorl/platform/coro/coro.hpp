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
// Each stack has an inaccessible guard region of 16 MiB below it (address
// space only): an overflow, by deep calls or by one frame of up to 16 MiB,
// faults instead of corrupting memory (and, unless AddressSanitizer or the
// program handles SIGSEGV, prints "stack overflow in a coroutine" before
// dying). A
// coroutine set to throw_on_overflow() instead ends on an overflow, and the
// resume() that ran it throws StackOverflow; the rest of the process goes on.
//
// Coroutines may resume coroutines; suspend() returns to whoever resumed.
// A switch saves only what the ABI requires a callee to keep (callee-saved
// registers, MXCSR, x87 control word); a new coroutine starts with its
// creator's MXCSR and x87 control word. All resumes of one coroutine happen on
// one OS thread.
//
// Programming errors end the process with a message on stderr: resuming a
// running or ended coroutine, destroying a running coroutine, suspend()
// outside a coroutine.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vorl::coro {

// Stack sizes are counted in 8-byte words.
inline constexpr std::size_t DEFAULT_STACK_WORDS =
#ifdef VORL_CORO_DEFAULT_STACK_WORDS
    VORL_CORO_DEFAULT_STACK_WORDS;
#else
    4096;  // 32 KiB
#endif

// Thrown by resume() when a coroutine set to throw_on_overflow() overflowed
// its stack.
struct StackOverflow : std::runtime_error {
  std::size_t stack_bytes;  // the usable size of the stack that overflowed
  explicit StackOverflow(std::size_t bytes);
};

class Coroutine {
 public:
  using Entry = void (*)(void* arg);

  // A suspended coroutine that will run entry(arg) on its own stack of
  // `stack_words` 8-byte words (rounded up to whole pages), by default
  // DEFAULT_STACK_WORDS. Throws std::invalid_argument for a null entry or 0
  // words, std::length_error for an impossible size, std::system_error when
  // no stack can be mapped.
  Coroutine(Entry entry, void* arg, std::optional<std::size_t> stack_words = std::nullopt);
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  // Releases the stack without running any more of the coroutine's code (no
  // destructor on its stack runs). Catch blocks it was suspended in are ended,
  // freeing their exception objects; an exception it was suspended while
  // propagating is not freed. Requires that the coroutine is not running.
  ~Coroutine();

  // Runs the coroutine until it suspends or ends. `value` is what the
  // coroutine's pending suspend() returns (null: nothing handed over); the
  // first resume starts `entry`, and its value is dropped. Re-throws, as the
  // same object, an exception that escaped the entry. Requires that the
  // coroutine is suspended (neither running nor ended).
  void resume(void* value = nullptr);

  // Re-arms an ended coroutine to run entry(arg) on the same stack, as a new
  // coroutine would, without giving the stack back and taking it again.
  // Requires is_done().
  void reset(Entry entry, void* arg);

  // True once the entry has returned or thrown.
  bool is_done() const noexcept;

  // From now on (resets included), an overflow of this coroutine's stack ends
  // the coroutine without running any more of its code (no destructor on its
  // stack runs, as if it were destroyed) and makes the resume() that ran it
  // throw StackOverflow. Without this, an overflow ends the process.
  // AddressSanitizer, which reports overflows itself, or a SIGSEGV handler
  // the program installed first, keeps its own behaviour.
  void throw_on_overflow() noexcept;

  // Internal state (coro.cpp).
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
