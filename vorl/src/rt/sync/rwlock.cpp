// The model reader-writer lock.
#include "rt/sync/rwlock.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::rwlock {

namespace {
// A release by a thread that does not hold the lock in that mode: an unlock
// too many, or a guard moved to another thread and dropped there. By Face,
// then reader (0) or writer (1).
constexpr const char* NOT_HOLDER[4][2] = {
    {"`vorl::sync::RwLockReadGuard` dropped by thread #", "`vorl::sync::RwLockWriteGuard` dropped by thread #"},
    {"`vorl::sync::shared_mutex` unlock_shared by thread #", "`vorl::sync::shared_mutex` unlock by thread #"},
    {"`vorl::std_::shared_mutex` unlock_shared by thread #", "`vorl::std_::shared_mutex` unlock by thread #"},
    {"`vorl::std_::shared_timed_mutex` unlock_shared by thread #",
     "`vorl::std_::shared_timed_mutex` unlock by thread #"},
};
constexpr const char* NOT_HOLDER_READ = ", which does not hold it for reading";
constexpr const char* NOT_HOLDER_WRITE = ", which does not hold it for writing";

// A hold counts only in the mode asked for: a thread that holds the lock for writing does not hold
// it for reading. Readers are looked up by thread index, so a thread has at most one read hold to
// its name.
bool holds(const State& s, thread::Id me, bool writer) {
  if (!s.lock) return false;
  if (writer) {
    const auto* w = std::get_if<Write>(&*s.lock);
    return w != nullptr && w->writer == me;
  }
  const auto* r = std::get_if<Read>(&*s.lock);
  return r != nullptr && r->readers[me.id];
}

// How reader-writer lock operations read in a trace: `flag` is the write
// mode; `n` says what happened (TraceResult).
enum TraceResult : std::uint32_t { TRACE_ACQUIRED, TRACE_BLOCKED, TRACE_BUSY, TRACE_RELEASED, TRACE_GAVE_UP };

void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  const char* mode = ev.flag ? "write" : "read";
  switch (ev.n) {
    case TRACE_ACQUIRED:
      out += mode;
      out += " lock -> acquired";
      break;
    case TRACE_BLOCKED:
      out += mode;
      out += " lock -> blocked";
      break;
    case TRACE_BUSY:
      out += "try_";
      out += mode;
      out += " -> held elsewhere";
      break;
    case TRACE_GAVE_UP:
      out += "try_";
      out += mode;
      out += " -> gave up";
      break;
    default:
      out += mode;
      out += " unlock";
      break;
  }
}

trace::Event event(std::size_t obj, Action action, TraceResult what, Location location) {
  return trace::Event{.render = &render, .obj = obj, .flag = action == Action::Write, .n = what, .location = location};
}

constexpr const char* NOT_ACQUIRED = "expected to be able to acquire lock";

// Lets `release` drop the `Read` value with its last reader. Left in place with no reader set, it
// would still count as locked for a writer.
bool readers_left(const Read& r) {
  for (bool b : r.readers)
    if (b) return true;
  return false;
}
}  // namespace

// Tells whether a hold conflicts with `action`, whoever the holder is. With threads 0 and 2
// reading, a read gets false and a write true; with a writer inside, both get true, even for the
// writer itself.
bool State::is_locked_for(Action action) const noexcept {
  if (!lock) return false;
  return action == Action::Write || std::holds_alternative<rwlock::Write>(*lock);
}

RwLock RwLock::new_(Location location) {
  return execution([&](Execution& e) {
    const Ref<State> r = e.objects.insert(State{});
    trace::created(e.trace, r.index, "RwLock", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::rwlock", "RwLock::new", log::field("state", r));
    return RwLock{e.objects.handle(r, location)};
  });
}

void RwLock::acquire(Action action, Location location) const {
  // Taken before the branch point: it decides whether the thread enters that point blocked or
  // merely as one more runnable thread.
  const bool locked = execution([&](Execution& e) { return get(state, e.objects).is_locked_for(action); });
  object::branch_acquire(state, rt::Action{action}, locked, location,
                         event(state.index, action, TRACE_BLOCKED, location));
  if (action == Action::Read)
    execution([&](Execution& e) { depend_on(e, get(state, e.objects).last_read_release); });
  // By the time the thread is picked the lock has to admit it: `release` wakes waiters only once
  // the lock is free, and `post_acquire` blocks again those that conflict with a new holder.
  if (!post_acquire(action, location)) panic(NOT_ACQUIRED);
}

bool RwLock::try_acquire(Action action, Location location) const {
  // Set before the branch point so that another thread's `post_acquire` does not block this one
  // while its try is pending. A try must be able to run and find the lock held.
  execution([&](Execution& e) { get_mut(state, e.objects).trying[e.threads.active_id().id] = true; });
  object::branch_action(state, rt::Action{action}, location);
  const bool free = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    s.trying[e.threads.active_id().id] = false;
    // The outcome of a try depends on the latest release in either mode, whereas a blocking read
    // registers only the latest read release.
    depend_on(e, s.last_release);
    spin::saw_state(e, state.index);
    if (s.is_locked_for(action)) {
      // The list goes to `record_release` at the next release, which ties that release to the
      // tries that failed before it.
      record_failed_try(e, s.failed_tries);
      trace::record(e.trace, e.threads, event(state.index, action, TRACE_BUSY, location));
    }
    return !s.is_locked_for(action);
  });
  // No branch point lies between the check above and this call, so a lock found free is still free
  // here.
  if (free && !post_acquire(action, location)) panic(NOT_ACQUIRED);
  return free;
}

// The waiting half of the bounded and timed forms. It differs from `acquire` in that the thread
// can come back from the branch point without the lock, which `timed_out` reports.
bool RwLock::wait_acquire(Action action, Location location) const {
  const bool locked = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    s.timed[e.threads.active_id().id] = true;
    return s.is_locked_for(action);
  });
  object::branch_acquire(state, rt::Action{action}, locked, location,
                         event(state.index, action, TRACE_BLOCKED, location));
  const bool gave_up = execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const std::size_t me = e.threads.active_id().id;
    s.timed[me] = false;
    if (!s.timed_out[me]) return false;
    // Both flags are cleared before leaving, otherwise the thread's next wait would take this
    // one's outcome for its own.
    s.timed_out[me] = false;
    trace::record(e.trace, e.threads, event(state.index, action, TRACE_GAVE_UP, location));
    return true;
  });
  if (gave_up) return false;
  if (action == Action::Read)
    execution([&](Execution& e) { depend_on(e, get(state, e.objects).last_read_release); });
  if (!post_acquire(action, location)) panic(NOT_ACQUIRED);
  return true;
}

bool RwLock::timed_acquire(Action action, Location location) const { return bounded(action, location, true); }

bool RwLock::bounded_try_acquire(Action action, Location location) const {
  return bounded(action, location, false);
}

// Picks one of three routes: a wait if an earlier bounded call in this mode failed, else a try,
// and for the timed form a choice between giving up and waiting after a failed try. `retrying` is
// kept per mode, so a failed write try does not turn the thread's next read try into a wait.
bool RwLock::bounded(Action action, Location location, bool timed) const {
  const std::size_t mode = action == Action::Write ? 1 : 0;
  // A hold of the caller's own, which no wait can end.
  const auto mine = [](const State& s, thread::Id me) { return holds(s, me, true) || holds(s, me, false); };
  const bool wait = execution([&](Execution& e) {
    const State& s = get(state, e.objects);
    const thread::Id me = e.threads.active_id();
    return s.retrying[mode][me.id] && !mine(s, me);
  });
  bool taken = false;
  if (wait) {
    taken = wait_acquire(action, location);
  } else if (try_acquire(action, location)) {
    taken = true;
  } else if (timed) {
    const bool give_up = execution([&](Execution& e) {
      // When the thread itself holds the lock the answer is to give up, and the short circuit adds
      // no decision to the path. Otherwise `branch_spurious` has both answers explored.
      return mine(get(state, e.objects), e.threads.active_id()) || e.path.branch_spurious();
    });
    taken = !give_up && wait_acquire(action, location);
  }
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    const thread::Id me = e.threads.active_id();
    // Example: thread 1 fails a bounded write try while thread 0 reads, so `retrying[1][1]`
    // becomes true and its next bounded write call waits; taking the lock sets it back to false. A
    // failure caused by the thread's own hold leaves it false.
    s.retrying[mode][me.id] = !taken && !mine(s, me);
  });
  return taken;
}

// Takes the lock without a branch point, or returns false and changes nothing when a hold
// conflicts.
bool RwLock::post_acquire(Action action, Location location) const {
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    if (s.is_locked_for(action)) return false;
    spin::saw_state(e, state.index);
    const thread::Id me = e.threads.active_id();
    if (action == Action::Write) {
      s.lock = Write{me};
      // A writer joins the clocks of earlier readers as well as those of earlier writers. A reader
      // joins only the writers' clock below, so two read sections gain no order from each other.
      s.readers_synchronize.sync_load(e.threads, Ordering::Acquire);
    } else {
      // The first reader creates the set and later ones join it. The value cannot be a `Write`
      // here, because the check at the top has already returned for that.
      if (!s.lock) s.lock = Read{};
      std::get<rwlock::Read>(*s.lock).readers[me.id] = true;
    }
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    trace::record(e.trace, e.threads, event(state.index, action, TRACE_ACQUIRED, location));
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::rwlock", "RwLock::post_acquire", log::field("state", state),
                   log::field("action", rt::Action{action}));
    // Everyone else now waiting for this lock blocks: after a write
    // acquisition all of them, after a read one the writers.
    for (thread::Thread& u : e.threads.threads) {
      if (u.id == me || !u.operation || u.operation->obj.index != state.index || s.trying[u.id.id]) continue;
      // A waiting reader stays runnable after a read acquisition, since readers share the lock; a
      // waiting writer falls through and is blocked.
      if (action == Action::Read && std::get_if<rwlock::Action>(&u.operation->action) != nullptr &&
          std::get<rwlock::Action>(u.operation->action) == Action::Read)
        continue;
      u.set_blocked(u.operation->location);
      if (e.trace != nullptr) [[unlikely]] {
        const auto* a = std::get_if<rwlock::Action>(&u.operation->action);
        e.trace->record_as(u.id.id, event(state.index, a != nullptr ? *a : Action::Write, TRACE_BLOCKED,
                                          u.operation->location));
      }
    }
    return true;
  });
}

void RwLock::release_read(Face face) const { release(false, face); }
void RwLock::release_write(Face face) const { release(true, face); }

void RwLock::release(bool was_writer, Face face) const {
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // The check comes before any change, so a wrong release panics with the holders intact. It
    // needs an active thread to name and is skipped without one.
    if (e.threads.is_active() && !holds(s, e.threads.active_id(), was_writer)) [[unlikely]] {
      std::string msg = NOT_HOLDER[static_cast<std::size_t>(face)][was_writer ? 1 : 0];
      msg += std::to_string(e.threads.active_id().id);
      msg += was_writer ? NOT_HOLDER_WRITE : NOT_HOLDER_READ;
      panic(std::move(msg));
    }
    if (was_writer) {
      s.lock.reset();
    } else if (s.lock) {
      if (auto* r = std::get_if<rwlock::Read>(&*s.lock)) {
        if (e.threads.is_active()) r->readers[e.threads.active_id().id] = false;
        // With threads 0 and 2 reading, the release by 0 clears its entry and the lock stays held;
        // the release by 2 finds no reader left and frees it.
        if (!readers_left(*r)) s.lock.reset();
      }
    }
    // No active thread: the execution already ended or deadlocked.
    if (!e.threads.is_active()) return;
    (was_writer ? s.synchronize : s.readers_synchronize).sync_store(e.threads, Ordering::Release);
    trace::record(e.trace, e.threads,
                  event(state.index, was_writer ? Action::Write : Action::Read, TRACE_RELEASED, Location{}));
    // Each release is recorded for tries, and a read release a second time for `acquire` and
    // `wait_acquire` in read mode, which depend on `last_read_release`.
    record_release(e, s.last_release, state.index, &s.failed_tries);
    if (!was_writer) record_release(e, s.last_read_release, trace::NO_OBJECT);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::rwlock", "RwLock::release", log::field("state", state),
                   log::field("writer", was_writer));
    // While other readers remain, waiting writers still cannot enter, so nobody is woken.
    if (s.lock) return;
    const thread::Id me = e.threads.active_id();
    for (thread::Thread& u : e.threads.threads) {
      if (u.id == me || !u.operation || u.operation->obj.index != state.index || s.trying[u.id.id]) continue;
      // Every blocked waiter becomes runnable, not just one, so that the schedules can try each of
      // them as the next holder. The one that runs first blocks the conflicting rest again in
      // `post_acquire`.
      if (u.is_blocked()) u.set_runnable();
    }
  });
}

}  // namespace vorl::rt::rwlock
