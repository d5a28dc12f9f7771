// The module-level operations every model primitive is built from: reaching
// the current execution, branch points, clock advances, and the start, end
// and yield of model threads.
#pragma once

#include <optional>

#include "rt/engine/entry.hpp"
#include "rt/engine/execution.hpp"
#include "rt/engine/scheduler.hpp"
#include "rt/engine/task.hpp"

namespace vorl::rt {

using execution_::Execution;

// Runs f(Execution&) with exclusive access to the current execution. Only
// from inside a model thread; a nested call is a fatal error.
template <class F>
decltype(auto) execution(F&& f, SourceLocation loc = SourceLocation::current()) {
  return scheduler::Scheduler::with_execution(std::forward<F>(f), loc);
}

// A branch point: runs f (which posts the operation) on the execution,
// schedules, and switches threads if another one was chosen.
template <class F>
void branch(F&& f) {
  const bool switch_ = execution([&](Execution& e) {
    std::forward<F>(f)(e);
    const bool sw = e.schedule();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt", "branch", log::field("switch", sw));
    return sw;
  });
  if (switch_) scheduler::Scheduler::switch_();
}

// Advances the active thread's own clock component, then runs f on the
// execution. Never schedules.
template <class F>
decltype(auto) synchronize(F&& f) {
  return execution([&](Execution& e) -> decltype(auto) {
    e.threads.active_causality_inc();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt", "synchronize");
    return std::forward<F>(f)(e);
  });
}

// Adds a model thread to the current execution on behalf of the active one.
// `location` is the spawn call and `joined` the object whose wait joins the
// new thread (or trace::NO_OBJECT); traces show both.
thread::Id spawn_record(Location location = Location::disabled(), std::size_t joined = trace::NO_OBJECT);

// Registers a new model thread running f, then rt::thread_done. Not a branch point.
template <class F>
thread::Id spawn(std::optional<std::size_t> stack_size, F f, Location location = Location::disabled(),
                 std::size_t joined = trace::NO_OBJECT) {
  const thread::Id id = spawn_record(location, joined);
  scheduler::Scheduler::spawn(stack_size, Task::make([f = std::move(f)]() mutable {
    {
      // The body's captures die here, on the model thread, before it ends.
      F body = std::move(f);
      body();
    }
    thread_done();
  }));
  return id;
}
// Records a release by the active thread that no branch point announces (a
// lock's release): the latest scheduling decision, which let the thread run,
// and its dpor clock. `obj` is the released lock, or trace::NO_OBJECT for a
// second record of the same release.
// With `failed_tries`: the release could have come before each of those
// tries by another thread, which would then have taken the lock; unless a
// try is ordered before the thread, the thread is also tried at the try's
// decision. The tries are then ordered before the release and cleared.
void record_release(Execution& e, std::optional<Access>& slot, std::size_t obj, PerThread* failed_tries = nullptr);
// A try to take a lock by the active thread that found it taken.
void record_failed_try(Execution& e, PerThread& failed_tries);
// An access to the object at `obj` made by the active thread between branch
// points (a wait's registration): ordered after the object's `last` access
// like an access at a branch point, and recorded as the new last access at
// the latest scheduling decision, which let the thread run.
void record_inline_access(Execution& e, std::optional<Access>& last, std::size_t obj);
// For an operation of the active thread whose outcome depends on a recorded
// earlier access (a try to lock after a release): unless the access is
// ordered before the thread, the thread is also tried at the access's
// decision, that is before it; then the thread is ordered after it.
void depend_on(Execution& e, const std::optional<Access>& earlier);

}  // namespace vorl::rt
