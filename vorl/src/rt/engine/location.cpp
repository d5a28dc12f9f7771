// Rendering of locations and failure reports.
#include "rt/engine/location.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "rt/engine/thread.hpp"

namespace vorl::rt::location {

namespace {

using Key = std::tuple<std::string_view, std::uint32_t, std::uint32_t>;

// Every position captured in the process; checks on all threads share it.
const Position* intern_shared(const SourceLocation& loc) {
  // Both statics are built on the first call and shared by every thread, so the lock is held over
  // the lookup and the insertion alike. Two threads that intern the same new position at once
  // therefore get one record.
  static std::mutex mutex;
  static std::map<Key, std::unique_ptr<Position>> positions;
  const std::lock_guard<std::mutex> lock(mutex);
  // The key views the text behind `loc.file` and the record keeps the same pointer, with nothing
  // copied. That text has to stay alive as long as the table does, as a string literal's does.
  std::unique_ptr<Position>& slot = positions[Key{loc.file, loc.line, loc.col}];
  if (!slot) slot = std::make_unique<Position>(Position{loc.file, loc.line, loc.col});
  return slot.get();
}

struct CallSiteHash {
  std::size_t operator()(const SourceLocation& l) const noexcept {
    return std::hash<const void*>{}(l.file) ^ (std::size_t{l.line} << 20) ^ l.col;
  }
};
// File names are compared by address, in step with the hash. Two copies of one file name at
// different addresses take two cache entries, and both end up holding the same shared Position.
struct CallSiteEq {
  bool operator()(const SourceLocation& a, const SourceLocation& b) const noexcept {
    return a.file == b.file && a.line == b.line && a.col == b.col;
  }
};

}  // namespace

Location Location::from(SourceLocation loc) {
  // Call sites are keyed by the address of their file name here; the shared
  // table, keyed by its text, makes equal positions one record.
  thread_local std::unordered_map<SourceLocation, const Position*, CallSiteHash, CallSiteEq> cache;
  // Indexing inserts a null pointer for a call site this thread has not seen, so null means "not
  // interned yet". The reference lets the next line fill that entry in place, and later calls skip
  // the mutex.
  const Position*& hit = cache[loc];
  if (hit == nullptr) hit = intern_shared(loc);
  return Location{hit};
}

void display_to(std::string& out, const Location& loc) {
  if (!loc.is_captured()) return;
  out += loc.position->file;
  out += ':';
  out += std::to_string(loc.position->line);
  out += ':';
  out += std::to_string(loc.position->col);
}

std::string display(const Location& loc) {
  std::string out;
  display_to(out, loc);
  return out;
}

void debug_fmt(std::string& out, const Location& loc) {
  if (!loc.is_captured()) {
    out += "Location(None)";
    return;
  }
  out += "Location(Some(Location { file: \"";
  out += loc.position->file;
  out += "\", line: ";
  out += std::to_string(loc.position->line);
  out += ", col: ";
  out += std::to_string(loc.position->col);
  out += " }))";
}

// Valid slots run from 0 to THREAD_CAPACITY - 1; an index equal to the capacity already fails.
static void check_index(std::size_t index) {
  if (index >= THREAD_CAPACITY)
    internal_bug("thread index " + std::to_string(index) + " out of range for a location set");
}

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

PanicBuilder& PanicBuilder::location(std::string key, Location loc) {
  locations.push_back(Entry{std::move(key), std::nullopt, loc});
  return *this;
}
PanicBuilder& PanicBuilder::thread(std::string key, std::size_t index, Location loc) {
  locations.push_back(Entry{std::move(key), index, loc});
  return *this;
}
PanicBuilder& PanicBuilder::thread_always(std::string key, std::size_t index, Location loc) {
  locations.push_back(Entry{std::move(key), index, loc, true});
  return *this;
}
PanicBuilder& PanicBuilder::thread(std::string key, const thread::Id& id, Location loc) {
  return thread(std::move(key), id.id, loc);
}

// Two passes: the first finds the widest key among the entries to be shown, the second
// right-aligns the keys to it. With "created" (7) and "load" (4), "load" gets 3 extra spaces after
// the 4-space indent.
std::string PanicBuilder::render() const {
  std::size_t width = 0;
  bool any = false;
  for (const Entry& e : locations) {
    if (!e.location.is_captured() && !e.always) continue;
    any = true;
    width = std::max(width, e.key.size());
  }
  std::string out;
  if (any) out += '\n';
  out += msg;
  for (const Entry& e : locations) {
    // This must be the same condition as in the first pass. An entry shown here but not measured
    // there could have a key longer than `width`, and the unsigned subtraction below would wrap
    // around.
    if (!e.location.is_captured() && !e.always) continue;
    out += "\n    ";
    out.append(width - e.key.size(), ' ');
    out += e.key;
    out += ": ";
    if (e.thread) {
      out += "thread #";
      out += std::to_string(*e.thread);
      // An entry added by thread_always may have no position; it then ends after the thread
      // number, with no dangling " @ ".
      if (e.location.is_captured()) out += " @ ";
    }
    display_to(out, e.location);
  }
  out += '\n';
  return out;
}

void PanicBuilder::fire(SourceLocation loc) const { throw Panic(render(), loc); }

}  // namespace vorl::rt::location
