// The one-shot notification.
#include "rt/notify.hpp"

#include "rt/rt.hpp"

namespace vorl::rt {

namespace notify {

// Both flags are fixed here for the object's life: seq_cst adds a sequentially consistent step to
// each notify and each completed wait, and spurious is stored for wait() to consult through
// might_spur().
Notify Notify::new_(bool seq_cst, bool spurious) {
  return execution([&](Execution& e) {
    State s;
    s.seq_cst = seq_cst;
    s.spurious = spurious;
    const Ref<State> r = e.objects.insert(s);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::new", log::field("state", r),
                   log::field("seq_cst", seq_cst), log::field("spurious", spurious));
    return Notify{r};
  });
}

// The branch comes first, so other threads can run before the notification becomes visible.
// Notifications do not add up: two calls before a wait leave one flag set, which a single wait
// uses up.
void Notify::notify(Location location) const {
  object::branch_opaque(state, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    // Stores the notifier's clock for the acquiring load at the end of wait(), which orders the
    // notifier's earlier work before the waiter's later work.
    s.synchronize.sync_store(e.threads, Ordering::Release);
    if (s.seq_cst) e.threads.seq_cst();
    s.notified = true;
    // Splitting gives a reference to the notifier apart from the other threads, since unpark()
    // needs it while another thread is being changed.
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
    // The path is asked for a choice only when a spurious return is possible, so other waits add
    // no spurious branch to it.
    const bool spurious = s.might_spur() && e.path.branch_spurious();
    if (spurious) s.did_spur = true;
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::wait 1", log::field("state", state),
                   log::field("notified", s.notified), log::field("spurious", spurious));
    return First{spurious, s.notified};
  });
  // Returns without consuming a notification or synchronizing with a notifier, so the caller must
  // check its own condition again.
  if (first.spurious) {
    yield_now();
    return;
  }
  // A pending notification still makes a branch point, but one that does not block. Otherwise the
  // thread is blocked until notify() unparks it.
  if (first.notified) {
    object::branch_opaque(state, location);
  } else {
    object::branch_acquire(state, true, location);
  }
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::notify", "Notify::wait 2", log::field("state", state));
    if (!s.notified) panic("assertion failed: state.notified");
    s.synchronize.sync_load(e.threads, Ordering::Acquire);
    if (s.seq_cst) e.threads.seq_cst();
    // Consumes the notification, so the next wait needs a new one.
    s.notified = false;
  });
}

}  // namespace notify

}  // namespace vorl::rt
