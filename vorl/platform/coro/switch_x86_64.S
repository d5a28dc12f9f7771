// The context switch of the coroutines: x86-64, System V ABI, ELF.
//
// A suspended context is a stack pointer. At that address the context's stack
// holds, from low to high addresses:
//   +0   MXCSR (4 bytes), x87 control word (2 bytes), 2 bytes unused
//   +8   r15, r14, r13, r12, rbx, rbp
//   +56  the address execution continues at
// vorl_coro_switch builds this record on the stack it leaves and takes it down
// from the stack it enters; a new coroutine's stack starts with one made by
// hand (first_frame in switch.hpp) that continues at vorl_coro_trampoline.
// Everything else the ABI lets a callee clobber, so nothing else needs saving.
// The control registers are loaded only when the entered context's words
// differ from the running ones (loading them is slow, and they rarely differ).

    .text

// void* vorl_coro_switch(void** save_sp, void* load_sp, void* value)
// Saves the running context, storing its stack pointer to *save_sp, and
// continues the context whose stack pointer is load_sp. Returns (in that
// context) `value`, as handed over by the switch that continues it.
    .globl  vorl_coro_switch
    .hidden vorl_coro_switch
    .type   vorl_coro_switch, @function
    .p2align 4
vorl_coro_switch:
    .cfi_startproc
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq   %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq   %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq   %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq   %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    subq    $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw  4(%rsp)
    movl    (%rsp), %eax
    movzwl  4(%rsp), %ecx

    movq    %rsp, (%rdi)
    // The record on the entered stack has the same layout, so the unwind
    // information above stays true after the stack pointer changes.
    movq    %rsi, %rsp

    cmpl    (%rsp), %eax
    jne     .Lload_mxcsr
.Lmxcsr_done:
    cmpw    4(%rsp), %cx
    jne     .Lload_x87cw
.Lx87cw_done:
    .cfi_remember_state
    addq    $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq    %r15
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r15
    popq    %r14
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r14
    popq    %r13
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r13
    popq    %r12
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r12
    popq    %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    popq    %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbp
    movq    %rdx, %rax
    ret
    .cfi_restore_state
.Lload_mxcsr:
    ldmxcsr (%rsp)
    jmp     .Lmxcsr_done
.Lload_x87cw:
    fldcw   4(%rsp)
    jmp     .Lx87cw_done
    .cfi_endproc
    .size   vorl_coro_switch, .-vorl_coro_switch

// The first code a coroutine runs: entered by vorl_coro_switch's `ret` from
// the hand-made record, with r12 = the coroutine, r13 = the start function,
// rax = the value handed over, and rsp 16-byte aligned, so the call below
// enters the start function with rsp+8 aligned as the ABI requires. The start
// function never returns. Return address undefined: unwinders and debuggers
// stop here, at the bottom of the coroutine's stack.
    .globl  vorl_coro_trampoline
    .hidden vorl_coro_trampoline
    .type   vorl_coro_trampoline, @function
    .p2align 4
vorl_coro_trampoline:
    .cfi_startproc
    .cfi_undefined %rip
    movq    %r12, %rdi
    movq    %rax, %rsi
    callq   *%r13
    ud2
    .cfi_endproc
    .size   vorl_coro_trampoline, .-vorl_coro_trampoline

// std::uint64_t vorl_coro_control_words(void)
// The running context's MXCSR (bits 0-31) and x87 control word (bits 32-47),
// in the layout of the record's first eight bytes; bits 48-63 are unspecified.
    .globl  vorl_coro_control_words
    .hidden vorl_coro_control_words
    .type   vorl_coro_control_words, @function
    .p2align 4
vorl_coro_control_words:
    .cfi_startproc
    stmxcsr -8(%rsp)
    fnstcw  -4(%rsp)
    movq    -8(%rsp), %rax
    ret
    .cfi_endproc
    .size   vorl_coro_control_words, .-vorl_coro_control_words

    .section .note.GNU-stack,"",@progbits
