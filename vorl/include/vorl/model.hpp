// vorl::model: check a concurrent body in every interleaving.
//
//   vorl::model([] {
//     vorl::sync::Arc<vorl::sync::atomic::AtomicUsize> n = vorl::sync::Arc<...>::new_(...);
//     auto t = vorl::thread::spawn([m = n] { ... });
//     ...
//   });
//
// The body runs again and again, each time on simulated threads, until every
// schedule (and every permitted atomic load result) within the settings'
// bounds has been tried. A failed assertion, a deadlock, a leak or a
// causality violation in any execution aborts with a report: the Panic
// thrown out of model(). Settings come from the environment on every call:
// VORL_MAX_BRANCHES, VORL_MAX_PREEMPTIONS, VORL_MAX_PERMUTATIONS,
// VORL_MAX_DURATION, VORL_CHECKPOINT_INTERVAL, VORL_CHECKPOINT_FILE,
// VORL_LOCATION, VORL_LOG, VORL_SEQ_CST, VORL_MAX_SPURIOUS_CAS, VORL_TRACE,
// VORL_REPLAY, VORL_REDUCTION, VORL_STACK_SIZE, VORL_WATCHDOG,
// VORL_PROGRESS, VORL_STRATEGY, VORL_RUNS, VORL_SEED and VORL_PCT_DEPTH.
//
// When a check fails, the failing execution is run once more with source
// positions on and its trace (every step of every thread, with values and
// positions, and a replay token) is written to standard error before the
// failure is thrown on, unchanged. VORL_TRACE=off leaves the trace out.
// VORL_REPLAY=<token> runs only the execution of that token, traced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorl/config.hpp"

namespace vorl {

struct Settings;

namespace rt::path { class Path; }

// The settings of one check and the check loop. (Named `model_` because
// `vorl::model` is the entry function.)
namespace model_ {

// How seq_cst atomic operations and fences are modelled.
enum class SeqCst : std::uint8_t {
  // A seq_cst load reads no seq_cst store older than another seq_cst store;
  // otherwise seq_cst acts as acq_rel.
  Default,
  // seq_cst stores, loads, read-modify-writes and fences take part in one
  // total order, the order in which they run.
  Strict,
};
// How much of the exploration is skipped as equivalent to explored
// executions (VORL_REDUCTION). None explores exactly as without the setting;
// Sleep adds sleep sets to the default back-tracking; Source explores with
// source sets and sleep sets, at most one execution per order of dependent
// operations in the common cases. Every tries every runnable thread at every
// scheduling decision, with no reduction at all: the reference the others
// are checked against, and slow. All three are turned off for a check with a
// preemption bound.
enum class Reduction : std::uint8_t { None, Sleep, Source, Every };
// Whether a check shows a progress line on standard error (VORL_PROGRESS):
// Auto shows it when standard error is a terminal.
enum class Progress : std::uint8_t { Auto, On, Off };
// How the executions of a check are chosen (VORL_STRATEGY). Exhaustive tries
// every one, within the bounds. Random runs `runs` executions, each choosing
// uniformly at every decision: a runnable thread, a store a load may read, a
// spurious wake-up or none. Pct runs `runs` executions of probabilistic
// concurrency testing: random distinct thread priorities and `pct_depth` - 1
// priority change points, always running the highest-priority runnable
// thread, which finds a bug that needs at most `pct_depth` orderings with a
// printed probability. Both draw from `seed` and are reproducible from it;
// reductions and preemption bounds do not apply to them.
enum class Strategy : std::uint8_t { Exhaustive, Random, Pct };

struct Builder {
  std::uint64_t max_threads = VORL_MAX_THREADS;
  std::uint64_t max_branches = 1000;
  std::optional<std::uint64_t> max_permutations;
  std::optional<std::chrono::seconds> max_duration;
  std::optional<std::uint64_t> preemption_bound;
  std::optional<std::string> checkpoint_file;
  std::uint64_t checkpoint_interval = 20000;
  bool expect_explicit_explore = false;
  bool location = false;
  bool log = false;
  SeqCst seq_cst = SeqCst::Default;
  std::uint64_t max_spurious_cas = 0;
  // Write the failing execution's trace to standard error (VORL_TRACE=on|off).
  bool trace = true;
  // Run only the execution of this replay token, traced (VORL_REPLAY).
  std::optional<std::string> replay;
  Reduction reduction = Reduction::None;
  // The stack of every model thread, in bytes; unset: 1 MiB.
  std::optional<std::uint64_t> stack_size;
  // How long the check may go without a scheduling decision before the
  // watchdog reports it and ends the process (VORL_WATCHDOG, in seconds; 0:
  // never). Code under test that blocks the OS thread for real (a std::mutex,
  // a blocking system call) stops every model thread of the check.
  std::chrono::seconds watchdog{30};
  Progress progress = Progress::Auto;
  Strategy strategy = Strategy::Exhaustive;
  // Executions of a random or pct check (VORL_RUNS).
  std::uint64_t runs = 10000;
  // The seed of a random or pct check (VORL_SEED); unset: drawn from the
  // clock, and printed.
  std::optional<std::uint64_t> seed;
  // The bug depth a pct check is made for (VORL_PCT_DEPTH, at least 1).
  std::uint64_t pct_depth = 3;

  // Reads the settings from the environment.
  static Builder new_();
  // Reads the settings from the environment, then takes each field of
  // `settings` whose variable is unset.
  static Builder new_(const Settings& settings);
  // Chaining setter for the checkpoint file.
  Builder& checkpoint_file_(std::string path) {
    checkpoint_file = std::move(path);
    return *this;
  }
  // The check loop: runs `f` once per explored execution.
  void check(std::function<void()> f) const;
};

namespace checkpoint {
rt::path::Path load_execution_path(const std::string& path);
void store_execution_path(const rt::path::Path& path, const std::string& file);
}  // namespace checkpoint

void model_impl(std::function<void()> f);
void model_impl(const Settings& settings, std::function<void()> f);
// The same for a body that the caller keeps alive for the whole check:
// run(body) runs it once. model() takes this way, so that a test file
// compiles no std::function of its own.
inline namespace VORL_LIMIT_NAMESPACE {
void model_ref(void (*run)(void*), void* body);
void model_ref(const Settings& settings, void (*run)(void*), void* body);
}  // namespace VORL_LIMIT_NAMESPACE

}  // namespace model_

// Settings given in code for one check, next to its body:
//
//   vorl::model(vorl::Settings{.preemption_bound = 2}, [] { ... });
//
// A field left empty takes its environment variable's value, or the default.
// A field set here is used unless its environment variable is set: the
// environment wins, so one run can widen or narrow any test's bounds without
// recompiling.
struct Settings {
  std::optional<std::uint64_t> max_branches = std::nullopt;         // VORL_MAX_BRANCHES
  std::optional<std::uint64_t> preemption_bound = std::nullopt;     // VORL_MAX_PREEMPTIONS
  std::optional<std::uint64_t> max_permutations = std::nullopt;     // VORL_MAX_PERMUTATIONS
  std::optional<std::chrono::seconds> max_duration = std::nullopt;  // VORL_MAX_DURATION
  std::optional<bool> location = std::nullopt;                      // VORL_LOCATION
  std::optional<model_::SeqCst> seq_cst = std::nullopt;             // VORL_SEQ_CST
  std::optional<std::uint64_t> max_spurious_cas = std::nullopt;     // VORL_MAX_SPURIOUS_CAS
  std::optional<model_::Reduction> reduction = std::nullopt;        // VORL_REDUCTION
  std::optional<std::chrono::seconds> watchdog = std::nullopt;      // VORL_WATCHDOG
  std::optional<model_::Progress> progress = std::nullopt;          // VORL_PROGRESS
  std::optional<model_::Strategy> strategy = std::nullopt;          // VORL_STRATEGY
  std::optional<std::uint64_t> runs = std::nullopt;                 // VORL_RUNS
  std::optional<std::uint64_t> seed = std::nullopt;                 // VORL_SEED
  std::optional<std::uint64_t> pct_depth = std::nullopt;            // VORL_PCT_DEPTH
};

// Runs the check of `f` with settings from the environment.
template <class F>
void model(F f) {
  model_::model_ref([](void* body) { (*static_cast<F*>(body))(); }, &f);
}

// Runs the check of `f` with `settings`, the environment taking precedence.
template <class F>
void model(const Settings& settings, F f) {
  model_::model_ref(settings, [](void* body) { (*static_cast<F*>(body))(); }, &f);
}

}  // namespace vorl
