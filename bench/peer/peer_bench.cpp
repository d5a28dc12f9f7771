// vorl_peer_bench: the scaling family of vorl_bench side by side with a
// native peer that explores without reduction (Relacy, Debian's relacy-dev).
// Each benchmark iteration runs one whole check of the case under this
// checker and one whole exploration of the same operations under the peer,
// each timed in CPU time of the calling thread; the counters are both tools'
// executions and time per execution and their ratio.
//
// The bodies: under this checker, thread 0 spawns `spawned` threads, every
// thread (thread 0 included) does `ops` operations on one shared object (a
// relaxed fetch_add, or lock, increment of the guarded value, unlock), then
// thread 0 joins them. The peer's threads all exist from the start and are
// not joined, so its body is the same operations on spawned + 1 threads
// without the spawns and joins. The cases this checker bounds to three
// preemptions run the peer's context-bound search with a bound of three, the
// others its full search; so are mutex cases with three threads of three
// operations, whose full search the peer cannot finish in minutes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "peer.hpp"
#include "scale_family.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace {

using benchmark::Counter;

double thread_cpu_seconds() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using vorl_scale::FetchAddCase;
using vorl_scale::MutexCase;

// One check under this checker: executions and CPU seconds.
template <class Case>
vorl_peer::Run vorl_check(int spawned, int ops, bool bounded) {
  vorl::Settings settings;
  if (bounded) settings.preemption_bound = vorl_peer::BOUND;
  std::uint64_t executions = 0;
  const double t0 = thread_cpu_seconds();
  vorl::model(settings, [&executions, spawned, ops] {
    ++executions;
    vorl_scale::body<Case>(spawned, ops);
  });
  const double t1 = thread_cpu_seconds();
  return vorl_peer::Run{true, executions, t1 - t0};
}

using vorl_scale::bounded;

void run(benchmark::State& state, vorl_peer::Op op, int spawned, int ops) {
  const bool ours_bounded = bounded(spawned, ops);
  const bool peer_bounded = ours_bounded || (op == vorl_peer::Op::Mutex && spawned == 2 && ops == 3);
  auto ours = [&] {
    return op == vorl_peer::Op::FetchAdd ? vorl_check<FetchAddCase>(spawned, ops, ours_bounded)
                                         : vorl_check<MutexCase>(spawned, ops, ours_bounded);
  };
  // Warm-up of both, left out of the figures.
  ours();
  vorl_peer::relacy(op, spawned + 1, ops, peer_bounded);
  vorl_peer::Run a{true, 0, 0};
  vorl_peer::Run b{true, 0, 0};
  for (auto _ : state) {
    const vorl_peer::Run x = ours();
    const vorl_peer::Run y = vorl_peer::relacy(op, spawned + 1, ops, peer_bounded);
    if (!y.ok) {
      state.SkipWithError("the peer reported a failure");
      return;
    }
    a.executions += x.executions;
    a.seconds += x.seconds;
    b.executions += y.executions;
    b.seconds += y.seconds;
  }
  const double checks = static_cast<double>(state.iterations());
  const double ours_per = a.seconds / static_cast<double>(a.executions);
  const double peer_per = b.seconds / static_cast<double>(b.executions);
  state.counters["vorl_executions"] = Counter(static_cast<double>(a.executions) / checks);
  state.counters["vorl_seconds_per_execution"] = Counter(ours_per);
  state.counters["peer_executions"] = Counter(static_cast<double>(b.executions) / checks);
  state.counters["peer_seconds_per_execution"] = Counter(peer_per);
  state.counters["peer_bounded"] = Counter(peer_bounded ? 1 : 0);
  state.counters["vorl_over_peer"] = Counter(ours_per / peer_per);
}

const bool REGISTERED = [] {
  // The checker reads its settings from the environment: none inherited.
  for (const char* name : {"VORL_MAX_PREEMPTIONS", "VORL_MAX_BRANCHES", "VORL_MAX_PERMUTATIONS", "VORL_MAX_DURATION",
                           "VORL_LOG", "VORL_LOCATION", "VORL_CHECKPOINT_FILE", "VORL_CHECKPOINT_INTERVAL",
                           "VORL_REDUCTION"})
    ::unsetenv(name);
  for (const vorl_peer::Op op : {vorl_peer::Op::FetchAdd, vorl_peer::Op::Mutex}) {
    for (int spawned = 1; spawned <= 4; ++spawned) {
      for (int ops = 1; ops <= 3; ++ops) {
        // The peer's search of the larger mutex cases runs for many minutes.
        if (op == vorl_peer::Op::Mutex && spawned >= 3 && !(spawned == 3 && ops == 1)) continue;
        std::string name = std::string("BM_Peer/") + (op == vorl_peer::Op::FetchAdd ? "fetch_add" : "mutex") +
                           "/spawned:" + std::to_string(spawned) + "/ops:" + std::to_string(ops);
        if (bounded(spawned, ops)) name += "/max_preemptions:3";
        benchmark::RegisterBenchmark(name.c_str(), [op, spawned, ops](benchmark::State& state) {
          run(state, op, spawned, ops);
        })->Iterations(1);
      }
    }
  }
  return true;
}();

}  // namespace
