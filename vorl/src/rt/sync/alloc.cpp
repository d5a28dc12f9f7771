// Tracked allocations and their leak check.
#include "rt/sync/alloc.hpp"

#include "rt/engine/rt.hpp"

namespace vorl::rt {

namespace alloc {

// Returns the report text for an allocation never marked dropped, and nullopt otherwise. The index
// is always included, the allocation's position only if it was captured.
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

void Allocation::drop(SourceLocation loc) const {
  execution([&](Execution& e) {
    const Location location = location::capture(e.location, loc);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::alloc", "Allocation::drop", log::field("state", state),
                   log::field("drop.location", location));
    // Only the flag changes; the record stays among the execution's objects, where
    // `check_for_leaks` then returns nullopt for it. The event above is logged first, so it refers
    // to the state before the drop.
    get_mut(state, e.objects).is_dropped = true;
  });
}

}  // namespace alloc

}  // namespace vorl::rt
