// Hooks that tell dynamic-analysis tools about coroutine stacks and switches
// (internal to vorl_coro). Each hook is an empty inline function unless the
// tool is present in this build, so the switch path costs nothing without it.
//
// - AddressSanitizer (gcc: __SANITIZE_ADDRESS__, clang: __has_feature): every
//   switch is bracketed by __sanitizer_start_switch_fiber on the stack being
//   left and __sanitizer_finish_switch_fiber on the stack being entered, so
//   ASan knows which stack is running (it needs that to unpoison the stack
//   when an exception is thrown, and to report errors in the right place).
//   Pooled stacks are unpoisoned before reuse.
// - ThreadSanitizer: each coroutine is a TSan fiber (__tsan_create_fiber,
//   __tsan_switch_to_fiber right before each switch, __tsan_destroy_fiber).
// - Valgrind: with VORL_CORO_VALGRIND=1 and <valgrind/valgrind.h> available,
//   each mapped stack is registered (VALGRIND_STACK_REGISTER) so Memcheck does
//   not take a switch for a huge stack-pointer move. Otherwise the hooks are
//   no-ops: coroutines still run under Valgrind, with warnings about switches.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORL_CORO_HAS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VORL_CORO_HAS_TSAN 1
#endif
#endif
#if !defined(VORL_CORO_HAS_ASAN) && defined(__SANITIZE_ADDRESS__)
#define VORL_CORO_HAS_ASAN 1
#endif
#if !defined(VORL_CORO_HAS_TSAN) && defined(__SANITIZE_THREAD__)
#define VORL_CORO_HAS_TSAN 1
#endif
#ifndef VORL_CORO_HAS_ASAN
#define VORL_CORO_HAS_ASAN 0
#endif
#ifndef VORL_CORO_HAS_TSAN
#define VORL_CORO_HAS_TSAN 0
#endif

#if defined(VORL_CORO_VALGRIND) && VORL_CORO_VALGRIND && __has_include(<valgrind/valgrind.h>)
#define VORL_CORO_HAS_VALGRIND 1
#else
#define VORL_CORO_HAS_VALGRIND 0
#endif

#if VORL_CORO_HAS_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if VORL_CORO_HAS_TSAN
#include <sanitizer/tsan_interface.h>
#endif
#if VORL_CORO_HAS_VALGRIND
#include <valgrind/valgrind.h>
#endif

// Every hook is forced inline: an out-of-line hook built with ThreadSanitizer
// is itself instrumented, so the frame it pushes on entry would be popped on
// the fiber it switched to, corrupting both fibers' shadow stacks.
#define VORL_CORO_HOOK [[gnu::always_inline]] inline

namespace vorl::coro::detail {

// True when a sanitizer handles SIGSEGV itself and reports stack overflows
// itself: AddressSanitizer. (ThreadSanitizer's handler cannot; overflow.cpp
// takes over from it.)
inline constexpr bool SANITIZER_HANDLES_SEGV = VORL_CORO_HAS_ASAN;

// --- AddressSanitizer -------------------------------------------------------

// Before leaving the running stack for the stack [bottom, bottom + size).
// `fake_stack` keeps the left stack's fake frames; null when the left stack
// will never run again.
VORL_CORO_HOOK void asan_start_switch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                              [[maybe_unused]] std::size_t size) noexcept {
#if VORL_CORO_HAS_ASAN
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

// First thing on the entered stack. Reports the stack that was left.
VORL_CORO_HOOK void asan_finish_switch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** old_bottom,
                               [[maybe_unused]] std::size_t* old_size) noexcept {
#if VORL_CORO_HAS_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#endif
}

VORL_CORO_HOOK void asan_unpoison([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size) noexcept {
#if VORL_CORO_HAS_ASAN
  __asan_unpoison_memory_region(begin, size);
#endif
}

// The first byte of [begin, begin + size) that AddressSanitizer considers
// poisoned, or null (always null without ASan).
VORL_CORO_HOOK void* asan_first_poisoned([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size) noexcept {
#if VORL_CORO_HAS_ASAN
  return __asan_region_is_poisoned(begin, size);
#else
  return nullptr;
#endif
}

// --- ThreadSanitizer --------------------------------------------------------

// A stack abandoned by a coroutine destroyed mid-run stays mapped and is
// scanned by the leak checker for the rest of the process: objects that only
// its dead frames refer to were abandoned on purpose, not leaked.
VORL_CORO_HOOK void lsan_keep_as_root([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size) noexcept {
#if VORL_CORO_HAS_ASAN
  __lsan_register_root_region(begin, size);
#endif
}

VORL_CORO_HOOK void* tsan_create_fiber() noexcept {
#if VORL_CORO_HAS_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

VORL_CORO_HOOK void* tsan_current_fiber() noexcept {
#if VORL_CORO_HAS_TSAN
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

VORL_CORO_HOOK void tsan_switch_to([[maybe_unused]] void* fiber) noexcept {
#if VORL_CORO_HAS_TSAN
  __tsan_switch_to_fiber(fiber, 0);
#endif
}

VORL_CORO_HOOK void tsan_destroy_fiber([[maybe_unused]] void* fiber) noexcept {
#if VORL_CORO_HAS_TSAN
  __tsan_destroy_fiber(fiber);
#endif
}

// --- Valgrind ---------------------------------------------------------------

VORL_CORO_HOOK unsigned valgrind_register_stack([[maybe_unused]] void* lo, [[maybe_unused]] void* hi) noexcept {
#if VORL_CORO_HAS_VALGRIND
  return VALGRIND_STACK_REGISTER(lo, hi);
#else
  return 0;
#endif
}

VORL_CORO_HOOK void valgrind_deregister_stack([[maybe_unused]] unsigned id) noexcept {
#if VORL_CORO_HAS_VALGRIND
  VALGRIND_STACK_DEREGISTER(id);
#endif
}

}  // namespace vorl::coro::detail
