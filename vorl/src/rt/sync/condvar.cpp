// The model condition variable.
#include "rt/sync/condvar.hpp"

#include "rt/engine/rt.hpp"
#include "rt/sync/choose.hpp"
#include "rt/sync/misuse.hpp"

namespace vorl::rt {

namespace condvar {

namespace {
// How condition-variable operations read in a trace. WAIT with `flag` is a
// wait that blocked, with `n` (a Wake) one that ended; NOTIFY_* carry the
// woken thread or count in `n` (`flag`: someone was woken).
enum TraceOp : std::uint8_t { TRACE_WAIT, TRACE_WAIT_END, TRACE_NOTIFY_ONE, TRACE_NOTIFY_ALL };

// Formats one condition-variable event for the trace. For example, a NOTIFY_ONE with flag set and
// n = 2 reads "notify_one -> woke #2", and with flag clear it reads "notify_one -> no waiter".
void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  switch (ev.op) {
    case TRACE_WAIT:
      out += "wait -> waiting (lock released)";
      break;
    case TRACE_WAIT_END: {
      // Indexed by the numeric value of Wake, so the order must match that enum: 0 Notified, 1
      // Spurious, 2 TimedOut.
      static constexpr const char* how[] = {"notified", "spurious wake-up", "timed out"};
      out += "wait -> ";
      out += how[ev.n < 3 ? ev.n : 0];
      break;
    }
    case TRACE_NOTIFY_ONE:
      out += ev.flag ? "notify_one -> woke #" + std::to_string(ev.n) : std::string("notify_one -> no waiter");
      break;
    default:
      out += "notify_all -> woke " + std::to_string(ev.n);
      break;
  }
}

constexpr const char* NOT_HELD = "`vorl::sync::Condvar` waited with a lock the thread does not hold: ";
constexpr const char* TWO_LOCKS = "`vorl::sync::Condvar` waited with two different locks at once: ";
constexpr const char* TWO_LOCKS_OTHER = " while thread #";
constexpr const char* TWO_LOCKS_END = " waits with another";

// Fails the check if the active thread cannot wait with `lock`: it must hold
// it, and every other thread waiting at once must wait with the same lock.
// Then records the lock as the one of the thread's wait.
void begin_wait(Execution& e, State& s, const mutex::Mutex& lock, const char* op, SourceLocation caller) {
  // Both checks run before the state changes, so a failed wait leaves no lock recorded. An empty
  // holder counts as not held, just like a holder that is another thread.
  const thread::Id me = e.threads.active_id();
  const std::optional<thread::Id>& holder = get(lock.state, e.objects).lock;
  if (!holder || *holder != me) {
    std::string msg = NOT_HELD;
    msg += op;
    misuse::append_position(msg, caller);
    panic(std::move(msg), caller);
  }
  // A slot stays set until its thread has resumed from the wait, so a thread already notified but
  // not yet run still counts here. If thread 1 waits with lock object 3 and thread 2 arrives with
  // lock object 5, the check fails and names thread #1.
  for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
    if (t == me.id || !s.wait_lock[t] || *s.wait_lock[t] == lock.state.index) continue;
    std::string msg = TWO_LOCKS;
    msg += op;
    misuse::append_position(msg, caller);
    msg += TWO_LOCKS_OTHER;
    msg += std::to_string(t);
    msg += TWO_LOCKS_END;
    panic(std::move(msg), caller);
  }
  s.wait_lock[me.id] = lock.state.index;
}

constexpr const char* NOT_NOTIFIED = "[vorl internal bug] condition variable waiter resumed without a notification";

// Which waiter notify_one wakes: the only one, or an explored choice.
std::size_t choose_waiter(path::Path& path, std::size_t n) { return n < 2 ? 0 : sync_choice::choose_one(path, n); }
}  // namespace

// Closes the gap by shifting later waiters down one place, which keeps arrival order: removing k =
// 1 from [4, 7, 9] leaves [4, 9] and returns 7. The caller must pass k below waiters_len, and must
// make the returned thread runnable itself.
thread::Id State::remove_waiter(std::size_t k) {
  const thread::Id id = waiters.at(k);
  for (std::size_t i = k + 1; i < waiters_len; ++i) waiters[i - 1] = waiters[i];
  --waiters_len;
  return id;
}

// Looks only at the first waiters_len slots, because slots past that may still hold ids of waiters
// already removed.
bool State::is_waiting(std::size_t thread_index) const noexcept {
  for (std::size_t i = 0; i < waiters_len; ++i)
    if (waiters[i].id == thread_index) return true;
  return false;
}

Condvar Condvar::new_(Location location) {
  return execution([&](Execution& e) {
    const Ref<State> r = e.objects.insert(State{});
    trace::created(e.trace, r.index, "Condvar", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::condvar", "Condvar::new", log::field("state", r));
    return Condvar{e.objects.handle(r, location)};
  });
}

Wake Condvar::wait(const mutex::Mutex& lock, Location location, bool timed, const char* op,
                   SourceLocation caller) const {
  const bool early = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    begin_wait(e, s, lock, op, caller);
    const thread::Id me = e.threads.active_id();
    // The path is asked only if this thread has not woken early since its last notification;
    // otherwise the wait has to block. That bound is what keeps a predicate loop from spinning
    // through early wake-ups forever.
    const bool spur = !s.did_spur[me.id] && e.path.branch_spurious();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::condvar", "Condvar::wait", log::field("state", state),
                   log::field("spurious", spur), log::field("timed", timed));
    if (spur) {
      s.did_spur[me.id] = true;
    } else {
      // Registering is what a notification races with: a notify before it
      // is lost, one after it wakes this thread.
      record_inline_access(e, s.last_access, state.index);
      // Cannot overrun the array: a thread registers once and then blocks until a notification or
      // timeout has removed it.
      s.waiters[s.waiters_len++] = me;
      s.timed[me.id] = timed;
      s.timed_out[me.id] = false;
    }
    return spur;
  });
  // Comes after the registration above, so a notifier that takes the lock from here on already
  // finds this thread among the waiters.
  lock.release_lock();
  // The result of an early wake-up, which never blocked: a timed wait reports it as a timeout, an
  // untimed one as spurious. A wait that did block overwrites it below.
  Wake wake = timed ? Wake::TimedOut : Wake::Spurious;
  if (!early) {
    object::branch_acquire(
        state, true, location,
        trace::Event{.render = &render, .obj = state.index, .op = TRACE_WAIT, .flag = true, .location = location});
    wake = execution([&](Execution& e) {
      State& s = get_mut(state, e.objects);
      const std::size_t me = e.threads.active_id().id;
      // Whoever resumes a waiter takes it off the list first, both on notification and on timeout,
      // so still being listed means something else made the thread runnable.
      if (s.is_waiting(me)) panic(NOT_NOTIFIED);
      s.timed[me] = false;
      // A timeout leaves did_spur as it was; only a real notification clears it and allows another
      // early wake-up.
      if (s.timed_out[me]) {
        s.timed_out[me] = false;
        return Wake::TimedOut;
      }
      s.did_spur[me] = false;
      return Wake::Notified;
    });
  }
  execution([&](Execution& e) {
    // Also runs for an early wake-up, since begin_wait recorded the lock in both cases. Clearing
    // it before the re-acquisition means a thread that is merely queuing for its lock does not
    // restrict which lock others wait with.
    get_mut(state, e.objects).wait_lock[e.threads.active_id().id].reset();
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_WAIT_END,
                               .n = static_cast<std::uint32_t>(wake), .location = location});
  });
  lock.acquire_lock(location);
  return wake;
}

void Condvar::notify_one(Location location) const {
  // Other threads may run at this branch point and start waiting, so the waiters are looked at
  // only afterwards.
  object::branch_opaque(state, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    if (s.waiters_len == 0) {
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_NOTIFY_ONE, .location = location});
      return;
    }
    const thread::Id woken = s.remove_waiter(choose_waiter(e.path, s.waiters_len));
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::condvar", "Condvar::notify_one", log::field("state", state),
                   log::field("thread", woken));
    e.threads[woken].set_runnable();
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_NOTIFY_ONE, .flag = true,
                               .n = static_cast<std::uint32_t>(woken.id), .location = location});
  });
}

void Condvar::notify_all(Location location) const {
  object::branch_opaque(state, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Recorded before the loop, which brings waiters_len down to zero and would lose the number
    // woken.
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_NOTIFY_ALL,
                               .n = static_cast<std::uint32_t>(s.waiters_len), .location = location});
    while (s.waiters_len > 0) {
      const thread::Id woken = s.remove_waiter(0);
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::condvar", "Condvar::notify_all", log::field("state", state),
                     log::field("thread", woken));
      e.threads[woken].set_runnable();
    }
  });
}

}  // namespace condvar

namespace object {

// Ends at most one timed wait per call, the first found in thread order, and returns whether a
// thread was made runnable. The timed_out flag set here is how the resumed operation learns why it
// woke.
bool fire_timeout(ObjectStore& store, thread::Set& threads) {
  for (thread::Thread& t : threads.threads) {
    if (!t.is_blocked() || !t.operation) continue;
    Entry& entry = store.at(t.operation->obj.index);
    if (auto* sem = std::get_if<semaphore::State>(&entry)) {
      if (!sem->timed[t.id.id]) continue;
      sem->timed_out[t.id.id] = true;
      t.set_runnable();
      return true;
    }
    // A lock's wait that gives up: it stops waiting and fails to take it.
    auto* m = std::get_if<mutex::State>(&entry);
    auto* rw = std::get_if<rwlock::State>(&entry);
    if ((m != nullptr && m->timed[t.id.id]) || (rw != nullptr && rw->timed[t.id.id])) {
      (m != nullptr ? m->timed_out : rw->timed_out)[t.id.id] = true;
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::timeout", log::field("thread", t.id));
      t.set_runnable();
      return true;
    }
    auto* s = std::get_if<condvar::State>(&entry);
    if (s == nullptr || !s->timed[t.id.id]) continue;
    // Waiters are kept in arrival order, not by thread index, so the position has to be searched
    // for. Removing the entry stops a later notification from being spent on this thread and
    // satisfies the check in Condvar::wait.
    for (std::size_t k = 0; k < s->waiters_len; ++k) {
      if (s->waiters[k].id != t.id.id) continue;
      s->remove_waiter(k);
      s->timed_out[t.id.id] = true;
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::condvar", "Condvar::timeout", log::field("thread", t.id));
      t.set_runnable();
      return true;
    }
  }
  return false;
}

}  // namespace object
}  // namespace vorl::rt
