// Spin loops. A thread that waits for another in a loop gives up the
// processor in every turn (vorl::hint::spin_loop(), vorl::thread::yield_now()).
// Each thread records what it looks at between two yields, its Turn
// (rt/thread.hpp): which objects, and what it saw there. At a yield the turn
// ends, and the thread is parked (state Yield): it runs again only
//
//   - once something it saw has changed, so that its next turn could do
//     something else (it becomes runnable, and the scheduling decisions may
//     choose it from then on), or
//   - when no thread can run otherwise: then the parked thread that yielded
//     first runs one more turn.
//
// A turn that changed what another thread can see (a store of a new value,
// a message, a notification...) is no pure wait: its thread runs again as
// soon as another decision comes, as after any other yield.
//
// Nothing is lost by parking: a pure wait run again while nothing it saw has
// changed does exactly what it did before, so every outcome of the
// executions left out is reached by one that is explored. What changes is
// that two spinners no longer take turns for ever while the thread they wait
// for never runs.
//
// When every thread that can run is parked and nothing any of them saw
// changes, the parked threads take turns, one at a time, and each turn
// repeats the one before: the execution goes on until the branch limit. The
// limit's report then says that every thread is spinning, naming each
// spinner's yield (a livelock). A turn may differ from the one before for a
// while (a loop that counts its tries and gives up) without that report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/engine/execution.hpp"

namespace vorl::rt::spin {

// What a thread saw of one object (thread::Seen::how), and how a change is
// told:
enum class How : std::uint8_t {
  // An atomic load; the value read. Changed when a load by the thread could
  // now read another value (its loads after a yield read a store newer than
  // those it had seen, when there is one).
  Load,
  // An atomic read-modify-write; the value read. Changed when a latest store
  // holds another value.
  Rmw,
  // A lock, a channel or a plain-memory cell; state() of it. Changed when
  // state() differs.
  State,
};

// Thread `t` looked at object `obj` and saw `value`. Seeing the same object
// again with another value unsettles the turn: it changed while the thread
// ran.
inline void note(thread::Thread& t, std::size_t obj, How how, std::uint64_t value) noexcept {
  thread::Turn& turn = t.turn;
  const auto index = static_cast<std::uint32_t>(obj);
  for (std::size_t i = 0; i < turn.n; ++i) {
    thread::Seen& s = turn.seen[i];
    if (s.obj != index) continue;
    if (s.value != value) turn.unsettled = true;
    s.how = static_cast<std::uint8_t>(how);
    s.value = value;
    return;
  }
  if (turn.n == thread::Turn::CAPACITY) {
    turn.unsettled = true;
    return;
  }
  turn.seen[turn.n++] = thread::Seen{index, static_cast<std::uint8_t>(how), value};
}
// The active thread looked at object `obj` and saw `value`: How::Load or
// How::Rmw and the value read, or How::State and state() (when the caller
// knows it without looking it up).
inline void saw(execution_::Execution& e, std::size_t obj, How how, std::uint64_t value) {
  note(e.threads.active_mut(), obj, how, value);
}
// The active thread looked at the lock, channel or cell `obj`; records its
// state() now (before the thread's operation changes it).
void saw_state(execution_::Execution& e, std::size_t obj);
// The active thread's turn changed what another thread can see: it is no
// pure wait.
void unsettle(execution_::Execution& e) noexcept;

// The state of a lock, channel or cell as thread `thread` sees it: for a
// lock, whether another thread holds it (a reader-writer lock: 2 for a
// writer, 1 for readers); for a channel, its number of messages; for a cell,
// its latest write (the writing thread and its clock). Other objects: none.
std::optional<std::uint64_t> state(const object::Entry& entry, std::size_t thread);

// Whether the parked thread `t` waits on: its last turn was a pure wait and
// nothing it saw has changed.
bool looks_unchanged(const execution_::Execution& e, const thread::Thread& t);
inline bool waits(const execution_::Execution& e, const thread::Thread& t) {
  if (t.last_turn.unsettled) return false;
  return t.last_turn.n == 0 || looks_unchanged(e, t);
}
// Whether `t`'s turn so far does what its last turn did (a prefix of it).
bool repeats(const thread::Thread& t) noexcept;

// The report of the branch limit, reached by the execution that owns `path`:
// `base`, the limit's message; or the livelock report when every thread is
// spinning; or `base` with a hint when one thread made most of the branch
// points without a yield while another could run.
std::string limit_message(const path::Path& path, std::string_view base);
// The livelock report of execution `e`.
std::string livelock(const execution_::Execution& e);

}  // namespace vorl::rt::spin
