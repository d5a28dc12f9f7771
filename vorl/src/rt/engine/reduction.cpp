// Sleep sets, source sets and the footprints they compare.
#include "rt/engine/reduction.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "rt/engine/execution.hpp"
#include "rt/engine/recycle.hpp"

namespace vorl::rt::reduction {

namespace {

constexpr const char* TARGET = "vorl::rt::reduction";

thread_local bool steering_on = true;

using Bound = std::optional<std::uint8_t>;

// Marks thread marker `t` to be tried, unless the reduction only keeps its
// records.
void mark(Reduction& r, path::Thread& t) noexcept {
  if (r.steer) {
    path::explore(t);
  } else {
    ++r.unapplied;
  }
}

// One direction of the dependent-access table: does an operation touching as
// `x` depend on an earlier one touching as `y`?
constexpr bool after(Touch x, Touch y) noexcept {
  switch (x) {
    case Touch::Load:
      return y == Touch::Write;
    case Touch::Write:
      return y == Touch::Load || y == Touch::Write;
    case Touch::RefInc:
      return y == Touch::Inspect;
    case Touch::RefDec:
      return y == Touch::RefDec;
    case Touch::Inspect:
      return y == Touch::RefInc || y == Touch::RefDec;
    // A send decides what a receive (or a try to receive) finds.
    case Touch::Send:
    case Touch::Recv:
      return y == Touch::Send || y == Touch::Recv;
    case Touch::Opaque:
      return y != Touch::Release;
    case Touch::Signal:
      return true;
    case Touch::Try:
      return y == Touch::Opaque || y == Touch::Try || y == Touch::Release;
    case Touch::Release:
      return y == Touch::Try;
    case Touch::None:
      return false;
  }
  return true;
}

constexpr std::size_t TOUCHES = static_cast<std::size_t>(Touch::Release) + 1;

// Per touch, the touches it is dependent with in either order, as a mask
// indexed by Touch; a step that touches nothing depends on nothing.
constexpr std::array<std::uint16_t, TOUCHES> DEPENDENT = [] {
  std::array<std::uint16_t, TOUCHES> table{};
  for (std::size_t x = 1; x < TOUCHES; ++x)
    for (std::size_t y = 1; y < TOUCHES; ++y)
      if (after(static_cast<Touch>(x), static_cast<Touch>(y)) || after(static_cast<Touch>(y), static_cast<Touch>(x)))
        table[x] = static_cast<std::uint16_t>(table[x] | (1u << y));
  return table;
}();
static_assert(static_cast<std::size_t>(Touch::None) == 0);

// The same, for a search under a preemption bound, where a lock's release
// also races with another thread's acquisition: whether the acquisition
// blocks until the release decides whether switching away from its thread
// costs a preemption, so an order in which it comes first (and blocks) may
// be within the bound where the other is not.
constexpr std::array<std::uint16_t, TOUCHES> DEPENDENT_BOUNDED = [] {
  std::array<std::uint16_t, TOUCHES> table = DEPENDENT;
  constexpr auto opaque = static_cast<std::size_t>(Touch::Opaque);
  constexpr auto release = static_cast<std::size_t>(Touch::Release);
  table[opaque] = static_cast<std::uint16_t>(table[opaque] | (1u << release));
  table[release] = static_cast<std::uint16_t>(table[release] | (1u << opaque));
  return table;
}();

ThreadMask bit(std::size_t thread) noexcept { return thread_bit(thread); }

// Threads whose marker at `s` satisfies `pred`.
template <class Pred>
ThreadMask markers(const path::Schedule& s, Pred pred) noexcept {
  ThreadMask mask = 0;
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (pred(s.threads[i])) mask |= bit(i);
  return mask;
}

// Threads tried, being tried or to be tried at `s`.
ThreadMask backtrack_set(const path::Schedule& s) noexcept {
  return markers(s, [](path::Thread t) {
    return t == path::Thread::Pending || t == path::Thread::Active || t == path::Thread::Visited;
  });
}

ThreadMask skip_set(const path::Schedule& s) noexcept {
  return markers(s, [](path::Thread t) { return t == path::Thread::Skip; });
}

// Marks every thread of `mask` at `s` to be tried.
void explore_all(Reduction& r, path::Schedule& s, ThreadMask mask) noexcept {
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (mask & bit(i)) mark(r, s.threads[i]);
}

// Threads that can be chosen at `s` within the preemption bound: any, while
// the execution has preemptions left there or no thread would continue there
// (no choice is a preemption); once it has none, only the thread that would
// continue.
ThreadMask within_bound(const path::Schedule& s, Bound bound) noexcept {
  if (!bound || s.preemptions < *bound || !s.initial_active) return ALL_THREAD_BITS;
  return bit(*s.initial_active);
}

// Marks thread `i` at `s` to be tried, if it can be chosen there within the
// bound.
void mark(Reduction& r, path::Schedule& s, std::size_t i, Bound bound) noexcept {
  if (within_bound(s, bound) & bit(i)) mark(r, s.threads[i]);
}

// Marks every thread of `mask` at `s` that can be chosen there within the
// bound to be tried.
void explore_all(Reduction& r, path::Schedule& s, ThreadMask mask, Bound bound) noexcept {
  explore_all(r, s, static_cast<ThreadMask>(mask & within_bound(s, bound)));
}

// The latest scheduling entry at or before `at` (a scheduling entry) where
// the running thread changed, or the first scheduling entry. A thread chosen
// there in place of the one that ran costs no more preemptions than that one
// did: where the order of an operation and a later one is reversed, a bounded
// search tries it there too, so that the reversed order can run the later
// thread before the whole stretch of the earlier one and still have the
// preemptions it needs after that.
std::size_t switch_point(const path::Path& path, std::size_t at) {
  const auto* s = &std::get<path::Schedule>(path.branches.entries[at]);
  while (s->prev) {
    const path::Schedule& p = get(*s->prev, path.branches);
    if (s->active_thread_index() != p.active_thread_index()) break;
    at = s->prev->index;
    s = &p;
  }
  return at;
}

// A record is written when its entry is first reached, before it is read,
// so the table grows in steps and is handed to the next check as it is.
[[gnu::noinline, gnu::cold]] void grow_side(Reduction& r, std::size_t pos) {
  r.side.resize(std::max(pos + 1, 2 * r.side.size()));
}

inline Side& side_at(Reduction& r, std::size_t pos) {
  if (pos >= r.side.size()) [[unlikely]] grow_side(r, pos);
  return r.side[pos];
}

// The scheduling entry at or before `pos` that takes part in exploration.
path::Schedule* exploring_schedule_at_or_before(path::Path& path, std::size_t pos, std::size_t& found) {
  for (std::size_t i = pos + 1; i-- > 0;) {
    if (i >= path.branches.len()) continue;
    if (auto* s = std::get_if<path::Schedule>(&path.branches.entries[i]); s && s->exploring) {
      found = i;
      return s;
    }
  }
  return nullptr;
}

// e happens before a thread whose clock is `c`.
bool covered(const Event& e, const vv::VersionVec& c) noexcept {
  return e.clock.versions[e.thread] <= c.versions[e.thread];
}

// Tries `thread` at `s`, or every thread awake there if it cannot run there
// or sleeps there.
void try_thread(Reduction& r, path::Schedule& s, const Side& sd, std::size_t thread, Bound bound) noexcept {
  const auto awake = static_cast<ThreadMask>(~sd.sleep);
  if (!path::is_disabled(s.threads[thread]) && (awake & bit(thread))) {
    mark(r, s, thread, bound);
    return;
  }
  explore_all(r, s, awake, bound);
}

// The back-track request of the dependent-access pass, with sleep sets: a
// thread asleep at the entry is already covered there. Under a preemption
// bound the request is also made at the switch point of the entry.
void sleep_backtrack(execution_::Execution& e, std::size_t point, std::size_t thread, Footprint fp) {
  std::size_t at = 0;
  path::Schedule* s = exploring_schedule_at_or_before(e.path, point, at);
  if (s == nullptr || thread >= THREAD_CAPACITY) return;
  const Side& sd = side_at(*e.reduction, at);
  // The operation recorded there published a notification nobody had seen:
  // nothing on that notifier can move before it (a wait, blocked there or
  // not yet posted, has nothing to consume; another notification commutes).
  if (const std::optional<std::size_t> ran = s->active_thread_index();
      ran && sd.next[*ran].touch == Touch::Signal && sd.next[*ran].obj == fp.obj)
    return;
  Reduction& r = *e.reduction;
  const Bound bound = e.path.preemption_bound;
  try_thread(r, *s, sd, thread, bound);
  if (!bound) return;
  const std::size_t j = switch_point(e.path, at);
  if (auto& sj = std::get<path::Schedule>(e.path.branches.entries[j]); j != at && sj.exploring)
    try_thread(r, sj, side_at(r, j), thread, bound);
}

// A race reversed at `s` under a preemption bound, where `initials` can
// start the reversed order. Which thread starts it decides how many
// preemptions the order takes (a thread that starts it and is preempted by
// the racing one costs one more than the racing one running first), so one
// thread tried there does not stand for another: the racing thread is tried
// if it can start the order, else every thread that can. A thread asleep
// there stands for the orders it starts (see tried_before()).
void reverse_bounded(Reduction& r, path::Schedule& s, const Side& sd, ThreadMask initials, std::size_t thread,
                     Bound bound) noexcept {
  const ThreadMask want = (initials & bit(thread)) ? bit(thread) : initials;
  if (want & skip_set(s)) {
    explore_all(r, s, static_cast<ThreadMask>(want & ~sd.sleep), bound);
  } else if (!(want & (backtrack_set(s) | sd.sleep))) {
    // None of them can run there: try every thread that can.
    explore_all(r, s, static_cast<ThreadMask>(skip_set(s) & ~sd.sleep), bound);
  }
}

// The race of event `ie` with the operation of `thread` about to run with
// clock `clock`: at the entry of `ie`, make sure some thread that can start
// the reversed order is tried.
void reverse_race(execution_::Execution& e, std::size_t ie, std::size_t thread, const vv::VersionVec& clock) {
  Reduction& r = *e.reduction;
  const Event& first = r.events[ie];
  auto* s = std::get_if<path::Schedule>(&e.path.branches.entries[first.pos]);
  if (s == nullptr || !s->exploring) return;
  // Nothing on a notifier can move before a notification that found its flag
  // clear: a wait has nothing to consume yet, another notification commutes.
  if (first.fp.touch == Touch::Signal) return;

  // The operations after `first` that do not happen after it, then this one:
  // the threads whose first such operation follows none of the others can
  // start that order.
  ThreadMask seen = 0;
  ThreadMask initials = 0;
  std::array<std::uint32_t, THREAD_CAPACITY> first_seen_at{};
  auto consider = [&](std::size_t t, const vv::VersionVec& c) {
    if (seen & bit(t)) return;
    bool minimal = true;
    for (std::size_t q = 0; q < THREAD_CAPACITY && minimal; ++q)
      if ((seen & bit(q)) && c.versions[q] >= first_seen_at[q]) minimal = false;
    seen |= bit(t);
    first_seen_at[t] = c.versions[t];
    if (minimal) initials |= bit(t);
  };
  for (std::size_t i = ie + 1; i < r.events.size(); ++i) {
    const Event& ev = r.events[i];
    if (covered(first, ev.clock)) continue;
    consider(ev.thread, ev.clock);
  }
  consider(thread, clock);

  if (const Bound bound = e.path.preemption_bound) {
    reverse_bounded(r, *s, side_at(r, first.pos), initials, thread, bound);
    // The same reversal from the switch point, started by this operation's
    // thread: the order in which it runs before the whole stretch of the
    // earlier operation's thread.
    const std::size_t j = switch_point(e.path, first.pos);
    auto& sj = std::get<path::Schedule>(e.path.branches.entries[j]);
    if (j != first.pos && sj.exploring) try_thread(r, sj, side_at(r, j), thread, bound);
    return;
  }
  const Side& sd = side_at(r, first.pos);
  if (initials & (backtrack_set(*s) | sd.sleep)) return;
  const ThreadMask candidates = initials & skip_set(*s);
  if (candidates & bit(thread)) {
    mark(r, s->threads[thread]);
  } else if (candidates != 0) {
    mark(r, s->threads[static_cast<std::size_t>(std::countr_zero(candidates))]);
  } else {
    // No thread that starts the order can run there: try every thread that
    // can and is not asleep.
    explore_all(r, *s, static_cast<ThreadMask>(skip_set(*s) & ~sd.sleep));
  }
}

// Whether every operation dependent on `b` is dependent on `a`.
bool covers(Footprint a, Footprint b) noexcept {
  if (a.obj != b.obj) return false;
  if (a.obj == NO_OBJECT) return true;
  const unsigned ours = DEPENDENT[static_cast<std::size_t>(a.touch)];
  return (DEPENDENT[static_cast<std::size_t>(b.touch)] & ~ours) == 0;
}

// The races of an operation of thread `t` with footprint `fp` and clock
// `clock`: the dependent operations of other threads on its object that do
// not happen before it, latest first; `on_race` gets the index of each. An
// earlier one that happens before a later one is ordered through it and is
// no race, unless the search is `bounded`. Returns the clock joined with
// every race.
//
// In a search under a preemption bound, dependence is DEPENDENT_BOUNDED, and
// the reversal of the later race may need more preemptions than the bound
// leaves: the execution in which this operation runs between the two, where
// the earlier race is the latest, is then never run. Reversing the earlier
// race itself may need fewer.
//
// The walk stops at the first event that is ordered before this operation
// (its own thread's, dependent on it, or already happening before it) and
// is dependent on everything this operation is: every earlier dependent
// event is dependent on that one too, so happens before it, and no earlier
// event can be a race.
template <class OnRace>
vv::VersionVec races_of(const Reduction& r, std::size_t t, Footprint fp, const vv::VersionVec& clock, bool bounded,
                        OnRace&& on_race) {
  vv::VersionVec later;
  const std::array<std::uint16_t, TOUCHES>& table = bounded ? DEPENDENT_BOUNDED : DEPENDENT;
  const unsigned wanted = table[static_cast<std::size_t>(fp.touch)];
  for (std::int32_t i = r.last_event[fp.obj]; i >= 0; i = r.events[static_cast<std::size_t>(i)].prev_on_object) {
    const Event& ev = r.events[static_cast<std::size_t>(i)];
    const unsigned theirs = table[static_cast<std::size_t>(ev.fp.touch)];
    const bool dep = (theirs >> static_cast<unsigned>(fp.touch)) & 1u;
    const bool last = (wanted & ~theirs) == 0;
    const bool ordered = ev.thread == t || covered(ev, clock) || (!bounded && covered(ev, later));
    if (ordered || !dep) {
      if (ordered && last) break;
      continue;
    }
    on_race(static_cast<std::size_t>(i));
    later.join(ev.clock);
    if (last && !bounded) break;
  }
  return later;
}

constexpr std::size_t MAX_EVENTS = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

[[noreturn, gnu::cold, gnu::noinline]] void too_many_events() {
  panic("Model exceeded the maximum number of operations one execution can record with VORL_REDUCTION set (" +
        std::to_string(MAX_EVENTS) + "); VORL_MAX_BRANCHES does not raise this limit.");
}

// Appends the event of thread `t` at path position `pos`.
void push_event(Reduction& r, std::size_t pos, std::size_t t, Footprint fp, const vv::VersionVec& clock) {
  // Events refer to each other by 32-bit indices and hold 32-bit positions.
  if (r.events.size() >= MAX_EVENTS || pos > std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
    too_many_events();
  const auto index = static_cast<std::int32_t>(r.events.size());
  const std::int32_t prev = fp.obj != NO_OBJECT ? std::exchange(r.last_event[fp.obj], index) : -1;
  r.events.push_back(Event{static_cast<std::uint32_t>(pos), static_cast<std::uint8_t>(t), fp, prev,
                           std::exchange(r.thread_last[t], index), clock});
}

// An access of the active thread between branch points, part of the
// operation it was last chosen for: recorded as one more event at that
// operation's entry, with its races handled like those of the operation.
void inline_access(execution_::Execution& e, Footprint fp) {
  Reduction& r = *e.reduction;
  if (r.mode == Mode::Every || r.cut || r.replaying || r.current >= r.events.size()) return;
  const std::size_t t = e.threads.active_id().id;
  if (r.events[r.current].thread != t) return;
  const std::size_t pos = r.events[r.current].pos;
  Side& sd = side_at(r, pos);
  if (!covers(r.events[r.current].fp, fp)) {
    if (sd.also[t].touch == Touch::None) {
      sd.also[t] = fp;
    } else if (!covers(sd.also[t], fp)) {
      sd.wide |= bit(t);
    }
  }

  if (fp.obj >= r.last_event.size()) r.last_event.resize(fp.obj + 1, -1);
  const bool source = r.mode == Mode::Source && pos >= r.analyse_from;
  const vv::VersionVec later =
      races_of(r, t, fp, r.clocks[t], e.path.preemption_bound.has_value(), [&](std::size_t race) {
        if (source) {
          r.pending.push_back(static_cast<std::uint32_t>(race));
        } else if (r.mode == Mode::Sleep) {
          sleep_backtrack(e, r.events[race].pos, t, fp);
        }
      });
  // The whole operation now follows what this access follows.
  r.clocks[t].join(later);
  for (std::size_t i = r.current; i < r.events.size(); ++i) r.events[i].clock.join(later);
  push_event(r, pos, t, fp, r.clocks[t]);
}

// The races of the operation the active thread was last chosen for, once it
// is complete: a lock it released or a wait it registered after its branch
// point may order it after more than its branch point saw, and a thread
// whose operation follows another's cannot start the reversed order.
void reverse_pending(execution_::Execution& e) {
  Reduction& r = *e.reduction;
  if (!r.cut && r.current < r.events.size()) {
    const std::size_t t = r.events[r.current].thread;
    const vv::VersionVec clock = r.clocks[t];
    for (const std::uint32_t ie : r.pending) reverse_race(e, ie, t, clock);
  }
  r.pending.clear();
}

}  // namespace

const char* name(Mode mode) noexcept {
  return mode == Mode::Sleep ? "sleep" : mode == Mode::Source ? "source" : "every";
}

Footprint footprint(const object::ObjectStore& objects, const Operation& op, std::size_t thread) {
  Footprint fp;
  fp.obj = static_cast<std::uint32_t>(op.obj.index);
  fp.touch = Touch::Opaque;
  // The most frequent first: an atomic's operation is never a try.
  if (const auto* a = std::get_if<atomic::Action>(&op.action)) {
    fp.touch = *a == atomic::Action::Load ? Touch::Load : Touch::Write;
    return fp;
  }
  // A try to take a lock (its `trying` flag is up while it is posted).
  auto trying = [&](const auto* lock) { return lock != nullptr && thread < THREAD_CAPACITY && lock->trying[thread]; };
  if (op.obj.index < objects.len()) {
    const object::Entry& entry = objects.entries[op.obj.index];
    if (trying(std::get_if<mutex::State>(&entry)) || trying(std::get_if<rwlock::State>(&entry))) {
      fp.touch = Touch::Try;
      return fp;
    }
  }
  if (const auto* a = std::get_if<arc::Action>(&op.action)) {
    fp.touch = *a == arc::Action::RefInc ? Touch::RefInc : *a == arc::Action::RefDec ? Touch::RefDec : Touch::Inspect;
  } else if (const auto* a = std::get_if<mpsc::Action>(&op.action)) {
    fp.touch = *a == mpsc::Action::MsgSend ? Touch::Send : Touch::Recv;
  } else if (op.obj.index < objects.len()) {
    if (const auto* n = std::get_if<notify::State>(&objects.entries[op.obj.index]); n && !n->notified)
      fp.touch = Touch::Signal;
  }
  return fp;
}

bool dependent(Footprint a, Footprint b) noexcept {
  if (a.obj != b.obj || a.obj == NO_OBJECT) return false;
  return (DEPENDENT[static_cast<std::size_t>(a.touch)] >> static_cast<unsigned>(b.touch)) & 1u;
}

void set_steering(bool on) noexcept { steering_on = on; }
bool steering() noexcept { return steering_on; }

Reduction::Reduction(Mode mode_, std::size_t max_branches) : mode(mode_), steer(steering_on) {
  // Room for a small execution up front; the tables grow with the first
  // long execution and are reused afterwards, by this check's executions and
  // by the next check on this OS thread. Sizing them for the branch limit
  // would cost a small check more than its executions. A side record is
  // written when its entry is first reached, so the records a previous check
  // left are overwritten before they are read.
  const std::size_t room = std::min<std::size_t>(max_branches, 256);
  side = recycle::take_vector<Side>(room);
  if (mode != Mode::Every) {
    pending = recycle::take_vector<std::uint32_t>(4 * THREAD_CAPACITY);
    events = recycle::take_vector<Event>(room);
    // Grows with the objects that have events (see chosen()).
    last_event = recycle::take_vector<std::int32_t>(room);
    thread_last.fill(-1);
    spawn_event.fill(NO_EVENT);
  }
}

Reduction::~Reduction() {
  recycle::keep_vector(side);
  recycle::keep_cleared(events);
  recycle::keep_cleared(pending);
  recycle::keep_cleared(last_event);
}

void before_choice(execution_::Execution& e) {
  Reduction& r = *e.reduction;
  if (r.replaying) {
    // What a replayed entry would back-track, it did when it first ran.
    if (e.path.pos_() < r.resume_at) return;
    r.replaying = false;
  }
  if (!r.pending.empty()) reverse_pending(e);
  if (r.mode != Mode::Sleep || r.cut) return;
  // For each thread's next operation, every race: a dependent operation of
  // another thread that happens neither before it nor before a later race.
  // At the entry of each, this thread is to be tried (or every thread awake
  // there, if it could not run there or sleeps there). The latest race alone
  // is not enough: where its reversal is cut by a sleeping thread, an
  // earlier one may be the only way to the order.
  //
  // Nothing new on its object since this operation was last looked at: its
  // races are the ones already handled. Until the thread runs, its operation
  // and its clock stay, and what decides its footprint besides the operation
  // (a notifier's flag, a lock's try) changes only with an event on the
  // object.
  for (const thread::Thread& th : e.threads.threads) {
    if (!th.operation) continue;
    const std::size_t t = th.id.id;
    if (t < THREAD_CAPACITY && (r.checked & bit(t)) && r.checked_last[t] == r.last_event[r.checked_fp[t].obj]) continue;
    const Footprint fp = footprint(e.objects, *th.operation, t);
    if (fp.obj >= r.last_event.size()) continue;
    if (t < THREAD_CAPACITY) {
      r.checked |= bit(t);
      r.checked_fp[t] = fp;
      r.checked_last[t] = r.last_event[fp.obj];
    }
    const vv::VersionVec later = races_of(r, t, fp, r.clocks[t], e.path.preemption_bound.has_value(),
                                          [&](std::size_t race) { sleep_backtrack(e, r.events[race].pos, t, fp); });
    if (t < THREAD_CAPACITY) r.checked_later[t] = later;
  }
}

namespace {

// Whether a thread other than the one that would continue can be chosen at
// the scheduling entry about to be recorded with `seed`, within the
// preemption bound (preemptions counted as path::Path::branch_thread does).
bool preemption_left(const path::Path& path, std::span<const path::Thread> seed) {
  const Bound bound = path.preemption_bound;
  if (!bound) return true;
  const std::optional<Ref<path::Schedule>> prev = path.last_schedule();
  if (!prev) return *bound > 0;
  const path::Schedule& p = get(*prev, path.branches);
  const std::optional<std::size_t> ran = p.active_thread_index();
  if (p.preemptions_(ran) < *bound) return true;
  // Where the thread that ran cannot go on, no choice is a preemption.
  return !ran || *ran >= seed.size() || !path::is_active(seed[*ran]);
}

// Whether the step thread `i` takes from the entry of `sd` can neither
// block nor wake another thread: an access to an atomic or a shared
// pointer's count, or a step that touches nothing, and nothing between
// branch points.
bool quiet(const Side& sd, std::size_t i) noexcept {
  switch (sd.next[i].touch) {
    case Touch::None:
    case Touch::Load:
    case Touch::Write:
    case Touch::RefInc:
    case Touch::RefDec:
    case Touch::Inspect:
      return sd.also[i].touch == Touch::None && !(sd.wide & bit(i));
    default:
      return false;
  }
}

// The threads tried at the scheduling entry at `pos` (side record `sd`)
// before the one chosen there; they sleep after it while they do not depend
// on what it does.
//
// Under a preemption bound, only the thread that would have continued
// there, and only if its step is quiet(). An execution in which it runs
// later is then equivalent to one in which it ran first, with no more
// preemptions: the thread chosen in its place preempts it either way, and
// what the threads in between do, and whether each of them could go on
// where it was switched away from, is the same. Any other thread moved to
// the front adds a preemption, and a step that releases a lock, sends or
// notifies can wake a thread that blocks in between (a switch that cost
// nothing there would cost a preemption): in both cases the order that
// ran it first may be over the bound while this one is not.
//
// With strict sequential consistency, under a bound nothing sleeps: a
// seq_cst fence, made between branch points, orders the seq_cst stores of
// every atomic, so a store moved to the front may pass another thread's
// fence that no footprint shows.
ThreadMask tried_before(const execution_::Execution& e, std::size_t pos, const Side& sd) {
  const auto& s = std::get<path::Schedule>(e.path.branches.entries[pos]);
  const ThreadMask visited = markers(s, [](path::Thread t) { return t == path::Thread::Visited; });
  if (!e.path.preemption_bound) return visited;
  if (e.threads.seq_cst_strict || !s.initial_active || !quiet(sd, *s.initial_active)) return 0;
  return static_cast<ThreadMask>(visited & bit(*s.initial_active));
}

}  // namespace

void new_entry(execution_::Execution& e, std::span<path::Thread> seed) {
  Reduction& r = *e.reduction;
  if (r.mode == Mode::Every) {
    if (!preemption_left(e.path, seed)) return;
    for (path::Thread& t : seed) mark(r, t);
    return;
  }
  if (r.cut) return;
  const std::size_t pos = e.path.pos_();
  Side& sd = side_at(r, pos);
  const std::size_t n = e.threads.threads.size();

  // Asleep here: whoever slept or was fully tried at the previous entry and
  // does not depend on what ran there. What a sleeping thread would do is
  // what it did when it was tried, so its footprint is carried over; the
  // footprint of a thread chosen here is recorded by chosen(), and no other
  // thread's is ever read.
  // (A thread's `also` is read only where it was chosen or sleeps, so the
  // others are left as they are.)
  sd.sleep = 0;
  sd.wide = 0;
  // The previous scheduling entry is the one chosen() last saw; only an
  // entry this execution did not record can hold threads tried there.
  if (r.last_pos != NO_EVENT) {
    const std::size_t ran = r.last_thread;
    const Side& ps = side_at(r, r.last_pos);
    if (!(ps.wide & bit(ran))) {
      ThreadMask carried = ps.sleep;
      if (r.last_pos < r.fresh_from) carried |= tried_before(e, r.last_pos, ps);
      carried &= static_cast<ThreadMask>(~(bit(ran) | ps.wide));
      const Footprint ran_fp[] = {ps.next[ran], ps.also[ran]};
      for (; carried != 0; carried &= static_cast<ThreadMask>(carried - 1)) {
        const auto i = static_cast<std::size_t>(std::countr_zero(carried));
        const Footprint fp[] = {ps.next[i], ps.also[i]};
        bool dep = false;
        for (const Footprint a : fp)
          for (const Footprint b : ran_fp) dep = dep || dependent(a, b);
        if (dep) continue;
        sd.sleep |= bit(i);
        sd.next[i] = ps.next[i];
        sd.also[i] = ps.also[i];
      }
    }
  }
  if (sd.sleep == 0) return;
  if (!r.steer) {
    ++r.unapplied;
    return;
  }

  std::size_t active = n;
  for (std::size_t i = 0; i < n; ++i)
    if (seed[i] == path::Thread::Active) active = i;
  if (active == n || !(sd.sleep & bit(active))) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (seed[i] == path::Thread::Skip && !(sd.sleep & bit(i))) {
      seed[active] = path::Thread::Skip;
      seed[i] = path::Thread::Active;
      return;
    }
  }
  // Every runnable thread sleeps: whatever follows repeats an explored
  // execution. Finish it without recording alternatives.
  r.cut = true;
  ++r.executions_cut;
  e.path.exploring = false;
  VORL_LOG_EVENT(log::Level::Debug, TARGET,
                 "redundant execution cut at branch " + std::to_string(pos) + ": every runnable thread sleeps");
}

void chosen(execution_::Execution& e, std::size_t pos) {
  Reduction& r = *e.reduction;
  if (r.mode == Mode::Every || r.cut || r.replaying) return;
  const thread::Thread& active = e.threads.active_();
  const std::size_t t = active.id.id;
  Side& sd = side_at(r, pos);
  // The race walk before this choice may have found it already (sleep sets).
  const bool known = t < THREAD_CAPACITY && (r.checked & bit(t)) && active.operation &&
                     r.checked_last[t] == r.last_event[r.checked_fp[t].obj];
  const Footprint fp = known ? r.checked_fp[t]
                       : active.operation ? footprint(e.objects, *active.operation, t)
                                          : Footprint{};
  if (t < THREAD_CAPACITY) sd.next[t] = fp;
  vv::VersionVec clock = r.clocks[t];
  sd.wide &= static_cast<ThreadMask>(~bit(t));
  sd.also[t] = Footprint{};

  r.last_pos = pos;
  r.last_thread = static_cast<std::uint8_t>(t);
  r.checked &= static_cast<ThreadMask>(~bit(t));

  if (fp.obj != NO_OBJECT) {
    if (fp.obj >= r.last_event.size()) r.last_event.resize(fp.obj + 1, -1);
    // Only sleep sets walk before the choice; that walk joined the races
    // already, and sleep sets keep no list of them here.
    const bool source = r.mode == Mode::Source && pos >= r.analyse_from;
    clock.join(known ? r.checked_later[t]
                     : races_of(r, t, fp, clock, e.path.preemption_bound.has_value(), [&](std::size_t race) {
                         if (source) r.pending.push_back(static_cast<std::uint32_t>(race));
                       }));
  }
  clock.inc(active.id);
  r.clocks[t] = clock;

  r.current = r.events.size();
  push_event(r, pos, t, fp, clock);
}

void spawned(execution_::Execution& e, std::size_t child) {
  Reduction& r = *e.reduction;
  if (r.mode == Mode::Every || r.cut || r.replaying || child >= THREAD_CAPACITY) return;
  r.clocks[child] = r.clocks[e.threads.active_id().id];
  r.spawn_clock[child] = r.clocks[child];
  r.spawn_event[child] = r.current;
}

void released(execution_::Execution& e, std::size_t obj) {
  inline_access(e, Footprint{static_cast<std::uint32_t>(obj), Touch::Release});
}

void registered(execution_::Execution& e, std::size_t obj) {
  inline_access(e, Footprint{static_cast<std::uint32_t>(obj), Touch::Opaque});
}

void next_execution(execution_::Execution& e) {
  Reduction& r = *e.reduction;
  r.cut = false;
  r.current = NO_EVENT;
  r.pending.clear();
  r.checked = 0;
  // Operations replayed before the entry that changed had their races
  // reversed when they first ran.
  const std::size_t len = e.path.branches.len();
  r.analyse_from = len;
  if (len > 0 && std::holds_alternative<path::Schedule>(e.path.branches.entries[len - 1])) r.analyse_from = len - 1;
  r.fresh_from = len;
  r.last_pos = NO_EVENT;
  if (r.mode == Mode::Every) return;

  // Everything before the last scheduling entry replays as it ran, the
  // accesses its operations made between branch points included (they are
  // complete by the time that entry is reached): keep those events and
  // drop the rest, undoing their links in reverse order.
  std::size_t resume = 0;
  for (std::size_t i = len; i-- > 0;) {
    if (std::holds_alternative<path::Schedule>(e.path.branches.entries[i])) {
      resume = i;
      break;
    }
  }
  std::size_t keep = r.events.size();
  while (keep > 0 && r.events[keep - 1].pos >= resume) --keep;
  for (std::size_t i = r.events.size(); i-- > keep;) {
    const Event& ev = r.events[i];
    if (ev.fp.obj != NO_OBJECT) r.last_event[ev.fp.obj] = ev.prev_on_object;
  }
  r.resume_at = resume;
  r.replaying = resume > 0;

  // A thread's clock is that of its latest event, or the one it was spawned
  // with if it has none yet.
  const auto kept = static_cast<std::int32_t>(keep);
  for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
    std::int32_t& i = r.thread_last[t];
    while (i >= kept) i = r.events[static_cast<std::size_t>(i)].prev_of_thread;
    r.clocks[t] = i >= 0 ? r.events[static_cast<std::size_t>(i)].clock
                  : r.spawn_event[t] < keep ? r.spawn_clock[t]
                                            : vv::VersionVec{};
  }
  r.events.erase(r.events.begin() + kept, r.events.end());
}

std::vector<Side> records(const Reduction& r, const path::Path& path) {
  std::vector<Side> out(path.branches.len());
  for (std::size_t i = 0; i < out.size() && i < r.side.size(); ++i) {
    const auto* s = std::get_if<path::Schedule>(&path.branches.entries[i]);
    if (s == nullptr) continue;
    const Side& sd = r.side[i];
    const ThreadMask read = static_cast<ThreadMask>(
        sd.sleep | markers(*s, [](path::Thread t) { return t == path::Thread::Active || t == path::Thread::Visited; }));
    out[i].sleep = sd.sleep;
    out[i].wide = sd.wide;
    for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
      if (!(read & bit(t))) continue;
      out[i].next[t] = sd.next[t];
      out[i].also[t] = sd.also[t];
    }
  }
  return out;
}

void restore(execution_::Execution& e, std::span<const Side> side) {
  Reduction& r = *e.reduction;
  for (std::size_t i = 0; i < side.size(); ++i) side_at(r, i) = side[i];
  // As between two executions of one check, but with no events kept: the
  // whole prefix is run as new.
  next_execution(e);
  r.resume_at = 0;
  r.replaying = false;
}

}  // namespace vorl::rt::reduction
