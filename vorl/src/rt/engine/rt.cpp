// Spawning, ending and yielding model threads.
#include "rt/engine/rt.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace vorl::rt {

namespace {
// How thread starts and ends read in a trace; `a` is the spawned thread.
enum TraceOp : std::uint8_t { TRACE_SPAWN, TRACE_END, TRACE_YIELD };

// Formats one event for the trace. `a` is read for spawns alone, and an op that is neither spawn
// nor end reads as a yield.
void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  if (ev.op == TRACE_SPAWN) {
    out += "spawn #" + std::to_string(ev.a);
  } else {
    out += ev.op == TRACE_END ? "end" : "yield";
  }
}
}  // namespace

bool location_enabled(SourceLocation loc) {
  return execution([](Execution& e) { return e.location; }, loc);
}

Location caller_location(SourceLocation loc) { return location::capture(location_enabled(loc), loc); }

// Registers the new thread in the execution and the trace without giving it a body; spawn_task()
// does that afterwards.
thread::Id spawn_record(Location location, std::size_t joined) {
  return execution([&](Execution& e) {
    const thread::Id new_id = e.new_thread();
    if (e.trace != nullptr) [[unlikely]] {
      e.trace->spawned[new_id.id] = location;
      // An index past the trace's objects skips the labelling, and the spawn is still recorded.
      if (joined < e.trace->objects.size()) {
        e.trace->objects[joined].kind = "JoinHandle";
        e.trace->objects[joined].joins = new_id.id;
      }
      e.trace->record(e.threads, trace::Event{.render = &render, .op = TRACE_SPAWN, .a = new_id.id,
                                              .location = location});
    }
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt", "spawn", log::field("thread", new_id));
    return new_id;
  });
}

thread::Id spawn_task(std::optional<std::size_t> stack_size, Task body, Location location, std::size_t joined) {
  const thread::Id id = spawn_record(location, joined);
  scheduler::Scheduler::spawn(stack_size, std::move(body));
  return id;
}

void thread_done() {
  // The locals are moved out in one execution() call and destroyed before the next, while this
  // thread is still active and not yet terminated. Destroying them inside the call would let their
  // destructors re-enter an execution that is already borrowed.
  thread::LocalsBundle locals = execution([](Execution& e) {
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt", "thread_done: drop locals",
                   log::field("thread", e.threads.active_id()));
    return e.threads.active_mut().drop_locals();
  });
  // Thread-local values may use model primitives while they are destroyed.
  locals.clear();
  execution([](Execution& e) {
    // Read before schedule(), which may make another thread active; the log line below must name
    // the one that ended.
    const thread::Id id = e.threads.active_id();
    thread::Thread& t = e.threads.active_mut();
    if (e.trace != nullptr) [[unlikely]]
      trace::record(e.trace, e.threads, trace::Event{.render = &render, .op = TRACE_END, .location = {}});
    t.operation.reset();
    // Must precede schedule(), so that the choice of the next thread already sees this one as
    // finished.
    t.set_terminated();
    const bool switch_ = e.schedule();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt", "thread_done: terminate", log::field("thread", id),
                   log::field("switch", switch_));
  });
}

// Inside a model the failure is stored on the execution for later; outside there is nowhere to
// keep it, so it is printed and the process aborts.
void defer_failure(std::exception_ptr failure) noexcept {
  if (scheduler::STATE::is_set()) {
    // Not through with_state: the destructor may run while the execution is
    // borrowed, and storing the failure touches nothing the borrower uses.
    Execution& e = *scheduler::STATE::get().state.execution;
    // The first failure wins; later ones are dropped.
    if (!e.deferred_failure) e.deferred_failure = std::move(failure);
    return;
  }
  std::string message = "<unknown failure>";
  try {
    // Rethrowing is the way to reach the message in an exception_ptr. The catch-all keeps other
    // exception types from escaping this noexcept function, which would terminate before anything
    // is printed.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
  }
  std::fprintf(stderr, "vorl: a model operation failed in a destructor outside a model: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {
// `waiting`: the thread waits in a spin loop (see rt/spin.hpp); otherwise it
// only lets the others go first once.
void yield(SourceLocation loc, bool waiting) {
  const bool switch_ = execution([&](Execution& e) {
    const thread::Id id = e.threads.active_id();
    thread::Thread& t = e.threads.active_mut();
    trace::record(e.trace, e.threads, trace::Event{.render = &render, .op = TRACE_YIELD, .location = {}});
    if (!waiting) t.turn.unsettled = true;
    t.set_yield();
    t.yield_location = location::capture(e.location, loc);
    // Tested before the increment, so the counter can't wrap and a later yield gets a higher
    // `yield_order` than an earlier one.
    if (e.threads.yields == std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
      panic("Model exceeded the maximum number of yields in one execution (" +
            std::to_string(std::numeric_limits<std::uint32_t>::max()) +
            "); VORL_MAX_BRANCHES does not raise this limit.");
    ++e.threads.yields;
    t.yield_order = e.threads.yields;
    t.operation.reset();
    const bool sw = e.schedule();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt", "yield_now", log::field("thread", id), log::field("switch", sw));
    return sw;
  }, loc);
  // The switch waits until execution() has returned, because the thread resumed next needs to
  // enter the execution itself.
  if (switch_) scheduler::Scheduler::switch_();
}
}  // namespace

void yield_now(SourceLocation loc) { yield(loc, true); }

void yield_once(SourceLocation loc) { yield(loc, false); }

void record_release(Execution& e, std::optional<Access>& slot, std::size_t obj, PerThread* failed_tries) {
  // Before the first decision nothing ran earlier that could be reordered.
  if (e.path.pos_() == 0) return;
  if (e.reduction && obj != trace::NO_OBJECT) reduction::released(e, obj);
  if (!e.default_rule()) return;
  thread::Thread& t = e.threads.active_mut();
  // Each failed try not already ordered before this release adds a backtrack point at its
  // decision, so that this thread can be tried there first. The test comes before the join, which
  // merges the try's version into the very clock being tested. Clearing afterwards leaves the next
  // release only newer tries.
  if (failed_tries != nullptr && !failed_tries->empty()) {
    failed_tries->for_each([&](const Access& tried) {
      if (!tried.happens_before(t.dpor_vv)) e.path.backtrack(tried.path_id, t.id);
      t.dpor_vv.join(tried.version());
    });
    failed_tries->clear();
  }
  // The access belongs to the latest decision, one below the position: at position 5 it is stored
  // under 4. The return for position 0 above keeps this from wrapping.
  Access::set_or_create(slot, e.path.pos_() - 1, t.dpor_vv);
}

// Only notes the try under its thread; record_release() later turns it into a backtrack point.
void record_failed_try(Execution& e, PerThread& failed_tries) {
  if (!e.default_rule() || e.path.pos_() == 0) return;
  const thread::Thread& t = e.threads.active_();
  failed_tries.set(t.id.id, e.path.pos_() - 1, t.dpor_vv);
}

void record_inline_access(Execution& e, std::optional<Access>& last, std::size_t obj) {
  if (e.reduction) reduction::registered(e, obj);
  if (!e.default_rule()) return;
  thread::Thread& t = e.threads.active_mut();
  if (last) {
    if (!last->happens_before(t.dpor_vv)) e.path.backtrack(last->path_id, t.id);
    t.dpor_vv.join(last->version());
  }
  // Advanced before the access is stored, so the saved version includes this access. This happens
  // even before the first decision, when nothing is stored.
  t.dpor_vv.inc(t.id);
  // Before the first decision nothing ran earlier that could be reordered.
  if (e.path.pos_() > 0) Access::set_or_create(last, e.path.pos_() - 1, t.dpor_vv);
}

// One-sided counterpart of record_inline_access(): it orders the active thread after `earlier` but
// neither advances the clock nor stores a new access.
void depend_on(Execution& e, const std::optional<Access>& earlier) {
  if (!earlier || !e.default_rule()) return;
  thread::Thread& t = e.threads.active_mut();
  if (!earlier->happens_before(t.dpor_vv)) e.path.backtrack(earlier->path_id, t.id);
  t.dpor_vv.join(earlier->version());
}

}  // namespace vorl::rt
