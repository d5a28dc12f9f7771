// Rendering of locations and failure reports.
#include "rt/location.hpp"

#include <algorithm>

#include "rt/thread.hpp"

namespace vorl::rt::location {

// Appends file:line:col, for example src/a.cpp:12:5, and adds nothing for a location that was not
// captured. Callers that write text around it must test is_captured() first, as render() does, or
// they leave a dangling separator.
void display_to(std::string& out, const Location& loc) {
  if (!loc.is_captured()) return;
  out += loc.file;
  out += ':';
  out += std::to_string(loc.line);
  out += ':';
  out += std::to_string(loc.col);
}

std::string display(const Location& loc) {
  std::string out;
  display_to(out, loc);
  return out;
}

// Unlike display_to(), this writes a visible Location(None) for a location that was not captured,
// so debug output always shows the field.
void debug_fmt(std::string& out, const Location& loc) {
  if (!loc.is_captured()) {
    out += "Location(None)";
    return;
  }
  out += "Location(Some(Location { file: \"";
  out += loc.file;
  out += "\", line: ";
  out += std::to_string(loc.line);
  out += ", col: ";
  out += std::to_string(loc.col);
  out += " }))";
}

// Guards both index forms of operator[]; the form taking a thread set goes through them and is
// covered too. THREAD_CAPACITY itself is already out of range.
static void check_index(std::size_t index) {
  if (index >= THREAD_CAPACITY)
    internal_bug("thread index " + std::to_string(index) + " out of range for a location set");
}

// Overwrites the active thread's entry, so the set holds only the latest tracked location of each
// thread.
void LocationSet::track(Location loc, const thread::Set& threads) {
  locations[threads.active_id().id] = loc;
}
Location& LocationSet::operator[](std::size_t index) {
  check_index(index);
  return locations[index];
}
const Location& LocationSet::operator[](std::size_t index) const {
  check_index(index);
  return locations[index];
}
Location& LocationSet::operator[](const thread::Set& threads) { return (*this)[threads.active_id().id]; }

// The empty thread index makes render() leave out the "thread #N @ " part.
PanicBuilder& PanicBuilder::location(std::string key, Location loc) {
  locations.push_back(Entry{std::move(key), std::nullopt, loc});
  return *this;
}
PanicBuilder& PanicBuilder::thread(std::string key, std::size_t index, Location loc) {
  locations.push_back(Entry{std::move(key), index, loc});
  return *this;
}
PanicBuilder& PanicBuilder::thread(std::string key, const thread::Id& id, Location loc) {
  return thread(std::move(key), id.id, loc);
}

// Works in two passes, because the width of the longest key must be known before the first line is
// written.
std::string PanicBuilder::render() const {
  std::size_t width = 0;
  bool any = false;
  for (const Entry& e : locations) {
    if (!e.location.is_captured()) continue;
    any = true;
    // Both loops must skip the same entries: this keeps width at least as large as each printed
    // key, so the subtraction in the padding cannot wrap. With keys "read" and "written", width is
    // 7 and "read" gets three leading spaces.
    width = std::max(width, e.key.size());
  }
  std::string out;
  if (any) out += '\n';
  out += msg;
  for (const Entry& e : locations) {
    if (!e.location.is_captured()) continue;
    out += "\n    ";
    out.append(width - e.key.size(), ' ');
    out += e.key;
    out += ": ";
    if (e.thread) {
      out += "thread #";
      out += std::to_string(*e.thread);
      out += " @ ";
    }
    display_to(out, e.location);
  }
  out += '\n';
  return out;
}

void PanicBuilder::fire(SourceLocation loc) const { throw Panic(render(), loc); }

}  // namespace vorl::rt::location
