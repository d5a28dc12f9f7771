// The one-shot notification.
#include "rt/sync/notify.hpp"

#include "rt/engine/rt.hpp"

namespace vorl::rt {

namespace notify {

namespace {
// How notifications read in a trace; `flag` marks a wait that blocked. The
// notification behind a join handle reads as the join.
enum TraceOp : std::uint8_t { TRACE_NOTIFY, TRACE_WAIT };

void render(std::string& out, const trace::Event& ev, const trace::Trace& t) {
  // The object entry in the trace decides the wording; an index past the end of the object list
  // falls back to the plain notify and wait texts.
  const bool join = ev.obj < t.objects.size() && t.objects[ev.obj].joins.has_value();
  if (ev.op == TRACE_NOTIFY) {
    out += join ? "return (the joiner may go on)" : "notify";
  } else {
    out += join ? "join" : "wait";
    out += ev.flag ? " -> waiting" : " -> done";
  }
}
}  // namespace

Notify Notify::new_(bool seq_cst, bool spurious) {
  return execution([&](Execution& e) {
    State s;
    s.seq_cst = seq_cst;
    s.spurious = spurious;
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, "Notify", Location::disabled());
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::new", log::field("state", r),
                   log::field("seq_cst", seq_cst), log::field("spurious", spurious));
    return Notify{e.objects.handle(r, Location::disabled())};
  });
}

// Passes its branch point first, then publishes the clock, sets the flag and unparks the waiters
// with no further branch point, so the model cannot switch threads halfway through.
void Notify::notify(Location location) const {
  object::branch_opaque(state, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Pairs with the `sync_load` in `wait`, which is how the notifier's clock reaches the thread
    // that consumes the flag.
    s.synchronize.sync_store(e.threads, Ordering::Release);
    if (s.seq_cst) e.threads.seq_cst();
    s.notified = true;
    if (e.trace != nullptr) [[unlikely]]
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_NOTIFY, .location = location});
    // The split hands out the notifier apart from the threads before and after it, so it can be
    // passed to `unpark` while the others are changed, and the caller is never unparked by its own
    // call.
    auto [notifier, before, after] = e.threads.split_active();
    for (std::span<thread::Thread> others : {before, after}) {
      for (thread::Thread& u : others) {
        if (!u.operation || u.operation->obj.index != state.index) continue;
        VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::notify", log::field("state", state),
                       log::field("thread", u.id));
        u.unpark(notifier);
      }
    }
  });
}

void Notify::wait(Location location) const {
  struct First {
    bool spurious;
    bool notified;
  };
  const First first = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // The short circuit matters: `branch_spurious` adds a decision to the path only while this
    // object may still wake spuriously, so other waits do not multiply the executions.
    const bool spurious = s.might_spur() && e.path.branch_spurious();
    if (spurious) s.did_spur = true;
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::wait 1", log::field("state", state),
                   log::field("notified", s.notified), log::field("spurious", spurious));
    return First{spurious, s.notified};
  });
  if (first.spurious) {
    yield_once();
    return;
  }
  // The flag as read before the branch point picks the form: already set, the thread stays
  // runnable; clear, it blocks until `notify` unparks it.
  if (first.notified) {
    object::branch_opaque(state, location);
  } else {
    object::branch_acquire(
        state, true, location,
        trace::Event{.render = &render, .obj = state.index, .op = TRACE_WAIT, .flag = true, .location = location});
  }
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::wait 2", log::field("state", state));
    // Both forms must arrive here with the flag set. One notification completes one wait, since
    // the flag is cleared below.
    if (!s.notified) panic("assertion failed: state.notified");
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    if (s.seq_cst) e.threads.seq_cst();
    s.notified = false;
    if (e.trace != nullptr) [[unlikely]]
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_WAIT, .location = location});
  });
}

}  // namespace notify

}  // namespace vorl::rt
