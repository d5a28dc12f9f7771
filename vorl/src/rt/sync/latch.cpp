// The model latch.
#include "rt/sync/latch.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"
#include "rt/sync/misuse.hpp"

namespace vorl::rt::latch {

namespace {
// How latch operations read in a trace; `n` is the count after the
// operation, `a` a count_down's amount. WAIT with `flag` is a wait that
// blocked.
enum TraceOp : std::uint8_t { TRACE_COUNT_DOWN, TRACE_TRY_WAIT, TRACE_WAIT };

void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  switch (ev.op) {
    case TRACE_COUNT_DOWN:
      out += "count_down(" + std::to_string(ev.a) + ") -> " + std::to_string(ev.n);
      break;
    case TRACE_TRY_WAIT:
      out += ev.n == 0 ? std::string("try_wait -> open") : "try_wait -> " + std::to_string(ev.n) + " to go";
      break;
    default:
      out += ev.flag ? "wait -> waiting" : "wait -> open";
      break;
  }
}

// Fills the fields shared by all latch events. Callers add `a` or `flag` themselves where render
// needs them.
trace::Event event(std::size_t obj, TraceOp op, Location location, std::ptrdiff_t count) {
  return trace::Event{.render = &render, .obj = obj, .op = op, .n = static_cast<std::uint32_t>(count),
                      .location = location};
}
}  // namespace

// Zero is a valid count and gives a latch that is open from the start. The check precedes the
// insertion, so a rejected latch is never registered.
Latch Latch::new_(std::ptrdiff_t count, const char* kind, Location location, SourceLocation caller) {
  return execution([&](Execution& e) {
    if (count < 0) {
      std::string msg = "`";
      msg += kind;
      msg += "` created with a negative count: " + std::to_string(count);
      misuse::append_position(msg, caller);
      panic(std::move(msg), caller);
    }
    State s;
    s.count = count;
    s.kind = kind;
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, kind, location);
    return Latch{e.objects.handle(r, location)};
  });
}

void Latch::count_down(std::ptrdiff_t n, Location location, SourceLocation caller) const {
  object::branch_opaque(state, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Compared with the count as it stands after the branch point, and before anything is changed.
    // An amount of zero is accepted even on an open latch.
    if (n < 0 || n > s.count) {
      std::string msg = "`";
      msg += s.kind;
      msg += n < 0 ? "` counted down by a negative amount: count_down(" + std::to_string(n) + ")"
                   : "` counted down below zero: count_down(" + std::to_string(n) + ") with " +
                         std::to_string(s.count) + " left";
      misuse::append_position(msg, caller);
      panic(std::move(msg), caller);
    }
    s.count -= n;
    // Done by each call, not just the one that reaches zero, so that a waiter is ordered after all
    // of the threads that counted down.
    s.synchronize.sync_store(e.threads, Ordering::Release);
    spin::unsettle(e);
    if (e.trace != nullptr) [[unlikely]] {
      trace::Event ev = event(state.index, TRACE_COUNT_DOWN, location, s.count);
      ev.a = static_cast<std::uint64_t>(n);
      trace::record(e.trace, e.threads, ev);
    }
    // With a count of 3, count_down(2) leaves 1 and returns here; a following count_down(1)
    // reaches 0 and goes on to wake the waiters.
    if (s.count != 0) return;
    // The latch keeps no list of waiters; they are found as the blocked threads whose pending
    // operation is on this object.
    for (thread::Thread& u : e.threads.threads)
      if (u.is_blocked() && u.operation && u.operation->obj.index == state.index) u.set_runnable();
  });
}

bool Latch::try_wait(Location location) const {
  object::branch_opaque(state, location);
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    spin::saw(e, state.index, spin::How::State, static_cast<std::uint64_t>(s.count));
    trace::record(e.trace, e.threads, event(state.index, TRACE_TRY_WAIT, location, s.count));
    // Returns before the acquire below, so seeing a closed latch orders nothing for the caller.
    if (s.count != 0) return false;
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    return true;
  });
}

void Latch::wait(Location location) const {
  // Decides whether the branch below blocks. The count never rises, so a latch seen open here is
  // still open after the branch.
  const bool open = execution([&](Execution& e) { return get(state, e.objects).count == 0; });
  trace::Event blocked = event(state.index, TRACE_WAIT, location, 0);
  blocked.flag = true;
  object::branch_acquire(state, !open, location, blocked);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // One check is enough, with no loop: a blocked waiter is woken only once the count is zero,
    // and zero is final.
    if (s.count != 0) internal_bug("latch waiter resumed before the count reached zero");
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    trace::record(e.trace, e.threads, event(state.index, TRACE_WAIT, location, 0));
  });
}

}  // namespace vorl::rt::latch
