// The model counting semaphore.
#include "rt/sync/semaphore.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"
#include "rt/sync/misuse.hpp"

namespace vorl::rt::semaphore {

namespace {
// How semaphore operations read in a trace; `n` is the count after the
// operation, `a` a release's permits. ACQUIRE with `flag` is an acquisition
// that blocked.
enum TraceOp : std::uint8_t { TRACE_ACQUIRE, TRACE_TRY_EMPTY, TRACE_TIMED_OUT, TRACE_RELEASE };

void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  switch (ev.op) {
    case TRACE_ACQUIRE:
      // The flag decides which reading applies: a blocked event carries no meaningful count, so
      // only the other branch prints `n`. Taking one of two permits reads "acquired (1 left)".
      out += ev.flag ? std::string("acquire -> blocked (no permit)")
                     : "acquire -> acquired (" + std::to_string(ev.n) + " left)";
      break;
    case TRACE_TRY_EMPTY:
      out += "try_acquire -> no permit";
      break;
    case TRACE_TIMED_OUT:
      out += "try_acquire -> timed out";
      break;
    // Stands for TRACE_RELEASE, the one remaining op; a new op needs its own case or it would
    // print as a release.
    default:
      out += "release(" + std::to_string(ev.a) + ") -> " + std::to_string(ev.n) + " available";
      break;
  }
}

trace::Event event(std::size_t obj, TraceOp op, Location location, std::ptrdiff_t count = 0) {
  return trace::Event{.render = &render, .obj = obj, .op = op, .n = static_cast<std::uint32_t>(count),
                      .location = location};
}

std::uint64_t seen(std::ptrdiff_t count) { return static_cast<std::uint64_t>(count); }

// Takes a free permit for the active thread, which is past its branch
// point: acquires the releases' clock, and when it took the last permit
// blocks every other thread waiting for one.
void take(Execution& e, const ObjectRef<State>& state, Location location) {
  State& s = get_mut(state, e.objects);
  const thread::Id me = e.threads.active_id();
  // Cleared before the scan below and before the thread moves on: a flag left set would let a
  // later take or release change this thread's run state while it is doing something else.
  s.acquiring[me.id] = false;
  s.timed[me.id] = false;
  if (s.count <= 0) internal_bug("semaphore acquisition ran with no permit free");
  // Reports the count as the operation found it, so it must precede the decrement; the trace event
  // below carries the count after it.
  spin::saw(e, state.index, spin::How::State, seen(s.count));
  --s.count;
  s.synchronize.sync_load(e.threads, Ordering::Acquire);
  trace::record(e.trace, e.threads, event(state.index, TRACE_ACQUIRE, location, s.count));
  // With permits left, the other waiters can still proceed and stay runnable.
  if (s.count > 0) return;
  for (thread::Thread& u : e.threads.threads) {
    // Picks threads parked at a pending acquisition and not yet blocked. Pending tries never set
    // `acquiring`, so they stay runnable and find the count at zero.
    if (u.id == me || !s.acquiring[u.id.id] || u.is_blocked() || !u.operation) continue;
    u.set_blocked(u.operation->location);
    if (e.trace != nullptr) [[unlikely]] {
      trace::Event blocked = event(state.index, TRACE_ACQUIRE, u.operation->location);
      blocked.flag = true;
      // Recorded under the blocked thread's id, since the active thread is the one that took the
      // permit.
      e.trace->record_as(u.id.id, blocked);
    }
  }
}

// Posts the active thread's blocking wait for a permit and returns once it
// may take one (or its timeout ended the wait).
void wait_for_permit(const ObjectRef<State>& state, Location location, bool timed) {
  // The flags must be set before the branch point: while this thread is parked there, other
  // threads' take and release find it through `acquiring`. A stale `timed_out` from an earlier
  // wait is cleared too.
  const bool empty = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const std::size_t me = e.threads.active_id().id;
    s.acquiring[me] = true;
    s.timed[me] = timed;
    s.timed_out[me] = false;
    return s.count == 0;
  });
  trace::Event blocked = event(state.index, TRACE_ACQUIRE, location);
  blocked.flag = true;
  object::branch_acquire(state, empty, location, blocked);
}
}  // namespace

Semaphore Semaphore::new_(std::ptrdiff_t count, std::ptrdiff_t max, const char* kind, Location location,
                          SourceLocation caller) {
  return execution([&](Execution& e) {
    // Establishes 0 <= count <= max, which take and release then preserve and which the
    // subtraction in release relies on.
    if (count < 0 || count > max) {
      std::string msg = "`";
      msg += kind;
      msg += "` created with " + std::to_string(count) + " permits, outside 0 to its maximum " +
             std::to_string(max);
      misuse::append_position(msg, caller);
      panic(std::move(msg), caller);
    }
    State s;
    s.count = count;
    s.max = max;
    s.kind = kind;
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, kind, location);
    return Semaphore{e.objects.handle(r, location)};
  });
}

void Semaphore::acquire(Location location) const {
  wait_for_permit(state, location, false);
  execution([&](Execution& e) { take(e, state, location); });
}

bool Semaphore::try_acquire(Location location) const {
  object::branch_opaque(state, location);
  return execution([&](Execution& e) {
    // The count is read only after the branch point, so it includes what other threads did while
    // this one was parked there.
    State& s = get_mut(state, e.objects);
    if (s.count > 0) {
      take(e, state, location);
      return true;
    }
    spin::saw(e, state.index, spin::How::State, seen(s.count));
    trace::record(e.trace, e.threads, event(state.index, TRACE_TRY_EMPTY, location));
    return false;
  });
}

bool Semaphore::try_acquire_timed(Location location) const {
  object::branch_opaque(state, location);
  enum class First : std::uint8_t { Taken, TimedOut, Wait };
  const First first = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    if (s.count > 0) {
      take(e, state, location);
      return First::Taken;
    }
    spin::saw(e, state.index, spin::How::State, seen(s.count));
    // No permit: the time may run out before one comes, or not.
    if (e.path.branch_spurious()) {
      trace::record(e.trace, e.threads, event(state.index, TRACE_TIMED_OUT, location));
      return First::TimedOut;
    }
    return First::Wait;
  });
  if (first != First::Wait) return first == First::Taken;
  wait_for_permit(state, location, true);
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const std::size_t me = e.threads.active_id().id;
    // take does not run on this path, so the flags it would have reset are cleared by hand;
    // otherwise a later release would still treat this thread as a waiter.
    if (s.timed_out[me]) {
      s.timed_out[me] = false;
      s.acquiring[me] = false;
      s.timed[me] = false;
      trace::record(e.trace, e.threads, event(state.index, TRACE_TIMED_OUT, location));
      return false;
    }
    take(e, state, location);
    return true;
  });
}

void Semaphore::release(std::ptrdiff_t n, Location location, SourceLocation caller) const {
  object::branch_opaque(state, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Compares against the room left rather than adding first, so a huge `n` cannot overflow the
    // count. With max 2 and count 1 the room is 1, so release(2) fails, and the count is still
    // unchanged when it does.
    if (n < 0 || n > s.max - s.count) {
      std::string msg = "`";
      msg += s.kind;
      msg += "`";
      msg += n < 0 ? " released a negative number of permits: release(" + std::to_string(n) + ")"
                   : " released past its maximum: release(" + std::to_string(n) + ") with " +
                         std::to_string(s.count) + " of at most " + std::to_string(s.max) + " permits available";
      misuse::append_position(msg, caller);
      panic(std::move(msg), caller);
    }
    s.count += n;
    s.synchronize.sync_store(e.threads, Ordering::Release);
    spin::unsettle(e);
    if (e.trace != nullptr) [[unlikely]] {
      trace::Event ev = event(state.index, TRACE_RELEASE, location, s.count);
      ev.a = static_cast<std::uint64_t>(n);
      trace::record(e.trace, e.threads, ev);
    }
    // Reached with zero only by release(0) on an empty semaphore: its clock is published, but
    // there is no permit to wake anyone for.
    if (s.count == 0) return;
    const thread::Id me = e.threads.active_id();
    // Wakes every blocked waiter, even for a single permit, so that any of them may be scheduled
    // first. After release(1) with two waiters, the first to run takes the count from 1 to 0, and
    // take blocks the other again.
    for (thread::Thread& u : e.threads.threads)
      if (u.id != me && s.acquiring[u.id.id] && u.is_blocked()) u.set_runnable();
  });
}

}  // namespace vorl::rt::semaphore
