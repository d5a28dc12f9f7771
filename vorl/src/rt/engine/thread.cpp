// Thread records and the thread set.
#include "rt/engine/thread.hpp"

#include <algorithm>

#include "rt/engine/common.hpp"
#include "rt/engine/recycle.hpp"

namespace vorl::rt {

namespace thread {

void debug_fmt(std::string& out, const Id& id) {
  out += "Id(";
  out += std::to_string(id.id);
  out += ')';
}

// Compact one-line form. Terminated is the fallback branch, so a new State alternative would print
// as "Terminated" until it gets a case here.
void debug_fmt(std::string& out, const State& s) {
  if (const auto* r = std::get_if<Runnable>(&s)) {
    out += r->unparked ? "Runnable { unparked: true }" : "Runnable { unparked: false }";
  } else if (const auto* b = std::get_if<Blocked>(&s)) {
    out += "Blocked(";
    location::debug_fmt(out, b->location);
    out += ')';
  } else if (std::holds_alternative<Yield>(s)) {
    out += "Yield";
  } else {
    out += "Terminated";
  }
}

// The parent is passed explicitly, so a thread's span hangs under the given span whichever span is
// current when the thread is created.
static log::Span thread_span(const Id& id, const log::Span& parent) {
  return log::span(log::Level::Info, "vorl::rt::thread", "thread", log::Parent::of(parent),
                   log::field("id", id.id));
}

Thread::Thread(Id id_, const log::Span& parent) : id(id_), span(thread_span(id_, parent)) {}

// Records the thread's own clock component as the time of the yield, then closes the current turn.
// The turn must be copied into last_turn before its count is cleared, or the finished turn would
// be lost.
void Thread::set_yield() {
  state = Yield{};
  last_yield = causality[id];
  yield_count = checked_add<std::size_t>(yield_count, 1);
  runs_since_yield = 0;
  last_turn.n = turn.n;
  last_turn.unsettled = turn.unsettled;
  // Copies just the entries in use: with turn.n == 3, last_turn.seen[3] and up keep data of older
  // turns, so readers must stop at n.
  std::copy_n(turn.seen.begin(), turn.n, last_turn.seen.begin());
  turn.n = 0;
  turn.unsettled = false;
}

// The clock join makes everything the unparker has done so far happen before whatever this thread
// does next.
void Thread::unpark(const Thread& unparker) {
  causality.join(unparker.causality);
  set_unparked();
}

// A blocked or yielded thread becomes Runnable with `unparked` false, since the wake-up is used up
// at once. A thread that is already runnable keeps it as `unparked` true, and repeated calls do
// not add up. A terminated thread is left as it is.
void Thread::set_unparked() noexcept {
  if (is_blocked() || is_yield()) {
    set_runnable();
  } else if (auto* r = std::get_if<Runnable>(&state)) {
    r->unparked = true;
  }
}

// Because the keys stay, a later local_init() of the same key on this thread still panics, even
// though its value is gone.
LocalsBundle Thread::drop_locals() {
  LocalsBundle out;
  for (std::size_t i = 0; i < locals.size(); ++i)
    if (Box& value = locals[i].second.value) out.push(std::move(value));
  return out;
}

std::string debug_pretty(const Thread& t) {
  std::string out = "Thread {\n    id: ";
  debug_fmt(out, t.id);
  out += ",\n    state: ";
  // Nested records are laid out one field per line, as a pretty printer does.
  if (const auto* r = std::get_if<Runnable>(&t.state)) {
    out += "Runnable {\n        unparked: ";
    out += r->unparked ? "true" : "false";
    out += ",\n    }";
  } else if (const auto* b = std::get_if<Blocked>(&t.state)) {
    if (b->location.is_captured()) {
      out += "Blocked(\n        Location(\n            Some(\n                Location {\n                    file: \"";
      const location::Position& at = *b->location.position;
      out += at.file;
      out += "\",\n                    line: " + std::to_string(at.line);
      out += ",\n                    col: " + std::to_string(at.col);
      out += ",\n                },\n            ),\n        ),\n    )";
    } else {
      out += "Blocked(\n        Location(\n            None,\n        ),\n    )";
    }
  } else {
    // Just Yield and Terminated get here; both are single words, so the compact form fits the
    // pretty layout too.
    debug_fmt(out, t.state);
  }
  out += ",\n    critical: ";
  out += t.critical ? "true" : "false";
  out += ",\n    operation: ";
  if (t.operation) {
    out += "Some(\n        ";
    debug_fmt(out, *t.operation);
    out += ",\n    )";
  } else {
    out += "None";
  }
  auto clock = [&out](const char* name, const vv::VersionVec& v) {
    out += ",\n    ";
    out += name;
    out += ": VersionVec {\n        versions: [\n";
    for (std::uint16_t x : v.versions) out += "            " + std::to_string(x) + ",\n";
    out += "        ],\n    }";
  };
  clock("causality", t.causality);
  clock("released", t.released);
  clock("dpor_vv", t.dpor_vv);
  out += ",\n    last_yield: ";
  if (t.last_yield) {
    out += "Some(\n        " + std::to_string(*t.last_yield) + ",\n    )";
  } else {
    out += "None";
  }
  out += ",\n    yield_count: " + std::to_string(t.yield_count);
  out += ",\n    locals: [..locals..],\n}";
  return out;
}

// Thread 0 is added in the body, once execution_id and iteration_span are set, and starts as the
// active thread.
Set::Set(execution_::Id id, std::size_t max_threads)
    : execution_id(id),
      threads(recycle::take_vector<Thread>(max_threads)),
      iteration_span(log::current_span()),
      max_threads_(max_threads) {
  threads.emplace_back(Id::new_(execution_id, 0), iteration_span);
  active = 0;
}

// Thread 0 is rebuilt from iteration_span and execution_id, so both are replaced before it is
// added. The settings seq_cst_strict and max_threads_ are kept.
void Set::clear(execution_::Id new_id) {
  iteration_span = log::current_span();
  threads.clear();
  execution_id = new_id;
  threads.emplace_back(Id::new_(execution_id, 0), iteration_span);
  active = 0;
  seq_cst_causality = vv::VersionVec{};
  seq_cst_next = 0;
  yields = 0;
  decisions = 0;
  spin_stuck = NO_THREAD;
}

// The id is the index in `threads`, and ended threads keep their entry, so no id is reused within
// an execution. With a limit of 4, the spawn that finds 4 entries panics and reports 5. The new
// thread does not become active, and its clocks start at their defaults.
Id Set::new_thread() {
  if (!(threads.size() < max())) [[unlikely]]
    panic("too many threads: an execution may have at most " + std::to_string(max()) +
          " threads, the body's own included and ended threads counted; this spawn would make " +
          std::to_string(threads.size() + 1) + more_threads_hint(max()));
  const Id id = Id::new_(execution_id, threads.size());
  threads.emplace_back(id, iteration_span);
  return id;
}

// Returns false just while a thread is active. With none active, a thread that has not terminated
// can no longer be scheduled, so that is a panic rather than a false result.
bool Set::is_complete() const {
  if (active) return false;
  for (const Thread& t : threads)
    if (!t.is_terminated()) panic("thread not terminated; " + debug_pretty(t));
  return true;
}

void Set::no_active_thread() { internal_bug("no active thread"); }

// Has to run before `active` is updated, because it takes the span to leave from there. A `next`
// past the end of the table enters nothing.
void Set::switch_spans(std::optional<Id> next) const {
  if (active) {
    const log::Span& leaving = threads.at(*active).span;
    if (leaving.is_enabled()) leaving.exit();
  }
  if (next && next->id < threads.size() && threads[next->id].span.is_enabled()) threads[next->id].span.enter();
}

// The ids must differ, or both references would name the same thread. Adding a thread may
// invalidate them.
std::pair<Thread&, Thread&> Set::active2_mut(Id other) {
  const std::size_t a = active_id().id;
  if (other.id == a || other.id >= threads.size()) internal_bug("active2_mut: index out of bounds");
  return {threads[a], threads[other.id]};
}

// With four threads and thread 1 active, `before` holds thread 0 and `after` holds threads 2 and
// 3. Either span is empty when the active thread is at that end.
Set::SplitActive Set::split_active() {
  const std::size_t a = active_id().id;
  std::span<Thread> all(threads);
  return SplitActive{threads[a], all.first(a), all.subspan(a + 1)};
}


// A key can be set once per thread: the scan compares keys alone and panics on a repeat before
// anything is added.
void Set::local_init(const void* key, Box&& value) {
  Thread& t = active_mut();
  const LocalKeyId k = LocalKeyId::new_(key);
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    if (t.locals[i].first == k)
      panic(
          "assertion failed: self.active_mut().locals.insert(LocalKeyId::new(key),\n        "
          "LocalValue::new(value)).is_none()");
  }
  auto& [slot_key, slot] = t.locals.push_default();
  slot_key = k;
  slot.value = std::move(value);
}

}  // namespace thread

namespace execution_ {
// Relaxed order is enough: fetch_add hands each caller a different number, and no other data is
// published through the counter.
Id Id::new_() {
  static std::atomic<std::size_t> next{46413762};
  return Id{next.fetch_add(1, std::memory_order_relaxed)};
}
}  // namespace execution_

namespace vv {
void version_overflow() {
  panic("Model exceeded the maximum number of operations of one thread in one execution (" +
        std::to_string(MAX_VERSION) +
        "): every model operation and every cell access counts, and VORL_MAX_BRANCHES does not raise this limit.");
}

// Prints all THREAD_CAPACITY slots, including those of threads that were never created.
void debug_fmt(std::string& out, const VersionVec& v) {
  out += "VersionVec { versions: [";
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) {
    if (i) out += ", ";
    out += std::to_string(v.versions[i]);
  }
  out += "] }";
}
}  // namespace vv

}  // namespace vorl::rt
