// Benchmarks of the model checker's exploration: what one branch point costs
// (with and without a thread switch) and one model operation, how many
// executions and branch points per second the checker gets through on the
// product's three model-checked bodies and on a family of bodies of growing
// size, what a body with no branch point costs, and how many heap
// allocations and stack mappings each execution and each branch point makes
// in steady state.
//
// Every benchmark iteration is one whole vorl::model() call (a check). Hooks
// at the start and end of the body count what each execution did:
//   - executions: body runs;
//   - branch points: the scheduling decisions recorded in the execution's
//     path by the time thread 0's body returns: one per model operation
//     (atomic operation, lock, Arc clone or release), yield, join wait,
//     spawned thread's completion notice and spawned thread's end. Thread 0's
//     own end comes after the hook and is not counted; the choice of which
//     store a load reads belongs to its operation and is not counted apart;
//   - steady state: from the start of a check's second execution to the
//     start of its last one, which leaves out the check's set-up and the
//     first execution's (it maps the coroutine stacks the others reuse). A
//     check of one or two executions has no steady state; its figures cover
//     the whole vorl::model() call.
// The counters are explained in BENCHMARKS.md at the top of the repository.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alloc_count.hpp"
#include "registry.hpp"
#include "rt/engine/reduction.hpp"
#include "rt/engine/rt.hpp"
#include "scale_family.hpp"
#include "scenarios.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/coro/coro.hpp"
#include "vorl/std/atomic.hpp"
#include "vorl/std/mutex.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace {

using benchmark::Counter;
using vorl_bench::heap_allocations;

// Sets an environment variable (or unsets it, for nullopt) for the lifetime
// of the object, then restores what was there. The checker reads its
// settings from the environment at every vorl::model() call.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The checker's settings as the benchmarks want them: none inherited from the
// caller's environment (a VORL_LOG left set would change every figure), and
// a preemption bound or a larger path limit where a case asks for one.
struct Settings {
  std::optional<std::uint64_t> max_preemptions;
  std::optional<std::uint64_t> max_branches;
  std::optional<std::string> reduction = std::nullopt;
  // The progress line is off unless a case asks for it: figures must not
  // depend on whether standard error is a terminal.
  std::string progress = "off";
  // A sampling search (`random` or `pct`) of `runs` executions from seed 1.
  std::optional<std::string> strategy = std::nullopt;
  std::optional<std::uint64_t> runs = std::nullopt;
};

class SettingsScope {
 public:
  explicit SettingsScope(const Settings& s)
      : preemptions_("VORL_MAX_PREEMPTIONS", to_text(s.max_preemptions)),
        branches_("VORL_MAX_BRANCHES", to_text(s.max_branches)),
        permutations_("VORL_MAX_PERMUTATIONS", std::nullopt),
        duration_("VORL_MAX_DURATION", std::nullopt),
        checkpoint_file_("VORL_CHECKPOINT_FILE", std::nullopt),
        checkpoint_interval_("VORL_CHECKPOINT_INTERVAL", std::nullopt),
        location_("VORL_LOCATION", std::nullopt),
        log_("VORL_LOG", std::nullopt),
        seq_cst_("VORL_SEQ_CST", std::nullopt),
        spurious_cas_("VORL_MAX_SPURIOUS_CAS", std::nullopt),
        reduction_("VORL_REDUCTION", s.reduction),
        progress_("VORL_PROGRESS", s.progress),
        strategy_("VORL_STRATEGY", s.strategy),
        runs_("VORL_RUNS", to_text(s.runs)),
        seed_("VORL_SEED", s.strategy ? std::optional<std::string>("1") : std::nullopt),
        depth_("VORL_PCT_DEPTH", std::nullopt) {}

 private:
  static std::optional<std::string> to_text(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return std::to_string(*v);
  }
  EnvOverride preemptions_, branches_, permutations_, duration_, checkpoint_file_, checkpoint_interval_,
      location_, log_, seq_cst_, spurious_cas_, reduction_, progress_, strategy_, runs_, seed_, depth_;
};

// Page faults of the calling OS thread so far (the checker runs every model
// thread on the OS thread that called vorl::model()). Memory newly mapped
// faults when first touched: a coroutine stack or heap block mapped afresh
// for an execution shows here, one from a pool or a free list does not.
std::uint64_t page_faults() noexcept {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt) + static_cast<std::uint64_t>(usage.ru_majflt);
}

// Scheduling decisions in the current execution's path so far; only from
// inside a model thread.
std::uint64_t branch_points_so_far() {
  return vorl::rt::execution([](vorl::rt::Execution& e) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < e.path.pos; ++i)
      n += std::holds_alternative<vorl::rt::path::Schedule>(e.path.branches.entries[i]) ? 1 : 0;
    return n;
  });
}

double thread_cpu_seconds() noexcept;

// What the checks of one benchmark run did, fed by the hooks in the body.
struct Tally {
  std::uint64_t checks = 0;
  std::uint64_t executions = 0;
  std::uint64_t branch_points = 0;
  std::uint64_t page_faults = 0;
  // CPU time of the timed checks.
  double seconds = 0;

  // Checks of three or more executions: from the second execution's start to
  // the last one's (the first execution creates what the others reuse).
  std::uint64_t steady_executions = 0;
  std::uint64_t steady_allocations = 0;
  // Checks of one or two executions: the whole vorl::model() call.
  std::uint64_t single_checks = 0;
  std::uint64_t single_allocations = 0;

  // The check in progress.
  std::uint64_t in_check = 0;
  std::uint64_t first_allocations = 0;
  std::uint64_t last_allocations = 0;

  void execution_started() {
    ++in_check;
    last_allocations = heap_allocations();
    if (in_check == 2) first_allocations = last_allocations;
  }
  void body_returned() { branch_points += branch_points_so_far(); }
};

// Runs one check of `body` with the hooks around it. False (and the
// benchmark marked as failed) when the check reports a failure.
bool run_check(benchmark::State& state, Tally& t, const std::function<void()>& body) {
  t.in_check = 0;
  const std::uint64_t allocations_before = heap_allocations();
  try {
    vorl::model([&t, &body] {
      t.execution_started();
      body();
      t.body_returned();
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
  ++t.checks;
  t.executions += t.in_check;
  if (t.in_check >= 3) {
    t.steady_executions += t.in_check - 2;
    t.steady_allocations += t.last_allocations - t.first_allocations;
  } else {
    ++t.single_checks;
    t.single_allocations += heap_allocations() - allocations_before;
  }
  return true;
}

// Runs the benchmark's checks of `body`: one warm-up check first, left out
// of every figure (it creates the stacks and heap blocks later checks
// reuse), then one check per benchmark iteration. `warm_up(true)` is called
// before the warm-up check, `warm_up(false)` after it. False when a check
// failed.
bool run_checks_of(benchmark::State& state, Tally& t, const std::function<void()>& body,
                   const std::function<void(bool)>& warm_up = [](bool) {}) {
  Tally warm;
  warm_up(true);
  const bool ok = run_check(state, warm, body);
  warm_up(false);
  if (!ok) return false;
  const std::uint64_t faults_before = page_faults();
  const double started = thread_cpu_seconds();
  for (auto _ : state)
    if (!run_check(state, t, body)) return false;
  t.seconds += thread_cpu_seconds() - started;
  t.page_faults += page_faults() - faults_before;
  return true;
}

double ratio(double a, double b) { return b == 0 ? 0 : a / b; }

void report(benchmark::State& state, const Tally& t) {
  if (t.checks == 0) return;
  const auto execs = static_cast<double>(t.executions);
  const auto bps = static_cast<double>(t.branch_points);
  // Steady state where the checks have one; a whole check otherwise.
  const bool steady = t.steady_executions > 0;
  const double allocs_per_execution =
      steady ? ratio(double(t.steady_allocations), double(t.steady_executions))
             : ratio(double(t.single_allocations), double(t.single_checks));
  const double bps_per_execution = ratio(bps, execs);

  state.counters["executions"] = Counter(ratio(execs, double(t.checks)));
  state.counters["executions_per_s"] = Counter(execs, Counter::kIsRate);
  state.counters["seconds_per_execution"] = Counter(execs, Counter::kIsRate | Counter::kInvert);
  state.counters["branch_points_per_execution"] = Counter(bps_per_execution);
  state.counters["branch_points_per_s"] = Counter(bps, Counter::kIsRate);
  if (bps > 0) state.counters["seconds_per_branch_point"] = Counter(bps, Counter::kIsRate | Counter::kInvert);
  state.counters["allocs_per_execution"] = Counter(allocs_per_execution);
  if (bps_per_execution > 0)
    state.counters["allocs_per_branch_point"] = Counter(allocs_per_execution / bps_per_execution);
  state.counters["page_faults_per_execution"] = Counter(ratio(double(t.page_faults), execs));
}

// ---------------------------------------------------------------------------
// One branch point, switching threads or not, and one model operation.
//
// The branch point benchmarks use the checker's yield, a scheduling decision
// with no object behind it. Two threads that yield in turn hand the
// processor to each other at every yield (the scheduler prefers the runnable
// thread that yielded least); a thread alone continues after each of its
// yields. The operation benchmarks have thread 0 alone run model operations
// (each a branch point that does not switch, plus the operation's own work).
// Each check runs a warm-up, then a window of steps whose time, heap
// allocations, branch points and switches are measured from inside the
// model, then a cool-down so that no thread ends inside the window.

constexpr std::uint64_t WARM_STEPS = 16;
constexpr std::uint64_t WINDOW_STEPS = 2000;
// Room in the path for every step of both threads (an atomic operation
// records two entries: its scheduling decision and its load choice), the
// spawn's and the join's decisions, with margin.
constexpr std::uint64_t WINDOW_MAX_BRANCHES = 4 * (2 * WARM_STEPS + WINDOW_STEPS) + 64;

struct Window {
  std::uint64_t steps = 0;
  std::uint64_t branch_points = 0;
  std::uint64_t allocations = 0;
  std::uint64_t switches = 0;
  double seconds = 0;
};

// CPU time of the calling OS thread (which runs every model thread), in
// seconds: unlike the wall clock, it does not count time the machine gave to
// other processes.
double thread_cpu_seconds() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Which model thread last returned from a yield, and how often that changed.
struct SwitchCounter {
  int last = -1;
  std::uint64_t switches = 0;
  void returned(int me) {
    if (last != -1 && last != me) ++switches;
    last = me;
  }
};

void yield_n(std::uint64_t n, int me, SwitchCounter& sc) {
  for (std::uint64_t i = 0; i < n; ++i) {
    vorl::rt::yield_now();
    sc.returned(me);
  }
}

// Thread 0's part: `steps(n)` runs n steps; a warm-up, the measured window
// of WINDOW_STEPS steps, a cool-down. `sc` counts the switches.
template <class Steps>
void measure_window(Window& w, const SwitchCounter& sc, Steps steps) {
  steps(WARM_STEPS);
  const std::uint64_t bp0 = branch_points_so_far();
  const std::uint64_t sw0 = sc.switches;
  const std::uint64_t a0 = heap_allocations();
  const double t0 = thread_cpu_seconds();
  steps(WINDOW_STEPS);
  const double t1 = thread_cpu_seconds();
  const std::uint64_t a1 = heap_allocations();
  w.seconds += t1 - t0;
  w.allocations += a1 - a0;
  w.switches += sc.switches - sw0;
  // With a partner, the window holds as many of the partner's yields as of
  // thread 0's own.
  w.branch_points += branch_points_so_far() - bp0;
  w.steps += WINDOW_STEPS;
  steps(WARM_STEPS);
}

// Seconds of one vorl::coro resume + suspend round trip on this machine,
// timed now: the switching branch point is compared against it.
double coroutine_round_trip_seconds() {
  constexpr int ROUNDS = 200000;
  vorl::coro::Coroutine co(
      [](void*) {
        while (vorl::coro::suspend() == nullptr) {
        }
      },
      nullptr);
  co.resume();
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < ROUNDS; ++i) co.resume();
  const double t1 = thread_cpu_seconds();
  int stop = 0;
  co.resume(&stop);
  return (t1 - t0) / ROUNDS;
}

// Runs checks of `body` (which calls measure_window once) and reports the
// window's figures per branch point or, with `per_operation`, per step.
void run_window_checks(benchmark::State& state, const std::function<void(Window&)>& body, bool per_operation) {
  const SettingsScope settings(Settings{std::nullopt, WINDOW_MAX_BRANCHES});
  const double round_trip = coroutine_round_trip_seconds();
  Tally t;
  Window w;
  Window scratch;
  Window* into = &w;
  const bool ok = run_checks_of(
      state, t, [&into, &body] { body(*into); }, [&into, &w, &scratch](bool warming) { into = warming ? &scratch : &w; });
  if (!ok) return;

  const auto units = static_cast<double>(per_operation ? w.steps : w.branch_points);
  const std::string unit = per_operation ? "operation" : "branch_point";
  const double seconds = ratio(w.seconds, units);
  state.counters["seconds_per_" + unit] = Counter(seconds);
  state.counters["round_trips_per_" + unit] = Counter(ratio(seconds, round_trip));
  state.counters["coroutine_round_trip_seconds"] = Counter(round_trip);
  state.counters["allocs_per_" + unit] = Counter(ratio(double(w.allocations), units));
  if (per_operation) {
    state.counters["branch_points_per_operation"] = Counter(ratio(double(w.branch_points), units));
  } else {
    state.counters["switches_per_branch_point"] = Counter(ratio(double(w.switches), units));
  }
  state.counters["branch_points_per_s"] = Counter(double(t.branch_points), Counter::kIsRate);
  state.counters["executions"] = Counter(ratio(double(t.executions), double(t.checks)));
  state.counters["page_faults_per_execution"] = Counter(ratio(double(t.page_faults), double(t.executions)));
}

void BM_BranchPointSwitch(benchmark::State& state) {
  run_window_checks(
      state,
      [](Window& w) {
        SwitchCounter sc;
        auto partner = vorl::thread::spawn([&sc] { yield_n(2 * WARM_STEPS + WINDOW_STEPS, 1, sc); });
        measure_window(w, sc, [&sc](std::uint64_t n) { yield_n(n, 0, sc); });
        std::move(partner).join();
      },
      false);
}
BENCHMARK(BM_BranchPointSwitch);

void BM_BranchPointNoSwitch(benchmark::State& state) {
  run_window_checks(
      state,
      [](Window& w) {
        SwitchCounter sc;
        measure_window(w, sc, [&sc](std::uint64_t n) { yield_n(n, 0, sc); });
      },
      false);
}
BENCHMARK(BM_BranchPointNoSwitch);

void BM_Operation_fetch_add(benchmark::State& state) {
  run_window_checks(
      state,
      [](Window& w) {
        const SwitchCounter none;
        vorl::sync::atomic::AtomicU64 counter(0);
        measure_window(w, none, [&counter](std::uint64_t n) {
          for (std::uint64_t i = 0; i < n; ++i) counter.fetch_add(1, std::memory_order_relaxed);
        });
      },
      true);
}
BENCHMARK(BM_Operation_fetch_add)->Name("BM_Operation/fetch_add");

void BM_Operation_store(benchmark::State& state) {
  run_window_checks(
      state,
      [](Window& w) {
        const SwitchCounter none;
        vorl::sync::atomic::AtomicU64 cell(0);
        measure_window(w, none, [&cell](std::uint64_t n) {
          for (std::uint64_t i = 0; i < n; ++i) cell.store(i, std::memory_order_release);
        });
      },
      true);
}
BENCHMARK(BM_Operation_store)->Name("BM_Operation/store");

// Alternately succeeds (the value, 0, is the one expected; it stores 0
// again) and fails (1 is expected).
void BM_Operation_compare_exchange(benchmark::State& state) {
  run_window_checks(
      state,
      [](Window& w) {
        const SwitchCounter none;
        vorl::sync::atomic::AtomicU64 cell(0);
        measure_window(w, none, [&cell](std::uint64_t n) {
          for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t expected = i % 2;
            cell.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
          }
        });
      },
      true);
}
BENCHMARK(BM_Operation_compare_exchange)->Name("BM_Operation/compare_exchange");

void BM_Operation_mutex(benchmark::State& state) {
  run_window_checks(
      state,
      [](Window& w) {
        const SwitchCounter none;
        vorl::sync::Mutex<std::uint64_t> lock(0);
        measure_window(w, none, [&lock](std::uint64_t n) {
          for (std::uint64_t i = 0; i < n; ++i) {
            auto guard = lock.lock().unwrap();
            ++*guard;
          }
        });
      },
      true);
}
BENCHMARK(BM_Operation_mutex)->Name("BM_Operation/mutex");

// ---------------------------------------------------------------------------
// Whole checks.

// With `round_trips`, also the time per branch point in coroutine round
// trips, the round trip timed just before the checks.
void run_checks(benchmark::State& state, const Settings& settings, const std::function<void()>& body,
                bool round_trips = false) {
  const SettingsScope scope(settings);
  const double round_trip = round_trips ? coroutine_round_trip_seconds() : 0;
  Tally t;
  if (!run_checks_of(state, t, body)) return;
  report(state, t);
  if (round_trips && t.branch_points > 0) {
    state.counters["round_trips_per_branch_point"] = Counter(ratio(t.seconds / double(t.branch_points), round_trip));
    state.counters["coroutine_round_trip_seconds"] = Counter(round_trip);
  }
}

// A body with no branch point: what a check of one execution costs.
void BM_EmptyBody(benchmark::State& state) {
  run_checks(state, Settings{}, [] {});
}
BENCHMARK(BM_EmptyBody);

// The product's three model-checked test bodies, with the settings its test
// executable runs them with (the defaults).
using Registry = ostrel::Registry<std::uint8_t, std::uint32_t>;

void register_tests() {
  struct Case {
    const char* name;
    void (*body)();
  };
  static const Case CASES[] = {
      {"atomic_ids_are_unique", &ostrel::scenarios::atomic_ids_are_unique<vorl::sync::atomic::AtomicU64>},
      {"distinct_keys_are_independent", &ostrel::scenarios::distinct_keys_are_independent<Registry>},
      {"same_key_interns_exactly_once", &ostrel::scenarios::same_key_interns_exactly_once<Registry>},
  };
  for (const Case& c : CASES) {
    benchmark::RegisterBenchmark((std::string("BM_Test/") + c.name).c_str(),
                                 [body = c.body](benchmark::State& state) { run_checks(state, Settings{}, body); });
  }
}

// The scaling family (scale_family.hpp): the exploration grows steeply with
// the size; the bounded cases keep each to a few seconds at most.
using vorl_scale::bounded;
using vorl_scale::BOUND_PREEMPTIONS;
using vorl_scale::FetchAddCase;
using vorl_scale::MutexCase;

// The same family through the standard library's shapes (vorl/std.hpp):
// the wrappers add no branch point, so the counts equal the native cases'
// and the time per branch point should too.
struct StdFetchAddCase {
  static constexpr const char* NAME = "std_fetch_add";
  mutable vorl::std_::atomic<std::uint64_t> counter{0};
  void op() const { counter.fetch_add(1, std::memory_order_relaxed); }
};

struct StdMutexCase {
  static constexpr const char* NAME = "std_mutex";
  mutable vorl::std_::mutex lock;
  mutable std::uint64_t value = 0;
  void op() const {
    std::lock_guard<vorl::std_::mutex> guard(lock);
    ++value;
  }
};

// With `progress` ("on" or "off"), the cases of two and three spawned
// threads run as BM_Progress/<progress>/...: the progress line drawn (to
// standard error, four times a second) or not, side by side in one run.
template <class Case>
void register_scale_family(const char* progress = nullptr) {
  for (int spawned = 1; spawned <= 4; ++spawned) {
    for (int ops = 1; ops <= 3; ++ops) {
      if (progress != nullptr && (spawned < 2 || spawned > 3)) continue;
      Settings settings;
      std::string name = (progress != nullptr ? std::string("BM_Progress/") + progress + "/" : std::string("BM_Scale/")) +
                         Case::NAME + "/spawned:" + std::to_string(spawned) + "/ops:" + std::to_string(ops);
      if (progress != nullptr) settings.progress = progress;
      if (bounded(spawned, ops)) {
        settings.max_preemptions = BOUND_PREEMPTIONS;
        name += "/max_preemptions:" + std::to_string(BOUND_PREEMPTIONS);
      }
      benchmark::RegisterBenchmark(name.c_str(), [settings, spawned, ops](benchmark::State& state) {
        run_checks(state, settings, [spawned, ops] { vorl_scale::body<Case>(spawned, ops); }, true);
      });
    }
  }
}

// Unbounded cases of the scaling family, searched exhaustively and sampled (`random` and `pct`, 20,000
// executions each) side by side: the cost of an execution by strategy.
template <class Case>
void register_strategies() {
  struct Size {
    int spawned;
    int ops;
  };
  static constexpr Size SIZES[] = {{2, 2}, {2, 3}, {3, 1}};
  for (const Size size : SIZES) {
    for (const char* strategy : {"exhaustive", "random", "pct"}) {
      Settings settings;
      if (std::string_view(strategy) != "exhaustive") {
        settings.strategy = strategy;
        settings.runs = 20000;
      }
      const std::string name = std::string("BM_Strategy/") + strategy + "/" + Case::NAME +
                               "/spawned:" + std::to_string(size.spawned) + "/ops:" + std::to_string(size.ops);
      benchmark::RegisterBenchmark(name.c_str(), [settings, size](benchmark::State& state) {
        run_checks(state, settings, [size] { vorl_scale::body<Case>(size.spawned, size.ops); });
      });
    }
  }
}

// A bounded producer/consumer queue on a lock and two condition variables:
// a producer thread puts ITEMS values through a queue of capacity one, thread
// 0 takes them, both waiting with predicate loops. The figures are those of
// a whole check; allocs_per_branch_point counts only what happens between
// the spawn and the join (the condition variable's and the lock's
// operations, the queue itself lives in a fixed array) from the second
// execution of each check on, leaving out the spawned thread's result slot.
constexpr int ITEMS = 3;

struct Ring {
  std::array<int, 1> values{};
  std::size_t len = 0;
};

struct BoundedQueue {
  vorl::sync::Mutex<Ring> ring{Ring{}};
  vorl::sync::Condvar not_empty;
  vorl::sync::Condvar not_full;

  void put(int v) const {
    auto g = ring.lock().unwrap();
    not_full.wait(g, [](const Ring& r) { return r.len < r.values.size(); });
    g->values[g->len++] = v;
    not_empty.notify_one();
  }
  int take() const {
    auto g = ring.lock().unwrap();
    not_empty.wait(g, [](const Ring& r) { return r.len > 0; });
    const int v = g->values[--g->len];
    not_full.notify_one();
    return v;
  }
};

void BM_CondvarProducerConsumer(benchmark::State& state) {
  const SettingsScope scope(Settings{});
  Tally t;
  std::uint64_t window_allocations = 0;
  std::uint64_t window_branch_points = 0;
  bool counting = false;
  const bool ok = run_checks_of(
      state, t,
      [&] {
        const BoundedQueue q;
        auto producer = vorl::thread::spawn([&q] {
          for (int i = 0; i < ITEMS; ++i) q.put(i);
        });
        const std::uint64_t a0 = heap_allocations();
        const std::uint64_t bp0 = branch_points_so_far();
        int sum = 0;
        for (int i = 0; i < ITEMS; ++i) sum += q.take();
        const std::uint64_t a1 = heap_allocations();
        const std::uint64_t bp1 = branch_points_so_far();
        std::move(producer).join();
        if (sum != ITEMS * (ITEMS - 1) / 2) throw std::runtime_error("lost an item");
        // Steady state: the first execution of a check creates the spawned
        // thread's coroutine, which later executions reuse.
        if (counting && t.in_check >= 2) {
          window_allocations += a1 - a0;
          window_branch_points += bp1 - bp0;
        }
      },
      [&counting](bool warming) { counting = !warming; });
  if (!ok) return;
  report(state, t);
  state.counters["allocs_per_branch_point"] =
      Counter(ratio(double(window_allocations), double(window_branch_points)));
}
BENCHMARK(BM_CondvarProducerConsumer)->Name("BM_Test/condvar_producer_consumer");

// Registers the named cases when the program starts, before benchmark_main
// reads the command line.
// The reductions (VORL_REDUCTION) on the scaling family's bodies and on a
// readers family: thread 0 spawns one writer doing a relaxed fetch_add and N
// readers doing one relaxed load each, then joins them. Each case reports
// the counters of the scaling family and `lower_bound`, the number of
// executions that differ in the order of dependent operations (for the
// readers, 3^N: before the write, or after it reading either value). The
// default exploration (`none`) is left out at five threads (a million and
// a half executions, most of a minute per check).
// `<mode>_bookkeeping` runs the reduction's bookkeeping with its steering off
// (rt::reduction::set_steering): every record of the mode is kept, but the
// default's executions are explored, so its cost per branch point compares
// with `none` on the same executions.
void register_reduction_family() {
  struct Size {
    const char* family;
    int threads;  // readers, for the readers family
    int ops;
    double lower_bound;
    bool default_too;
  };
  static const Size SIZES[] = {
      {"fetch_add", 2, 1, 2, true},  {"fetch_add", 3, 1, 6, true},    {"fetch_add", 4, 1, 24, true},
      {"fetch_add", 5, 1, 120, false}, {"fetch_add", 3, 2, 90, true}, {"fetch_add", 3, 3, 1680, true},
      {"mutex", 2, 1, 2, true},      {"mutex", 3, 1, 6, true},        {"mutex", 4, 1, 24, true},
      {"mutex", 5, 1, 120, false},   {"mutex", 3, 2, 90, true},       {"mutex", 3, 3, 1680, true},
      {"readers", 1, 0, 3, true},    {"readers", 2, 0, 9, true},      {"readers", 3, 0, 27, true},
  };
  for (const std::string mode : {"none", "sleep", "source", "sleep_bookkeeping", "source_bookkeeping"}) {
    const bool reduced = mode != "none";
    const bool steered = mode.find("_bookkeeping") == std::string::npos;
    for (const Size& size : SIZES) {
      if ((!reduced || !steered) && !size.default_too) continue;
      const std::string family = size.family;
      const std::string shape = family == "readers" ? "readers:" + std::to_string(size.threads)
                                                    : "threads:" + std::to_string(size.threads) +
                                                          "/ops:" + std::to_string(size.ops);
      Settings settings;
      if (reduced) settings.reduction = mode.substr(0, mode.find('_'));
      const std::string name = "BM_Reduction/" + mode + "/" + family + "/" + shape;
      benchmark::RegisterBenchmark(name.c_str(), [settings, size, family, steered](benchmark::State& state) {
        const int threads = size.threads;
        const int ops = size.ops;
        std::function<void()> body;
        if (family == "readers") {
          body = [threads] { vorl_scale::readers_body(threads); };
        } else if (family == "mutex") {
          body = [threads, ops] { vorl_scale::body<MutexCase>(threads - 1, ops); };
        } else {
          body = [threads, ops] { vorl_scale::body<FetchAddCase>(threads - 1, ops); };
        }
        vorl::rt::reduction::set_steering(steered);
        run_checks(state, settings, body);
        vorl::rt::reduction::set_steering(true);
        state.counters["lower_bound"] = benchmark::Counter(size.lower_bound);
      });
    }
  }
}

const bool REGISTERED = [] {
  register_tests();
  register_scale_family<FetchAddCase>();
  register_scale_family<MutexCase>();
  register_scale_family<StdFetchAddCase>();
  register_scale_family<StdMutexCase>();
  for (const char* progress : {"off", "on"}) {
    register_scale_family<FetchAddCase>(progress);
    register_scale_family<MutexCase>(progress);
  }
  register_reduction_family();
  register_strategies<FetchAddCase>();
  register_strategies<MutexCase>();
  return true;
}();

}  // namespace
