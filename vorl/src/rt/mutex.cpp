// The model lock.
#include "rt/mutex.hpp"

#include "rt/rt.hpp"

namespace vorl::rt::mutex {


// The lock's state lives in the execution's object store and the Mutex holds only a reference to
// it, which is why the const methods below can change it.
Mutex Mutex::new_(bool seq_cst) {
  return execution([&](Execution& e) {
    State s;
    s.seq_cst = seq_cst;
    const Ref<State> r = e.objects.insert(s);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::new", log::field("state", r),
                   log::field("seq_cst", seq_cst));
    return Mutex{r};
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

// The borrow inside is_locked() ends before the branch point, where other threads may run and need
// the execution themselves. The value read only tells the branch whether this thread must wait;
// post_acquire() looks at the lock again.
void Mutex::acquire_lock(Location location) const {
  const bool locked = is_locked();
  object::branch_acquire(state, locked, location);
  if (!post_acquire()) panic("expected to be able to acquire lock");
}

bool Mutex::post_acquire() const {
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Fails before changing anything, so a refused attempt leaves owner, clocks and other threads
    // as they were.
    if (s.lock) return false;
    const thread::Id me = e.threads.active_id();
    s.lock = me;
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    if (s.seq_cst) e.threads.seq_cst();
    // Threads about to operate on this lock can no longer proceed. If threads 1 and 2 both became
    // runnable at a release and 1 gets here first, 2 is blocked again until the next release;
    // otherwise it would resume into the panic in acquire_lock().
    for (thread::Thread& u : e.threads.threads) {
      if (u.id == me || !u.operation || u.operation->obj.index != state.index) continue;
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::post_acquire", log::field("state", state),
                     log::field("thread", u.id));
      u.set_blocked(u.operation->location);
    }
    return true;
  });
}

void Mutex::release_lock() const {
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Cleared before the check for an active thread, so a release after the execution's end still
    // frees the lock. The steps below need an active thread.
    s.lock.reset();
    // No active thread: the execution already ended or deadlocked.
    if (!e.threads.is_active()) return;
    s.synchronize.sync_store(e.threads, Ordering::Release);
    if (s.seq_cst) e.threads.seq_cst();
    const thread::Id me = e.threads.active_id();
    // Wakes all waiters, not one: which of them gets the lock is left to the scheduler's choice.
    for (thread::Thread& u : e.threads.threads) {
      if (u.id == me || !u.operation || u.operation->obj.index != state.index) continue;
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mutex", "Mutex::release_lock", log::field("state", state),
                     log::field("thread", u.id));
      u.set_runnable();
    }
  });
}

}  // namespace vorl::rt::mutex
