// Benchmarks of vorl::coro: a resume + suspend round trip, against the same
// round trip with ucontext's swapcontext (which also saves and restores the
// signal mask, a system call per switch) and against two bare switches (the
// floor under the round trip: what resume/suspend add is the difference); and
// a create/start/destroy cycle whose stack comes from the pool.
#include <ucontext.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "vorl/platform/coro/coro.hpp"
#include "vorl/platform/coro/stack.hpp"
#include "vorl/platform/coro/switch.hpp"

namespace {

void suspend_until_handed_something(void*) {
  while (vorl::coro::suspend() == nullptr) {
  }
}

void BM_CoroutineRoundTrip(benchmark::State& state) {
  vorl::coro::Coroutine co(&suspend_until_handed_something, nullptr);
  co.resume();  // runs up to the first suspend()
  for (auto _ : state) co.resume();
  int stop = 0;
  co.resume(&stop);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoroutineRoundTrip);

struct Contexts {
  ucontext_t caller;
  ucontext_t callee;
};
// makecontext passes only int arguments; the callee finds its contexts here.
Contexts* g_contexts = nullptr;

void swap_back_forever() {
  for (;;) swapcontext(&g_contexts->callee, &g_contexts->caller);
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
  Contexts contexts{};
  std::vector<char> stack(64 * 1024);
  getcontext(&contexts.callee);
  contexts.callee.uc_stack.ss_sp = stack.data();
  contexts.callee.uc_stack.ss_size = stack.size();
  contexts.callee.uc_link = nullptr;
  makecontext(&contexts.callee, &swap_back_forever, 0);
  g_contexts = &contexts;
  for (auto _ : state) swapcontext(&contexts.caller, &contexts.callee);
  g_contexts = nullptr;  // the callee stays suspended and is dropped with its stack
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwapcontextRoundTrip);

void* g_bench_sp = nullptr;
void* g_bounce_sp = nullptr;

[[noreturn]] void bounce_forever(void*, void*) noexcept {
  for (;;) vorl_coro_switch(&g_bounce_sp, g_bench_sp, nullptr);
}

void BM_BareSwitchRoundTrip(benchmark::State& state) {
  const vorl::coro::detail::Stack stack = vorl::coro::detail::acquire_stack(vorl::coro::DEFAULT_STACK_WORDS);
  g_bounce_sp = vorl::coro::detail::first_frame(stack.hi, &bounce_forever, nullptr);
  for (auto _ : state) vorl_coro_switch(&g_bench_sp, g_bounce_sp, nullptr);
  vorl::coro::detail::release_stack(stack);  // the bouncing context is dropped
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSwitchRoundTrip);

void return_at_once(void*) {}

void BM_CoroutineCreateRunDestroy(benchmark::State& state) {
  for (auto _ : state) {
    vorl::coro::Coroutine co(&return_at_once, nullptr);
    co.resume();
    benchmark::DoNotOptimize(co.is_done());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoroutineCreateRunDestroy);

}  // namespace
