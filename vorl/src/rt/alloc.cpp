// Tracked allocations and the records of kinds without operations yet.
#include "rt/alloc.hpp"

#include "rt/cell.hpp"
#include "rt/mpsc.hpp"
#include "rt/rt.hpp"

namespace vorl::rt {

namespace alloc {

// Builds leak reports, records channel accesses and renders state as text. An object that still
// holds something yields a message, with its creation place when one was captured, and otherwise
// nullopt. Allocation::drop sets the flag that the allocation check tests, while the channel check
// goes by the message count alone.
std::optional<std::string> State::check_for_leaks(std::size_t index) const {
  if (is_dropped) return std::nullopt;
  if (allocated.is_captured())
    return "Allocation leaked.\n  Allocated: " + location::display(allocated) + "\n      Index: " +
           std::to_string(index);
  return "Allocation leaked.\n  Index: " + std::to_string(index);
}

void debug_fmt(std::string& out, const State& s) {
  out += "State { allocated: ";
  location::debug_fmt(out, s.allocated);
  out += ", is_dropped: ";
  out += s.is_dropped ? "true" : "false";
  out += " }";
}

// Only marks the record, which stays in e.objects so that its leak check can still read it. The
// captured location serves just the trace event.
void Allocation::drop(SourceLocation loc) const {
  execution([&](Execution& e) {
    const Location location = location::capture(e.location, loc);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::alloc", "Allocation::drop", log::field("state", state),
                   log::field("drop.location", location));
    get_mut(state, e.objects).is_dropped = true;
  });
}

}  // namespace alloc

namespace mpsc {

std::optional<std::string> State::check_for_leaks(std::size_t index) const {
  if (msg_cnt == 0) return std::nullopt;
  if (created.is_captured())
    return "Messages leaked.\n  Channel created: " + location::display(created) + "\n            Index: " +
           std::to_string(index) + "\n        Messages: " + std::to_string(msg_cnt);
  // With 2 messages at index 4 the last lines read "Index: 4" and "Messages: 2", padded so that
  // the colons line up.
  return "Messages leaked.\n     Index: " + std::to_string(index) + "\n  Messages: " + std::to_string(msg_cnt);
}

// Sends depend on the last send and receives on the last receive, so a send never reports a
// receive as its dependency.
std::optional<Access> State::last_dependent_access(rt::Action action) const {
  return action_as<mpsc::Action>(action) == Action::MsgSend ? last_send_access : last_recv_access;
}

// Must pick the slot by the same test as last_dependent_access. An existing entry is overwritten,
// so each slot holds just the latest access.
void State::set_last_access(rt::Action action, std::size_t path_id, const vv::VersionVec& version) {
  Access::set_or_create(action_as<mpsc::Action>(action) == Action::MsgSend ? last_send_access : last_recv_access,
                        path_id, version);
}

}  // namespace mpsc

namespace cell {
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
  // Both location sets are printed as fixed text, so their contents never show here.
  out += ", read_locations: LocationSet { .. }, write_locations: LocationSet { .. } }";
}
}  // namespace cell

}  // namespace vorl::rt
