// The watchdog: one OS thread per process that watches every running check
// and reports one that has made no scheduling decision for its period.
//
// Model threads are coroutines on the OS thread that runs the check. Code
// under test that blocks that OS thread for real (a std::mutex held by another
// model thread, a blocking system call) stops every model thread of the check
// for ever, and the checker, which runs only at branch points, never learns of
// it. The check publishes its progress in a Watch: a counter bumped at every
// scheduling decision and, with positions captured, the position of each
// model thread's latest operation, all relaxed atomics written by the check's
// own thread alone (plain stores on x86-64). The watchdog compares the
// counter with what it saw before; when it has not moved for the whole
// period, it writes a report to standard error naming the check (the OS
// thread's name and the iteration), each model thread's last position, the
// thread that was running, and the likely cause, then ends the process with
// EXIT_STATUS: a blocked thread cannot be made to go on.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rt/engine/common.hpp"
#include "rt/engine/location.hpp"

namespace vorl::rt::watchdog {

// The exit status of a process ended by the watchdog (that of a failed test
// run).
inline constexpr int EXIT_STATUS = 101;

// The default period (VORL_WATCHDOG).
inline constexpr std::chrono::seconds DEFAULT_PERIOD{30};

// What one check shows the watchdog. Written by the check's OS thread; read
// by the watchdog's.
struct Watch {
  // Scheduling decisions so far, in all executions of the check.
  std::atomic<std::uint64_t> progress{0};
  // The check loop's iteration.
  std::atomic<std::uint64_t> iteration{0};
  // The model thread the scheduler resumed last, and the model threads of
  // the execution at that time.
  std::atomic<std::uint32_t> running{0};
  std::atomic<std::uint32_t> threads{0};
  // Per model thread, the position of its latest operation in this
  // execution (null: none, or positions are not captured).
  std::array<std::atomic<const location::Position*>, THREAD_CAPACITY> last{};
  // Bumped by the watchdog at every look (four times a second): the check's
  // clock for its progress line and records, read between executions.
  std::atomic<std::uint64_t> ticks{0};
  // Set before the watch is registered. A period of 0 reports no stall;
  // such a watch is registered only for its ticks.
  std::chrono::seconds period = DEFAULT_PERIOD;
  bool ticking = false;
  bool locations = false;
  pthread_t os_thread{};
  // The watchdog's own: the progress it saw last and when it changed.
  std::uint64_t seen = 0;
  // Looks in a row that saw no progress. Counted rather than timed: a
  // process stopped in a debugger stops the watchdog too, so a pause at a
  // breakpoint in the body is not taken for a blocked check.
  std::uint64_t still = 0;
};

// Hands `w` to the watchdog (started on first use) until unwatch(). A watch
// with a period of 0 is handed over only when it is ticking.
void watch(Watch& w);
void unwatch(Watch& w) noexcept;

// A new execution of the check begins: no thread has a position yet.
inline void new_execution(Watch& w, std::uint64_t iteration) noexcept {
  w.iteration.store(iteration, std::memory_order_relaxed);
  for (auto& p : w.last) p.store(nullptr, std::memory_order_relaxed);
}

// A scheduling decision of model thread `thread`, whose latest operation was
// at `at`. (The counter has one writer: no read-modify-write needed.)
inline void note_decision(Watch& w, std::size_t thread, Location at) noexcept {
  w.progress.store(w.progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Released: the watchdog reads the position record through it.
  if (at.is_captured()) w.last[thread].store(at.position, std::memory_order_release);
}

// The scheduler resumes model thread `thread` of `count`.
inline void note_resume(Watch& w, std::size_t thread, std::size_t count) noexcept {
  w.running.store(static_cast<std::uint32_t>(thread), std::memory_order_relaxed);
  w.threads.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
}

// The report on a check that made no progress for `stalled` (without a
// line end at the end of its last line).
std::string report(const Watch& w, std::chrono::seconds stalled);

}  // namespace vorl::rt::watchdog
