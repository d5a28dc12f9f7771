// The model barrier.
#include "rt/sync/barrier.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"
#include "rt/sync/misuse.hpp"

namespace vorl::rt::barrier {

namespace {
// How barrier operations read in a trace; `a` is the phase, `n` the
// arrivals still missing after an arrival. WAIT with `flag` is a wait that
// blocked.
enum TraceOp : std::uint8_t { TRACE_ARRIVE, TRACE_DROP, TRACE_COMPLETE, TRACE_WAIT };

// For an arrival, `n` decides the wording: with `a` 3 and `n` 2 it prints "arrive -> phase 3, 2 to
// go", and `n` 0 marks the arrival that ended the phase. The default case is TRACE_WAIT.
void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  const std::string phase = "phase " + std::to_string(ev.a);
  switch (ev.op) {
    case TRACE_ARRIVE:
    case TRACE_DROP:
      out += ev.op == TRACE_DROP ? "arrive_and_drop -> " : "arrive -> ";
      out += ev.n == 0 ? phase + " complete, running its completion"
                       : phase + ", " + std::to_string(ev.n) + " to go";
      break;
    case TRACE_COMPLETE:
      out += phase + " done";
      break;
    default:
      out += ev.flag ? "wait -> waiting for " + phase : "wait -> " + phase + " done";
      break;
  }
}

// `n` is left at 0 for complete and wait events, whose rendering ignores it. For arrivals it is
// `remaining` after the subtraction, which arrive() has kept from going below zero.
trace::Event event(std::size_t obj, TraceOp op, Location location, std::uint64_t phase, std::ptrdiff_t n = 0) {
  return trace::Event{.render = &render, .obj = obj, .op = op, .a = phase, .n = static_cast<std::uint32_t>(n),
                      .location = location};
}

[[noreturn, gnu::cold]] void misuse(const State& s, const std::string& what, SourceLocation caller) {
  std::string msg = "`";
  msg += s.kind;
  msg += "` ";
  msg += what;
  misuse::append_position(msg, caller);
  panic(std::move(msg), caller);
}
}  // namespace

Barrier Barrier::new_(std::ptrdiff_t expected, const char* kind, Location location, SourceLocation caller) {
  return execution([&](Execution& e) {
    State s;
    s.expected = expected;
    s.remaining = expected;
    s.kind = kind;
    // Runs after `kind` is set, which the message prints, and before the insert, so a rejected
    // barrier is never registered. Zero is accepted, but then every arrive() fails because no
    // arrivals are left.
    if (expected < 0) misuse(s, "created with a negative expected count: " + std::to_string(expected), caller);
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, kind, location);
    return Barrier{e.objects.handle(r, location)};
  });
}

Arrival Barrier::arrive(std::ptrdiff_t n, bool drop, Location location, SourceLocation caller) const {
  // Other threads may run at this branch point, so the state is fetched and checked only after it.
  object::branch_opaque(state, location);
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const std::string call = drop ? std::string("arrive_and_drop()") : "arrive(" + std::to_string(n) + ")";
    if (n <= 0) misuse(s, "arrived with a count that is not positive: " + call, caller);
    // Tested before the count: `remaining` is 0 during a completion, so the next check would also
    // fire, but with a less precise message.
    if (s.completing)
      misuse(s, "arrived while the completion of phase " + std::to_string(s.phase) +
                    " runs: more arrivals than expected in that phase: " + call,
             caller);
    if (n > s.remaining)
      misuse(s, "arrived more times than expected in phase " + std::to_string(s.phase) + ": " + call + " with " +
                    std::to_string(s.remaining) + " arrivals left",
             caller);
    // With 3 expected, arrive(2) leaves 1 and a following arrive(1) leaves 0, which makes that
    // arrival the last.
    s.remaining -= n;
    if (drop) ++s.dropped;
    s.arrivals.sync_store(e.threads, Ordering::Release);
    spin::unsettle(e);
    trace::record(e.trace, e.threads,
                  event(state.index, drop ? TRACE_DROP : TRACE_ARRIVE, location, s.phase, s.remaining));
    // Captures the phase number now, because complete() advances it and the caller's later wait()
    // must name the phase it arrived in.
    const Arrival arrival{s.phase, s.remaining == 0};
    if (arrival.last) {
      // The completion runs after every arrival of the phase.
      s.completing = true;
      // Without this acquire, the completion's reads of plain memory written before the other
      // arrivals would be reported as races.
      s.arrivals.sync_load(e.threads, Ordering::Acquire);
    }
    return arrival;
  });
}

void Barrier::complete(Location location) const {
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Only a last arrival sets `completing`, so a call without one, or a second call for the same
    // phase, stops here.
    if (!s.completing) internal_bug("barrier phase completed twice");
    s.completing = false;
    // Not a branch point, but it decides what a later arrival finds: an
    // access made inside the last arrival's step.
    record_inline_access(e, s.last_access, state.index);
    s.completed.sync_store(e.threads, Ordering::Release);
    trace::record(e.trace, e.threads, event(state.index, TRACE_COMPLETE, location, s.phase));
    // Advancing the phase is what releases waiters, since wait() tests for a phase greater than
    // its own. The trace event above is recorded first so that it names the phase that ended.
    ++s.phase;
    // Drops take effect only here: with 3 expected and one drop, the next phase starts with
    // `remaining` at 2. The refill must follow the subtraction.
    s.expected -= s.dropped;
    s.dropped = 0;
    s.remaining = s.expected;
    // A fresh clock keeps the next phase's last arrival from being ordered after arrivals of this
    // phase through the barrier.
    s.arrivals = Synchronize{};
    for (thread::Thread& u : e.threads.threads)
      if (u.is_blocked() && u.operation && u.operation->obj.index == state.index) u.set_runnable();
  });
}

void Barrier::wait(std::uint64_t phase, Location location) const {
  // Phases count up from 0, so a wait for phase 0 finds it done once the state's phase is 1 or
  // more, and then does not block.
  const bool done = execution([&](Execution& e) { return get(state, e.objects).phase > phase; });
  trace::Event blocked = event(state.index, TRACE_WAIT, location, phase);
  blocked.flag = true;
  object::branch_acquire(state, !done, location, blocked);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Compares with <= rather than testing for phase + 1, since later phases may also have ended
    // before this thread runs again.
    if (s.phase <= phase) internal_bug("barrier waiter resumed before its phase was complete");
    spin::saw(e, state.index, spin::How::State, s.phase);
    s.completed.sync_load(e.threads, Ordering::Acquire);
    trace::record(e.trace, e.threads, event(state.index, TRACE_WAIT, location, phase));
  });
}

}  // namespace vorl::rt::barrier
