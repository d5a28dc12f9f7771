// The scheduling decision, thread creation and moving between executions.
#include "rt/engine/execution.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/engine/recycle.hpp"
#include "rt/engine/scheduler.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::execution_ {

namespace {
std::optional<std::uint8_t> narrow_bound(std::optional<std::size_t> bound) {
  if (!bound) return std::nullopt;
  if (*bound > 255) panic("preemption_bound too big");
  return static_cast<std::uint8_t>(*bound);
}

// No thread can run and some have not finished. On a model thread the
// thread that found it stops where it is: unwinding its stack would run its
// destructors, whose model operations no thread is left to serve (a lock
// taken there would block again, and nothing is active). Outside a model
// thread (a test of schedule() alone) the failure is thrown.
[[noreturn, gnu::cold, gnu::noinline]] void deadlock(const thread::Set& threads,
                                                     SourceLocation at = SourceLocation::current()) {
  std::string msg = "deadlock; threads = [";
  for (std::size_t i = 0; i < threads.threads.size(); ++i) {
    if (i) msg += ", ";
    msg += '(';
    thread::debug_fmt(msg, threads.threads[i].id);
    msg += ", ";
    thread::debug_fmt(msg, threads.threads[i].state);
    msg += ')';
  }
  msg += ']';
  scheduler::abandon_thread(std::make_exception_ptr(Panic(msg, at)));
  panic(std::move(msg), at);
}
}  // namespace

Execution::Execution(std::size_t max_threads_, std::size_t max_branches, std::optional<std::size_t> preemption_bound,
                     bool exploring)
    : id(Id::new_()),
      path(max_branches, narrow_bound(preemption_bound), exploring),
      threads(id, max_threads_),
      objects{recycle::take_vector<object::Entry>(std::min(max_branches, path::Path::RESERVED_BRANCHES))},
      max_threads(max_threads_) {
  objects.generation = id.value;
}

Execution::~Execution() {
  // The members go in the reverse order of their declaration, as they would
  // without this body.
  deferred_failure = nullptr;
  reduction.reset();
  arc_objs.clear();
  raw_allocations.clear();
  recycle::keep_cleared(objects.entries);
  lazy_statics.statics.reset();
  recycle::keep_cleared(threads.threads);
  recycle::keep_cleared(path.branches.entries);
}

thread::Id Execution::new_thread() {
  const thread::Id id_ = threads.new_thread();
  auto [spawner, child] = threads.active2_mut(id_);
  child.causality.join(spawner.causality);
  child.dpor_vv.join(spawner.dpor_vv);
  child.causality.inc(child.id);
  spawner.causality.inc(spawner.id);
  spawner.turn.unsettled = true;
  if (reduction) rt::reduction::spawned(*this, id_.id);
  return id_;
}

namespace {
// The threads' pending operations, summed up for a watched path: per thread
// the object, its kind and the action.
[[gnu::cold]] std::uint64_t operations_sum(const Execution& e) {
  std::uint64_t h = 0;
  for (const thread::Thread& t : e.threads.threads) {
    if (!t.operation) {
      h = path::Watch::mix(h, 0);
      continue;
    }
    const Operation& op = *t.operation;
    const std::uint64_t kind = op.obj.index < e.objects.entries.size() ? e.objects.entries[op.obj.index].index() : 99;
    std::uint64_t action = op.action.index() << 8;
    std::visit(
        [&action](const auto& a) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, Opaque>) action |= static_cast<std::uint64_t>(a);
        },
        op.action);
    h = path::Watch::mix(h, 1 + (std::uint64_t{op.obj.index} << 24) + (kind << 16) + action);
  }
  return h;
}
}  // namespace

bool Execution::schedule() {
  if (deferred_failure) [[unlikely]] std::rethrow_exception(std::exchange(deferred_failure, nullptr));
  const thread::Id curr = threads.active_id();
  const std::size_t n = threads.threads.size();
  thread::Thread& me = threads.threads[curr.id];
  if (watch != nullptr) watchdog::note_decision(*watch, curr.id, me.operation ? me.operation->location : Location{});
  // Whether it just yielded: a thread chosen to run is runnable again.
  const bool yielding = me.is_yield();
  if (me.runs_since_yield != UINT32_MAX) ++me.runs_since_yield;
  if (threads.decisions != UINT32_MAX) ++threads.decisions;

  // Spin loops: a parked thread whose wait may be over can run again. The
  // thread yielding now is let go after this decision, if at all, so that
  // another runs first.
  bool waits = false;
  bool any_parked = false;
  for (std::size_t i = 0; i < n; ++i) {
    thread::Thread& t = threads.threads[i];
    if (!t.is_yield()) continue;
    const bool parked = spin::waits(*this, t);
    if (i == curr.id) {
      waits = parked;
    } else if (parked) {
      any_parked = true;
    } else {
      t.set_runnable();
    }
  }

  if (!me.is_runnable()) {
    // Time passes only when no thread can run: then a timed wait ends. A
    // thread that waits in a spin loop with nothing new to see cannot run.
    bool any = yielding && !waits;
    bool blocked = false;
    for (const thread::Thread& t : threads.threads) {
      any = any || t.is_runnable();
      blocked = blocked || t.is_blocked();
    }
    if (!any && blocked) object::fire_timeout(objects, threads);
  }

  if (reduction) rt::reduction::before_choice(*this);
  if (default_rule()) [[likely]] {
    for (const thread::Thread& th : threads.threads) {
      if (!th.operation) continue;
      object::for_each_dependent_access(objects, *th.operation, [&](const Access& access) {
        if (!access.happens_before(th.dpor_vv)) path.backtrack(access.path_id, th.id);
      });
    }
  }

  // One marker per thread, by its state (Runnable, Blocked, Yield,
  // Terminated); the thread to run first is marked active below.
  static constexpr std::array<path::Thread, 4> BY_STATE{path::Thread::Skip, path::Thread::Disabled,
                                                        path::Thread::Yield, path::Thread::Disabled};
  // (A state is never valueless: its alternatives copy without throwing.)
  static_assert(std::variant_size_v<thread::State> == BY_STATE.size() &&
                std::is_trivially_copyable_v<thread::State>);
  std::array<path::Thread, THREAD_CAPACITY> seed{};
  for (std::size_t i = 0; i < n; ++i) seed[i] = BY_STATE[threads.threads[i].state.index()];
  // The thread let run one more turn while every thread that can run waits
  // in a spin loop with nothing new to see, if that is the case. (Indices
  // with a sentinel rather than optionals: this is every branch point's path.)
  constexpr std::size_t NONE = thread::Set::NO_THREAD;
  std::size_t stuck = NONE;
  if (seed[curr.id] == path::Thread::Skip) {
    seed[curr.id] = path::Thread::Active;
    if (threads.spin_stuck == curr.id && spin::repeats(me)) {
      bool alone = true;
      for (std::size_t i = 0; i < n; ++i) alone = alone && (i == curr.id || seed[i] != path::Thread::Skip);
      if (alone) stuck = curr.id;
    }
  } else {
    // The runnable thread that yielded least, the first of them on a tie.
    std::size_t initial = NONE;
    for (std::size_t i = 0; i < n; ++i) {
      if (seed[i] != path::Thread::Skip) continue;
      if (initial == NONE || threads.threads[i].yield_count < threads.threads[initial].yield_count) initial = i;
    }
    if (initial == NONE && yielding && !waits) {
      // It yielded, but what it waits for may have come: it goes on.
      initial = curr.id;
    } else if (initial == NONE && (yielding || any_parked)) {
      // Every thread that can run waits in a spin loop with nothing new to
      // see: the one parked longest runs one more turn.
      for (std::size_t i = 0; i < n; ++i) {
        if (seed[i] != path::Thread::Yield) continue;
        if (initial == NONE || threads.threads[i].yield_order < threads.threads[initial].yield_order) initial = i;
      }
      stuck = initial;
    }
    if (initial != NONE) seed[initial] = path::Thread::Active;
  }
  threads.spin_stuck = stuck;

  const std::size_t path_id = path.pos_();
  if (path.watch != nullptr) [[unlikely]]
    path.watch_schedule(std::span(seed.data(), n), operations_sum(*this));
  if (reduction && path.is_traversed()) rt::reduction::new_entry(*this, std::span(seed.data(), n));
  const std::optional<thread::Id> next = path.branch_thread(id, std::span(seed.data(), n));
  const bool switched = !next || *next != curr;
  if (trace != nullptr) [[unlikely]] {
    const path::Schedule& s = std::get<path::Schedule>(path.branches.entries[path_id]);
    if (s.initial_active && s.active_thread_index() != std::optional<std::size_t>(*s.initial_active))
      trace->preemption(*s.initial_active);
  }
  threads.set_active(next);

  if (!threads.is_active()) {
    bool all_terminated = true;
    for (const thread::Thread& t : threads.threads) all_terminated = all_terminated && t.is_terminated();
    if (all_terminated) return true;
    deadlock(threads);
  }

  thread::Thread& active = threads.active_mut();
  if (active.operation && default_rule()) [[likely]]
    object::record_chosen(objects, *active.operation, path_id, active.dpor_vv, active.id);
  if (reduction) rt::reduction::chosen(*this, path_id);

  // A yielded thread chosen to run starts its next turn; the one that
  // yielded now runs again later unless it only waits.
  if (active.is_yield()) active.set_runnable();
  if (yielding && switched && !waits) threads.threads[curr.id].set_runnable();

  if (switched && log::enabled(log::Level::Info, "vorl::rt::execution")) {
    log::event(log::Level::Info, "vorl::rt::execution", "~~~~~~~~ THREAD " + std::to_string(next->id) + " ~~~~~~~~");
  }
  return switched;
}

bool Execution::step_in_place() {
  const Id next_id = Id::new_();
  if (!path.step()) return false;
  reset(next_id);
  return true;
}

void Execution::restart_in_place() {
  path.clear();
  reset(Id::new_());
}

void Execution::reset(Id next_id) {
  objects.clear();
  objects.generation = next_id.value;
  lazy_statics.reset();
  // Clearing an empty hash map still wipes its bucket array.
  if (!raw_allocations.empty()) raw_allocations.clear();
  if (!arc_objs.empty()) arc_objs.clear();
  deferred_failure = nullptr;
  threads.clear(next_id);
  id = next_id;
  if (reduction) rt::reduction::next_execution(*this);
}

std::optional<Execution> Execution::step(Execution self) {
  if (!self.step_in_place()) return std::nullopt;
  return std::optional<Execution>(std::move(self));
}

void Execution::check_for_leaks() const { object::check_for_leaks(objects); }

}  // namespace vorl::rt::execution_
