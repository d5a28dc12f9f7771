// Turns of spin loops: what each thread saw, whether it could see a change,
// and the reports of a check that spins until the branch limit.
#include "rt/engine/spin.hpp"

#include <string>

#include "rt/engine/scheduler.hpp"

namespace vorl::rt::spin {

namespace {

// Whether thread `t` could now see at `seen` something else than it did.
bool changed(const execution_::Execution& e, const thread::Thread& t, const thread::Seen& seen) {
  // The bounds check has to come first, because the lookup below indexes the table directly. An
  // index past its end counts as a change.
  if (seen.obj >= e.objects.len()) return true;
  const object::Entry& entry = e.objects.entries[seen.obj];
  switch (static_cast<How>(seen.how)) {
    case How::Load:
      // An entry that is not an atomic counts as changed, here and for Rmw: when nothing can be
      // compared, the thread is allowed to run rather than kept waiting.
      if (const auto* a = std::get_if<atomic::State>(&entry))
        return a->may_load_other(t, e.threads.seq_cst_strict, seen.value);
      return true;
    case How::Rmw:
      if (const auto* a = std::get_if<atomic::State>(&entry)) return a->latest_other(seen.value);
      return true;
    case How::State: {
      // The state is taken as `t` sees it, not as the active thread does, so it compares like with
      // like: the recorded value was computed for `t` as well.
      const std::optional<std::uint64_t> now = state(entry, t.id.id);
      return !now || *now != seen.value;
    }
  }
  return true;
}

// "thread #1 @ file:line:col" (or "thread #1" without a captured position).
void name_thread(std::string& out, const thread::Thread& t) {
  out += "thread #" + std::to_string(t.id.id);
  if (t.yield_location.is_captured()) {
    out += " @ ";
    location::display_to(out, t.yield_location);
  }
}

}  // namespace

void saw_state(execution_::Execution& e, std::size_t obj) {
  thread::Thread& t = e.threads.active_mut();
  const std::optional<std::uint64_t> now = state(e.objects.at(obj), t.id.id);
  if (!now) {
    // With no value to compare later, the turn cannot count as a pure wait, and waits() will
    // answer false for it.
    t.turn.unsettled = true;
    return;
  }
  note(t, obj, How::State, *now);
}

void unsettle(execution_::Execution& e) noexcept {
  // The check guards the dereference of the optional `active`; with no active thread there is no
  // turn to mark.
  if (e.threads.is_active()) e.threads.threads[*e.threads.active].turn.unsettled = true;
}

std::optional<std::uint64_t> state(const object::Entry& entry, std::size_t thread) {
  // A lock the thread holds itself reads as 0, just like a free one. If thread 2 holds it, thread
  // 1 sees 1 and thread 2 sees 0.
  if (const auto* m = std::get_if<mutex::State>(&entry)) return m->lock && m->lock->id != thread ? 1 : 0;
  if (const auto* rw = std::get_if<rwlock::State>(&entry)) {
    if (!rw->lock) return 0;
    if (const auto* w = std::get_if<rwlock::Write>(&*rw->lock)) return w->writer.id != thread ? 2 : 0;
    const auto& readers = std::get<rwlock::Read>(*rw->lock).readers;
    // The thread's own read hold is skipped, so a sole reader sees 0, while a second reader makes
    // it 1.
    for (std::size_t i = 0; i < readers.size(); ++i)
      if (readers[i] && i != thread) return 1;
    return 0;
  }
  if (const auto* c = std::get_if<mpsc::State>(&entry)) return c->msg_cnt;
  if (const auto* sem = std::get_if<semaphore::State>(&entry)) return static_cast<std::uint64_t>(sem->count);
  if (const auto* l = std::get_if<latch::State>(&entry)) return static_cast<std::uint64_t>(l->count);
  if (const auto* b = std::get_if<barrier::State>(&entry)) return b->phase;
  if (const auto* cell = std::get_if<cell::State>(&entry)) {
    // A write clears the others' components: the one left names the write.
    const auto& v = cell->write_access.versions;
    // Packs writer and clock into one number, leaving 0 for no write: thread 1 writing at clock 5
    // gives (2 << 16) | 5 = 131077.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] != 0) return (std::uint64_t{i + 1} << 16) | v[i];
    return 0;
  }
  return std::nullopt;
}

bool looks_unchanged(const execution_::Execution& e, const thread::Thread& t) {
  const thread::Turn& last = t.last_turn;
  // Does not look at `unsettled`; waits() tests that before calling here.
  for (std::size_t i = 0; i < last.n; ++i)
    if (changed(e, t, last.seen[i])) return false;
  return true;
}

bool repeats(const thread::Thread& t) noexcept {
  const thread::Turn& now = t.turn;
  const thread::Turn& last = t.last_turn;
  // A turn still under way may have seen fewer objects than the last, but not more. Order counts:
  // after a last turn of A, B, seeing A so far repeats it, seeing B first does not.
  if (now.unsettled || last.unsettled || now.n > last.n) return false;
  for (std::size_t i = 0; i < now.n; ++i)
    if (!(now.seen[i] == last.seen[i])) return false;
  return true;
}

std::string livelock(const execution_::Execution& e) {
  std::string out = "every thread is spinning: ";
  bool first = true;
  bool captured = true;
  for (const thread::Thread& t : e.threads.threads) {
    if (t.is_terminated() || t.is_blocked() || t.yield_order == 0) continue;
    if (!first) out += ", ";
    first = false;
    name_thread(out, t);
    // One spinner without a position is enough to add the hint below.
    captured = captured && t.yield_location.is_captured();
  }
  out += "; none of them can see a change that would end its loop (a livelock)";
  if (!captured) out += " (set VORL_LOCATION to see where each one spins)";
  return out;
}

std::string limit_message(const path::Path& path, std::string_view base) {
  std::string out(base);
  if (!scheduler::STATE::is_set()) return out;
  const execution_::Execution* e = scheduler::STATE::get().state.execution;
  // Compares addresses: the details below describe the running execution, so they apply only if
  // `path` is its own.
  if (e == nullptr || &e->path != &path || !e->threads.is_active()) return out;
  if (e->threads.spin_stuck != thread::Set::NO_THREAD) return livelock(*e);

  // A loop without a yield: the running thread made most of the decisions
  // since its last yield while another thread could have run.
  const thread::Thread& me = e->threads.active_();
  // Needs strictly more than half: of 1000 decisions, 500 runs return the plain message and 501 go
  // on.
  if (std::uint64_t{me.runs_since_yield} * 2 <= e->threads.decisions) return out;
  for (const thread::Thread& t : e->threads.threads) {
    if (t.id == me.id || !t.is_runnable()) continue;
    out += " Thread #" + std::to_string(me.id.id) + " made most of them without a yield while thread #" +
           std::to_string(t.id.id) +
           " could run: if it waits for another thread in a loop, call `vorl::hint::spin_loop()` in every turn "
           "of the loop.";
    // One runnable thread is enough as an example; if there is none, the message stays as it was.
    break;
  }
  return out;
}

}  // namespace vorl::rt::spin
