// Plain-memory cells and their race checks.
#include "rt/sync/cell.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::cell {

namespace {
// How cell accesses read in a trace; `flag` marks a write.
void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  out += ev.flag ? "write (plain)" : "read (plain)";
}

// The thread whose earlier access, recorded in `seen`, is not ordered before
// the active thread, if any. Each access first advances the accessing
// thread's own clock, so that a release published before the access never
// covers it.
std::optional<std::size_t> racing(const thread::Thread& t, const vv::VersionVec& seen) {
  // If thread 1 wrote at its clock 3 and the active thread knows thread 1 only up to 2, the result
  // is 1; knowing 3 or more, it has no race with that write.
  return t.causality.ahead(seen);
}

[[noreturn]] void report(const State& s, const char* earlier_kind, std::size_t earlier_thread,
                         Location earlier_location, const char* kind, const thread::Id& me, Location location) {
  location::panic(std::string("Causality violation: Concurrent ") + earlier_kind + " access and " + kind +
                  " access.")
      .location("created", s.created_location)
      .thread_always(earlier_kind, earlier_thread, earlier_location)
      .thread_always(kind, me.id, location)
      .fire();
}
}  // namespace

// The location sets are printed as fixed text, so the output shows the clocks but not the
// positions of the accesses.
void debug_fmt(std::string& out, const State& s) {
  out += "State { created_location: ";
  location::debug_fmt(out, s.created_location);
  out += ", is_reading: " + std::to_string(s.is_reading);
  out += ", is_writing: ";
  out += s.is_writing ? "true" : "false";
  out += ", read_access: ";
  vv::debug_fmt(out, s.read_access);
  out += ", write_access: ";
  vv::debug_fmt(out, s.write_access);
  out += ", read_locations: LocationSet { .. }, write_locations: LocationSet { .. } }";
}

Cell Cell::new_(Location location) {
  return execution([&](Execution& e) {
    e.threads.active_causality_inc();
    State s;
    s.created_location = location;
    // Creating the cell writes it.
    const thread::Thread& t = e.threads.active_();
    // Because creation counts as a write, another thread's access that is not ordered after it is
    // reported as a race too.
    s.write_access[t.id] = t.causality[t.id];
    s.write_locations[t.id.id] = location;
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, "Cell", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::cell", "Cell::new", log::field("state", r));
    return Cell{e.objects.handle(r, location)};
  });
}

void Cell::read(Location location) const {
  execution([&](Execution& e) {
    e.threads.active_causality_inc();
    State& s = get_mut(state, e.objects);
    const thread::Thread& t = e.threads.active_();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::cell", "Cell::read", log::field("state", state));
    // Recorded before the race check, so the trace includes the access that fails.
    trace::record(e.trace, e.threads, trace::Event{.render = &render, .obj = state.index, .location = location});
    // Only writes are checked, so concurrent reads by several threads pass.
    if (const auto w = racing(t, s.write_access))
      report(s, "write", *w, s.write_locations[*w], "read", t.id, location);
    // Replaces just this thread's entry. Other threads' reads stay recorded, so a later write is
    // checked against the latest read of each thread.
    s.read_access[t.id] = t.causality[t.id];
    s.read_locations[t.id.id] = location;
    spin::saw_state(e, state.index);
  });
}

void Cell::write(Location location) const {
  execution([&](Execution& e) {
    e.threads.active_causality_inc();
    State& s = get_mut(state, e.objects);
    const thread::Thread& t = e.threads.active_();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::cell", "Cell::write", log::field("state", state));
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .flag = true, .location = location});
    // Writes are checked before reads, so when both kinds race with this access the report names
    // the earlier write.
    if (const auto w = racing(t, s.write_access))
      report(s, "write", *w, s.write_locations[*w], "write", t.id, location);
    if (const auto r = racing(t, s.read_access))
      report(s, "read", *r, s.read_locations[*r], "write", t.id, location);
    spin::unsettle(e);
    // Older writes can be forgotten: the check above showed that they are ordered before this one,
    // so an access ordered after this write is ordered after them as well. Their positions may
    // stay in `write_locations`, which is looked up only for a thread that the clock reports.
    // `read_access` is kept, as its reads are ordered before this write and cannot race with
    // anything ordered after it.
    s.write_access = vv::VersionVec{};
    s.write_access[t.id] = t.causality[t.id];
    s.write_locations[t.id.id] = location;
  });
}

}  // namespace vorl::rt::cell
