// The model of plain memory: a cell that remembers, per thread, the clock and
// the position of its latest read and latest write. Accesses are not branch
// points. An access that is not ordered by happens-before after every earlier
// conflicting access (another thread's write, or for a write also another
// thread's read) fails the check with a causality-violation report naming
// both accesses; the clocks find such a pair in any execution where both
// occur, whichever ran first.
#pragma once

#include <string>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt {

namespace cell {
struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::cell::State";
  Location created_location;
  std::size_t is_reading = 0;
  bool is_writing = false;
  vv::VersionVec read_access;
  vv::VersionVec write_access;
  location::LocationSet read_locations;
  location::LocationSet write_locations;
};
void debug_fmt(std::string& out, const State& s);

struct Cell {
  ObjectRef<State> state;

  // Registers a cell in the current execution; not a branch point.
  static Cell new_(Location location);
  // Record a read or a write by the active thread; abort on a race.
  void read(Location location) const;
  void write(Location location) const;
};
}  // namespace cell


}  // namespace vorl::rt
