// The context switch (switch_x86_64.S) and the first frame of a new context
// (internal to vorl_coro; the benchmarks time the bare switch through it).
//
// A context that is not running is a stack pointer; vorl_coro_switch saves the
// running context and continues another. Only what the ABI requires a callee
// to keep is saved: rbx, rbp, r12-r15, MXCSR and the x87 control word.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Saves the running context, storing its stack pointer to *save_sp, and
// continues the context whose stack pointer is load_sp. In the continued
// context, the switch that had left it returns `value`.
void* vorl_coro_switch(void** save_sp, void* load_sp, void* value) noexcept;
// First code of a new context (see first_frame).
void vorl_coro_trampoline() noexcept;
// The running context's MXCSR and x87 control word, packed as a context
// record holds them.
std::uint64_t vorl_coro_control_words() noexcept;
}

namespace vorl::coro::detail {

// Runs on a new context: `arg` as given to first_frame, `value` as handed to
// the switch that first continued the context. Must never return.
using Start = void (*)(void* arg, void* value) noexcept;

// Lays a context record at the top of a fresh stack whose end `top` is
// 16-byte aligned; returns the context's stack pointer. The first switch to it
// calls start(arg, value) with the stack aligned as the ABI requires, with the
// creator's MXCSR and x87 control word.
inline void* first_frame(std::byte* top, Start start, void* arg) noexcept {
  // Layout in switch_x86_64.S. After the `ret` into the trampoline,
  // rsp = top - 16, so its call enters `start` with rsp + 8 aligned to 16.
  auto* words = reinterpret_cast<std::uint64_t*>(top);
  words[-1] = 0;
  words[-2] = 0;
  words[-3] = reinterpret_cast<std::uintptr_t>(&vorl_coro_trampoline);
  words[-4] = 0;                                      // rbp: ends frame-pointer chains
  words[-5] = 0;                                      // rbx
  words[-6] = reinterpret_cast<std::uintptr_t>(arg);  // r12: the trampoline's first argument
  words[-7] = reinterpret_cast<std::uintptr_t>(start);  // r13: the function it calls
  words[-8] = 0;                                      // r14
  words[-9] = 0;                                      // r15
  words[-10] = vorl_coro_control_words();
  return &words[-10];
}

}  // namespace vorl::coro::detail
