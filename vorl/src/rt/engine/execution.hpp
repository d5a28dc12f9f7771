// One execution of the test body: the exploration path (the only part that
// survives to the next execution), the thread set, the object store and the
// bookkeeping maps. schedule() is the scheduling decision at every branch
// point; step() turns a finished execution into the next one.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>

#include "rt/sync/alloc.hpp"
#include "rt/sync/arc.hpp"
#include "rt/engine/lazy_static.hpp"
#include "rt/engine/object.hpp"
#include "rt/engine/path.hpp"
#include "rt/engine/reduction.hpp"
#include "rt/engine/thread.hpp"
#include "rt/engine/trace.hpp"
#include "rt/engine/watchdog.hpp"

namespace vorl::rt::execution_ {

class Execution {
 public:
  Id id;
  path::Path path;
  thread::Set threads;
  lazy_static::Set lazy_statics;
  object::ObjectStore objects;
  std::unordered_map<std::size_t, alloc::Allocation> raw_allocations;
  std::unordered_map<const void*, std::shared_ptr<arc::Arc>> arc_objs;
  std::size_t max_threads = 0;
  std::size_t max_history = 7;
  bool location = false;
  bool log = false;
  // Most spurious failures of compare_exchange_weak per thread (0: none).
  std::uint64_t max_spurious_cas = 0;
  // Set only while an execution is traced for a failure report or a replay.
  trace::Trace* trace = nullptr;
  // The check's progress as the watchdog sees it; null when it has none.
  watchdog::Watch* watch = nullptr;
  // The opt-in reduction of the exploration; none by default, and then none
  // of its code runs.
  std::unique_ptr<rt::reduction::Reduction> reduction;
  // A failure raised by a model operation inside a destructor, which must not
  // throw: raised at the thread's next branch point (schedule()), which is
  // also the end of its body. A thread stopped for good at a failure it could
  // not throw (scheduler::abandon_thread) leaves it here too: the scheduler
  // raises it as soon as the thread has let go.
  std::exception_ptr deferred_failure;
  // Whether the path's alternatives are explored; off for a search that
  // samples executions, which needs no back-tracking records.
  bool backtracking = true;

  Execution(std::size_t max_threads, std::size_t max_branches, std::optional<std::size_t> preemption_bound,
            bool exploring);
  Execution(Execution&&) = default;
  Execution& operator=(Execution&&) = default;
  // Hands the storage of the path, the object store and the thread table on
  // to the next execution created on this OS thread.
  ~Execution();

  // Adds a model thread on behalf of the active thread; it inherits the
  // spawner's clocks and is runnable but not active.
  thread::Id new_thread();
  // The scheduling decision; true when the caller must switch coroutines.
  bool schedule();
  // Consumes the finished execution: the next one, or none when the
  // exploration is complete.
  static std::optional<Execution> step(Execution self);
  // step() without moving the execution: false when the exploration is
  // complete (the execution is then left as it was, but for its path).
  bool step_in_place();
  // Readies the execution for a fresh one with an empty path (a sampling
  // search).
  void restart_in_place();
  void check_for_leaks() const;

  // Whether the default back-tracking rule runs, with the per-object access
  // records it reads: always without a reduction; with one, only while its
  // steering is off (its bookkeeping is then being measured); never while
  // executions are sampled.
  bool default_rule() const noexcept { return backtracking && (!reduction || !reduction->steer); }

 private:
  // The state of a new execution, but for the path.
  void reset(Id next_id);
};

}  // namespace vorl::rt::execution_
