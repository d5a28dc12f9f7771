// Opt-in reductions of the exploration, chosen with VORL_REDUCTION:
//
//   sleep   sleep sets over a back-tracking rule: for each thread's next
//           operation, each earlier dependent operation of another thread
//           that happens neither before it nor before a later such one gets
//           this thread (or, if it could not run there or sleeps there,
//           every thread awake there) as an alternative; an
//           operation on a notifier is never tried before a notification
//           that found the flag clear (a join's wait can only follow it);
//   source  source sets with sleep sets: at every thread choice, each race of
//           the chosen operation with an earlier one is reversed once, at the
//           entry of the earlier operation, by one thread that can start the
//           reversed order, judged once the operation is complete (at the
//           next scheduling entry). Races are found with a happens-before
//           clock of its own that joins every earlier dependent operation;
//   every   no reduction: every runnable thread is tried at every scheduling
//           entry (the reference for the other two; grows factorially).
//
// Guarantees: with no reduction the checker runs none of this code. With one,
// every execution that is not explored is equivalent (same operations of each
// thread, dependent ones in the same order) to one that is, so it reaches the
// same values, lock orders and failures. An execution that can only repeat an
// explored one (every runnable thread sleeps) is finished without new branch
// choices and counted as cut.
//
// Under a preemption bound (VORL_MAX_PREEMPTIONS), `every` tries every thread
// whose choice keeps the execution within the bound: any thread where the
// execution has preemptions left or the running thread cannot go on, else
// only the running thread. Sleep and source explore only such executions and
// reach the outcomes of all of them. An alternative is tried only where it
// stays within the bound. A race is also reversed from the latest entry
// where the running thread changed (the racing thread chosen there costs no
// more preemptions than the one that ran), races ordered only through a
// later race are reversed as well, and a lock's release races with another
// thread's acquisition. Source tries the racing thread itself, not any
// thread that could start the reversed order. Only a preempted thread that
// would have continued sleeps, and only after a step that neither blocks nor
// wakes another thread (none in the strict seq_cst model).
//
// Two operations are dependent exactly when the dependent-access table of the
// object store orders them: see dependent(). What an operation touches is
// derived in one place, footprint(), from the Action its branch point posts,
// so a primitive that posts actions takes part without further code.
//
// The record is a side table beside the path, one Side per path position:
// the threads asleep at a scheduling entry and what each thread would do if
// chosen there. All storage is reserved up front and reused across
// executions: a branch point allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "rt/engine/object.hpp"
#include "rt/engine/operation.hpp"
#include "rt/engine/path.hpp"
#include "rt/engine/vv.hpp"

namespace vorl::rt {
namespace execution_ { class Execution; }

namespace reduction {

// Every: no reduction at all; every runnable thread is tried at every
// scheduling entry. The reference the others are compared against.
enum class Mode : std::uint8_t { Sleep = 1, Source = 2, Every = 3 };
// "sleep", "source", "every"
const char* name(Mode mode) noexcept;

// How an operation touches its object. `Signal` is an operation on a
// notifier whose flag is clear: it publishes a notification nobody has seen.
// `Try` is a try to take a lock, whose outcome depends on whether a release
// came first; `Release` is a lock's release, made inside another operation
// (a blocking acquisition is ordered by the acquisitions, not the releases).
enum class Touch : std::uint8_t { None, Load, Write, RefInc, RefDec, Inspect, Send, Recv, Opaque, Signal, Try, Release };

inline constexpr std::uint32_t NO_OBJECT = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t NO_EVENT = std::numeric_limits<std::size_t>::max();

// The object an operation touches and how; `None` for a step that touches no
// object (a thread's first step, or the step after a yield).
struct Footprint {
  std::uint32_t obj = NO_OBJECT;
  Touch touch = Touch::None;
  bool operator==(const Footprint&) const = default;
};

// The footprint of `op`, posted by `thread`, read from the object store the
// operation names.
Footprint footprint(const object::ObjectStore& objects, const Operation& op, std::size_t thread);
// Whether the order of two operations can matter: same object, and the
// dependent-access table relates them in either order.
bool dependent(Footprint a, Footprint b) noexcept;

// One scheduling entry's side record (same index as the path's entry).
// `next` holds what a thread does from this entry, for the threads chosen
// there (in this execution or an earlier one with the same prefix) and the
// threads asleep there; the other threads' records are stale. An operation
// may also touch, between branch points, what its posted footprint does not
// cover (a lock released after another operation, a wait registered): `also`
// holds the first such access of each thread's operation from this entry,
// and `wide` marks operations with more, taken as dependent on every other.
struct Side {
  ThreadMask sleep = 0;
  ThreadMask wide = 0;
  std::array<Footprint, THREAD_CAPACITY> next{};
  std::array<Footprint, THREAD_CAPACITY> also{};
};

// One executed thread choice (source sets only).
struct Event {
  std::uint32_t pos = 0;
  std::uint8_t thread = 0;
  Footprint fp;
  std::int32_t prev_on_object = -1;
  std::int32_t prev_of_thread = -1;
  vv::VersionVec clock;
};

struct Reduction {
  Mode mode = Mode::Source;
  std::vector<Side> side;

  // Per execution.
  bool cut = false;
  std::size_t analyse_from = 0;
  // Entries before `resume_at` replay what the previous execution ran: their
  // events, clocks and side records are kept from it, and the hooks skip
  // them while `replaying`.
  std::size_t resume_at = 0;
  bool replaying = false;
  // Entries from here on are recorded by this execution.
  std::size_t fresh_from = 0;
  // The entry chosen() last saw, and the thread chosen there.
  std::size_t last_pos = NO_EVENT;
  std::uint8_t last_thread = 0;
  std::vector<Event> events;
  // The event of the operation the active thread was last chosen for.
  std::size_t current = NO_EVENT;
  // Per thread (sleep sets): the next operation whose races were last
  // back-tracked, and its object's latest event then; `checked` marks the
  // threads whose record still describes their posted operation.
  ThreadMask checked = 0;
  std::array<Footprint, THREAD_CAPACITY> checked_fp{};
  std::array<std::int32_t, THREAD_CAPACITY> checked_last{};
  // And the clock of its races then.
  std::array<vv::VersionVec, THREAD_CAPACITY> checked_later{};
  // Its races (events) still to be reversed (source sets): reversed at the
  // next scheduling entry, when everything the operation touched is known.
  std::vector<std::uint32_t> pending;
  std::vector<std::int32_t> last_event;
  std::array<std::int32_t, THREAD_CAPACITY> thread_last{};
  std::array<vv::VersionVec, THREAD_CAPACITY> clocks{};
  // Per thread, its clock when it was spawned and the event of the
  // operation that spawned it: where a kept prefix takes its clock from
  // when it has no event of its own there.
  std::array<vv::VersionVec, THREAD_CAPACITY> spawn_clock{};
  std::array<std::size_t, THREAD_CAPACITY> spawn_event{};

  // Over the whole check.
  std::uint64_t executions_cut = 0;

  // Off only to measure the bookkeeping (see steering()): every record is
  // kept, but the exploration is left to the default rule. What the
  // reduction would have changed is counted in `unapplied` instead.
  bool steer = true;
  std::uint64_t unapplied = 0;

  Reduction(Mode mode, std::size_t max_branches);
  Reduction(const Reduction&) = delete;
  Reduction& operator=(const Reduction&) = delete;
  // Hands the tables' storage on to the next check on this OS thread.
  ~Reduction();
};

// Measurement only, for the calling OS thread: with steering off, a
// Reduction made afterwards keeps every record of its mode (clocks, events,
// footprints, sleep sets, the races it would reverse) but neither marks
// alternatives nor moves or cuts a choice, and the default back-tracking pass
// runs beside it. A check then explores exactly the default's executions
// with the reduction's bookkeeping on top, so the two can be timed on the
// same executions. Not reachable from any setting.
void set_steering(bool on) noexcept;
bool steering() noexcept;

// Hooks of Execution; each runs only when the execution has a Reduction.
//
// The back-track pass before a thread choice (replaces the default pass).
void before_choice(execution_::Execution& e);
// A scheduling entry about to be recorded: computes its sleep set and moves
// the default choice off a sleeping thread, or cuts the execution.
void new_entry(execution_::Execution& e, std::span<path::Thread> seed);
// The active thread was chosen at path position `pos`.
void chosen(execution_::Execution& e, std::size_t pos);
// The active thread spawned `child`.
void spawned(execution_::Execution& e, std::size_t child);
// Accesses the active thread makes between branch points, as part of the
// operation it was last chosen for: a lock's release, and the registration
// of a wait on a condition variable.
void released(execution_::Execution& e, std::size_t obj);
void registered(execution_::Execution& e, std::size_t obj);
// The path moved to its next alternative: resets the per-execution state.
void next_execution(execution_::Execution& e);

// Saving a check between two executions (checkpoints). What the next
// execution needs from the ones before it is the side record of each entry of
// the path: the sleep set made when the entry was reached and the footprints
// of the threads asleep or chosen there. Events and clocks are rebuilt by
// running the path's prefix once more.
//
// The side records of `path`'s entries, one per entry; the footprints that
// are never read again (of threads neither asleep nor chosen at a
// scheduling entry) are left empty, and so is the record of an entry that
// is not a scheduling entry.
std::vector<Side> records(const Reduction& r, const path::Path& path);
// Takes `side`, one record per entry of the execution's path, as records of
// the executions before this one, in a check that starts from that path (a
// resumed check). Its first execution records the prefix afresh: the
// back-tracking of the prefix's entries repeats what was done when they first
// ran, which changes nothing.
void restore(execution_::Execution& e, std::span<const Side> side);

}  // namespace reduction
}  // namespace vorl::rt
