// What a check says about itself while it runs: a progress line on a
// terminal, progress records for a program reading the log, a statement of
// what a cut check covered, and a hint when a check is too large to finish.
//
// The check loop counts every execution into the estimator (a few words per
// new path entry) and looks at the watchdog's tick counter between
// executions, a relaxed load; everything else happens at most four times a
// second, on a tick:
//
//   line     (VORL_PROGRESS=on, or auto with standard error a terminal) one
//            status line, redrawn in place: the check's name, executions,
//            executions per second, elapsed time, the estimated total with
//            its spread over the last two seconds, and the time left. Closed,
//            and so erased, when the check ends.
//   records  (an Info filter for the target vorl::progress) every five
//            seconds a record "progress" with the line's figures as fields,
//            and at the end a record "done" with the outcome.
//   hint     once, on standard error: when a check that has run for ten
//            seconds is estimated to need more than ten minutes in all, the
//            settings that would finish it, with estimated counts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/engine/estimate.hpp"
#include "rt/engine/path.hpp"
#include "rt/engine/watchdog.hpp"

namespace vorl::rt::progress {

using Clock = std::chrono::steady_clock;

inline constexpr double RECORD_PERIOD_S = 5.0;
// Estimates kept for the spread: two seconds of ticks.
inline constexpr std::size_t RECENT = 8;

enum class Outcome : std::uint8_t { Complete, Cut, Failed };

struct Progress {
  estimate::Estimator tree;
  // The check's name: the label of its OS thread, or the thread's name.
  std::string name;
  bool line = false;
  bool records = false;
  bool hint = true;
  // The hint comes once the check has run `hint_after_s` and is estimated
  // to need more than `hint_over_s` in all.
  double hint_after_s = 10.0;
  double hint_over_s = 600.0;
  // What the hint need not suggest: source sets already in use (and the
  // bound, the tree's).
  bool source = false;
  // The number of executions a sampling search makes: its total, known from
  // the start. The estimate and the hint are then not used.
  std::optional<std::uint64_t> known_total;

  Clock::time_point start{};
  // The iteration this process started at (a resumed check's is later).
  std::uint64_t first = 1;
  std::uint64_t seen_ticks = 0;
  std::optional<std::size_t> slot;
  std::array<double, RECENT> recent{};
  std::size_t recent_count = 0;
  double next_record_s = RECORD_PERIOD_S;
  bool hinted = false;
};

// The check starts at iteration `first`.
void begin(Progress& p, std::uint64_t first);

// A tick has passed: the line, a record and the hint as they are due.
void on_tick(Progress& p, const path::Path& path, std::uint64_t executions);

// A search whose total is known estimates nothing: the same without the
// count.
inline void after_sample(Progress& p, const path::Path& path, std::uint64_t executions,
                         const watchdog::Watch& watch) {
  const std::uint64_t ticks = watch.ticks.load(std::memory_order_relaxed);
  if (ticks == p.seen_ticks) [[likely]]
    return;
  p.seen_ticks = ticks;
  on_tick(p, path, executions);
}

// The execution `executions` (counted from the check's first, resumed ones
// included) has ended with `path`. Cheap unless a tick has passed.
inline void after_execution(Progress& p, const path::Path& path, std::uint64_t executions,
                            const watchdog::Watch& watch) {
  estimate::count_execution(p.tree, path);
  after_sample(p, path, executions, watch);
}

// The path has stepped to its next execution.
inline void after_step(Progress& p, const path::Path& path) { estimate::count_step(p.tree, path); }

// The check ends after `executions`: the line goes, the final record is made.
void end(Progress& p, const path::Path& path, std::uint64_t executions, Outcome outcome) noexcept;

// "(about 3% of an estimated 4.1 million executions)" for a check cut after
// `executions`; empty when nothing is known (no execution has ended).
std::string covered(const Progress& p, const path::Path& path, std::uint64_t executions);

// "4,213", "about 41,000", "about 4.1 million": a count with two significant
// digits from 10,000 on.
std::string about(double count);

}  // namespace vorl::rt::progress
