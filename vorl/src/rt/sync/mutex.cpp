// The model lock.
#include "rt/sync/mutex.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::mutex {

namespace {
// A guard moved to another thread and dropped there, or an unlock too many.
constexpr const char* NOT_HOLDER = " unlocked by thread #";
constexpr const char* NOT_HOLDER_END = ", which does not hold it";

// How lock operations read in a trace; `flag` marks a lock that blocked.
enum TraceOp : std::uint8_t { TRACE_LOCK, TRACE_UNLOCK, TRACE_TRY_BUSY, TRACE_GAVE_UP };

void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  if (ev.op == TRACE_UNLOCK) {
    out += "unlock";
  } else if (ev.op == TRACE_TRY_BUSY) {
    out += "try_lock -> held elsewhere";
  } else if (ev.op == TRACE_GAVE_UP) {
    out += "try_lock -> gave up";
  } else {
    out += ev.flag ? "lock -> blocked" : "lock -> acquired";
  }
}
}  // namespace

Mutex Mutex::new_(bool seq_cst, SourceLocation caller) {
  return execution([&](Execution& e) {
    State s;
    s.seq_cst = seq_cst;
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, "Mutex", location::capture(e.location, caller));
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::new", log::field("state", r),
                   log::field("seq_cst", seq_cst));
    return Mutex{e.objects.handle(r, location::capture(e.location, caller))};
  });
}

bool Mutex::is_locked() const {
  return execution([&](Execution& e) {
    const bool locked = get(state, e.objects).lock.has_value();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::is_locked", log::field("state", state),
                   log::field("is_locked", locked));
    return locked;
  });
}

void Mutex::acquire_lock(Location location) const {
  const bool locked = is_locked();
  object::branch_acquire(state, locked, location,
                         trace::Event{.render = &render, .obj = state.index, .op = TRACE_LOCK, .flag = true,
                                      .location = location});
  if (!post_acquire(location)) panic("expected to be able to acquire lock");
}

bool Mutex::post_acquire(Location location) const {
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    if (s.lock) return false;
    // Free: no other thread holds it (spin::state()).
    spin::saw(e, state.index, spin::How::State, 0);
    const thread::Id me = e.threads.active_id();
    s.lock = me;
    if (e.trace != nullptr) [[unlikely]]
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_LOCK, .location = location});
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    if (s.seq_cst) e.threads.seq_cst();
    for (thread::Thread& u : e.threads.threads) {
      if (u.id == me || !u.operation || u.operation->obj.index != state.index || s.trying[u.id.id]) continue;
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::post_acquire", log::field("state", state),
                     log::field("thread", u.id));
      u.set_blocked(u.operation->location);
      if (e.trace != nullptr) [[unlikely]]
        e.trace->record_as(u.id.id, trace::Event{.render = &render, .obj = state.index, .op = TRACE_LOCK,
                                                 .flag = true, .location = u.operation->location});
    }
    return true;
  });
}

bool Mutex::is_held_by_me() const {
  return execution([&](Execution& e) {
    const State& s = get(state, e.objects);
    return e.threads.is_active() && s.lock == e.threads.active_id();
  });
}

void Mutex::release_lock(std::string_view face) const {
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // No active thread: the execution already ended or deadlocked.
    if (!e.threads.is_active()) {
      s.lock.reset();
      return;
    }
    if (s.lock != e.threads.active_id()) [[unlikely]]
      panic("`" + std::string(face) + "`" + NOT_HOLDER + std::to_string(e.threads.active_id().id) + NOT_HOLDER_END);
    s.lock.reset();
    if (e.trace != nullptr) [[unlikely]]
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_UNLOCK, .location = {}});
    s.synchronize.sync_store(e.threads, Ordering::Release);
    if (s.seq_cst) e.threads.seq_cst();
    record_release(e, s.last_release, state.index, &s.failed_tries);
    const thread::Id me = e.threads.active_id();
    for (thread::Thread& u : e.threads.threads) {
      if (u.id == me || !u.operation || u.operation->obj.index != state.index || s.trying[u.id.id]) continue;
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::release_lock", log::field("state", state),
                     log::field("thread", u.id));
      u.set_runnable();
    }
  });
}

bool Mutex::try_acquire_lock(Location location) const {
  execution([&](Execution& e) { get_mut(state, e.objects).trying[e.threads.active_id().id] = true; });
  object::branch_opaque(state, location);
  const bool taken = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    s.trying[e.threads.active_id().id] = false;
    depend_on(e, s.last_release);
    spin::saw(e, state.index, spin::How::State, s.lock && *s.lock != e.threads.active_id() ? 1 : 0);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::try_acquire_lock", log::field("state", state),
                   log::field("is_locked", s.lock.has_value()));
    if (s.lock) {
      record_failed_try(e, s.failed_tries);
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_TRY_BUSY, .location = location});
    }
    return !s.lock.has_value();
  });
  if (taken && !post_acquire(location)) panic("expected to be able to acquire lock");
  return taken;
}

bool Mutex::wait_acquire(Location location, bool timed) const {
  const bool locked = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    s.timed[e.threads.active_id().id] = timed;
    return s.lock.has_value();
  });
  object::branch_acquire(state, locked, location,
                         trace::Event{.render = &render, .obj = state.index, .op = TRACE_LOCK, .flag = true,
                                      .location = location});
  const bool gave_up = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const std::size_t me = e.threads.active_id().id;
    s.timed[me] = false;
    if (!s.timed_out[me]) return false;
    s.timed_out[me] = false;
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_GAVE_UP, .location = location});
    return true;
  });
  if (gave_up) return false;
  if (!post_acquire(location)) panic("expected to be able to acquire lock");
  return true;
}

bool Mutex::timed_acquire_lock(Location location) const {
  return bounded(location, true);
}

bool Mutex::bounded_try_acquire_lock(Location location) const {
  return bounded(location, false);
}

bool Mutex::bounded(Location location, bool timed) const {
  const bool wait = execution([&](Execution& e) {
    const State& s = get(state, e.objects);
    const thread::Id me = e.threads.active_id();
    return s.retrying[me.id] && s.lock != me;
  });
  bool taken = false;
  if (wait) {
    taken = wait_acquire(location, true);
  } else if (try_acquire_lock(location)) {
    taken = true;
  } else if (timed) {
    // Held: by the caller itself (which no wait can end), or by another
    // thread: give up at once or wait.
    const bool give_up = execution([&](Execution& e) {
      return get(state, e.objects).lock == e.threads.active_id() || e.path.branch_spurious();
    });
    taken = !give_up && wait_acquire(location, true);
  }
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const thread::Id me = e.threads.active_id();
    // A try that failed on the caller's own hold waits for nothing.
    s.retrying[me.id] = !taken && s.lock != me;
  });
  return taken;
}

}  // namespace vorl::rt::mutex
