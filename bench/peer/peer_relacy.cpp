// The peer's side of vorl_peer_bench: the scaling family's bodies written
// for Relacy (Debian's relacy-dev, header-only), with its own atomics, mutex
// and threads, explored by its full-search scheduler or, for the cases this
// checker bounds to three preemptions, by its context-bound scheduler with a
// bound of three. Relacy's headers define macros and a global operator new
// of their own, so they stay in this file.
#include "peer.hpp"

#include <relacy/relacy.hpp>

#include <ctime>
#include <sstream>

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Relacy's threads all start with the test and are not joined: thread 0
// spawning the others and joining them has no counterpart, so every thread
// just does its `OPS` operations.
template <unsigned THREADS, int OPS>
struct FetchAdd : rl::test_suite<FetchAdd<THREADS, OPS>, THREADS> {
  rl::atomic<unsigned long> counter;
  void before() { counter($).store(0, rl::mo_relaxed); }
  void thread(unsigned) {
    for (int k = 0; k < OPS; ++k) counter($).fetch_add(1, rl::mo_relaxed);
  }
};

template <unsigned THREADS, int OPS>
struct Mutex : rl::test_suite<Mutex<THREADS, OPS>, THREADS> {
  rl::mutex lock;
  unsigned long value = 0;  // guarded plain data, as in the checker's body
  void before() { value = 0; }
  void thread(unsigned) {
    for (int k = 0; k < OPS; ++k) {
      lock.lock($);
      ++value;
      lock.unlock($);
    }
  }
};

template <class Test>
vorl_peer::Run simulate(bool bounded) {
  rl::test_params p;
  std::ostringstream sink;
  p.output_stream = &sink;
  p.progress_stream = &sink;
  if (bounded) {
    p.search_type = rl::fair_context_bound_scheduler_type;
    p.context_bound = vorl_peer::BOUND;
  } else {
    p.search_type = rl::fair_full_search_scheduler_type;
  }
  const double t0 = thread_cpu_seconds();
  const bool ok = rl::simulate<Test>(p);
  const double t1 = thread_cpu_seconds();
  return vorl_peer::Run{ok, static_cast<std::uint64_t>(p.stop_iteration) + 1, t1 - t0};
}

template <template <unsigned, int> class Test, unsigned THREADS>
vorl_peer::Run by_ops(int ops, bool bounded) {
  switch (ops) {
    case 1:
      return simulate<Test<THREADS, 1>>(bounded);
    case 2:
      return simulate<Test<THREADS, 2>>(bounded);
    default:
      return simulate<Test<THREADS, 3>>(bounded);
  }
}

template <template <unsigned, int> class Test>
vorl_peer::Run by_threads(int threads, int ops, bool bounded) {
  switch (threads) {
    case 2:
      return by_ops<Test, 2>(ops, bounded);
    case 3:
      return by_ops<Test, 3>(ops, bounded);
    case 4:
      return by_ops<Test, 4>(ops, bounded);
    default:
      return by_ops<Test, 5>(ops, bounded);
  }
}

}  // namespace

namespace vorl_peer {

Run relacy(Op op, int threads, int ops, bool bounded) {
  return op == Op::FetchAdd ? by_threads<FetchAdd>(threads, ops, bounded) : by_threads<Mutex>(threads, ops, bounded);
}

}  // namespace vorl_peer
