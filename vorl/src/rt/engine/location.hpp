// Source positions of model operations and the failure-report builder.
//
// A Location is captured (it names the test code's call site) or disabled.
// Positions are captured only while the execution's `location` flag is on.
// LocationSet keeps one Location per thread slot. PanicBuilder lays out a
// message and named positions as a report and aborts with it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "rt/engine/common.hpp"

namespace vorl::rt {
namespace thread { class Set; struct Id; }

namespace location {

// A source position that lives for the whole run. Positions are interned:
// one record per distinct call site, never freed.
struct Position {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t col = 0;
};

// One word: a captured position, or none.
struct Location {
  const Position* position = nullptr;

  // Interns `loc` (a lock-free per-thread lookup after a call site's first use).
  static Location from(SourceLocation loc);
  static Location disabled() noexcept { return {}; }
  bool is_captured() const noexcept { return position != nullptr; }
};
static_assert(sizeof(Location) == sizeof(void*), "a Location is one word");

// "file:line:col", or "" when disabled.
std::string display(const Location& loc);
void display_to(std::string& out, const Location& loc);
// Location(None) / Location(Some(Location { file: "f", line: 1, col: 2 }))
void debug_fmt(std::string& out, const Location& loc);

// The caller's position when `enabled`, else a disabled location.
inline Location capture(bool enabled, SourceLocation loc) {
  return enabled ? Location::from(loc) : Location::disabled();
}

struct LocationSet {
  std::array<Location, THREAD_CAPACITY> locations{};

  // Records `loc` as the active thread's position.
  void track(Location loc, const thread::Set& threads);
  Location& operator[](std::size_t index);
  const Location& operator[](std::size_t index) const;
  Location& operator[](const thread::Set& threads);
};

struct PanicBuilder {
  struct Entry {
    std::string key;
    std::optional<std::size_t> thread;
    Location location;
    // Shown even without a captured position (then as "thread #N" alone).
    bool always = false;
  };
  std::string msg;
  std::vector<Entry> locations;

  PanicBuilder& location(std::string key, Location loc);
  PanicBuilder& thread(std::string key, std::size_t index, Location loc);
  PanicBuilder& thread(std::string key, const thread::Id& id, Location loc);
  PanicBuilder& thread_always(std::string key, std::size_t index, Location loc);
  // The report text, ending with a newline.
  std::string render() const;
  [[noreturn]] void fire(SourceLocation loc = SourceLocation::current()) const;
};

inline PanicBuilder panic(std::string msg) { return PanicBuilder{std::move(msg), {}}; }

}  // namespace location
using location::Location;
}  // namespace vorl::rt
