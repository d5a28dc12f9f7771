// The trace of one execution: what each model thread did, step by step, with
// values and source positions. It is kept only while a failing execution is
// run once more for its report (or while a token is replayed); every other
// execution has no Trace (`Execution::trace` is null) and each hook below
// costs one test of that pointer.
//
// How a primitive shows up in the trace is declared in ONE place, next to its
// operations in its rt/<name>.cpp:
//   - a render function `void render(std::string& out, const trace::Event&,
//     const trace::Trace&)` that writes one operation as text, for example
//     "load(Acquire) -> 1 (read store 2 of 3; not the latest)";
//   - `trace::created(e.trace, ref, "Name", location)` where an object is
//     registered, so that lines can say "Name created at file:line:col";
//   - `trace::record(e.trace, e.threads, Event{&render, ...})` where an
//     operation takes effect (or blocks), inside the execution call that
//     carries it out.
// Nothing outside the primitive's own file changes when one is added.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/engine/access.hpp"
#include "rt/engine/common.hpp"
#include "rt/engine/location.hpp"

namespace vorl::rt {
namespace thread { class Set; }

namespace trace {

struct Event;
class Trace;
// Writes the operation of `event` (without thread, object or position).
using Render = void (*)(std::string& out, const Event& event, const Trace& trace);

inline constexpr std::size_t NO_OBJECT = static_cast<std::size_t>(-1);

// One operation. The meaning of `op`, `a`, `b`, `c`, `n`, `m`, `flag` and
// `text` belongs to the primitive's render function. `location` stays the last field: an
// initializer that names fields ends with it.
struct Event {
  Render render = nullptr;
  std::size_t obj = NO_OBJECT;  // the object operated on, or none
  std::uint8_t op = 0;
  Ordering order = Ordering::Relaxed;
  Ordering order2 = Ordering::Relaxed;
  bool flag = false;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::uint32_t n = 0;
  std::uint32_t m = 0;
  const char* text = nullptr;  // a static text, such as an operation's name
  Location location;           // the caller's position
};

// An event as recorded: by which thread, and whether that thread's turn
// began with a preemption of another.
struct Step {
  Event event;
  std::size_t thread = 0;
  // The thread that was switched away from although it could go on.
  std::optional<std::size_t> preempted;
};

// What the trace knows of an object: its kind and where it was created; for
// the notification behind a join handle, the thread it joins.
struct ObjectInfo {
  const char* kind = nullptr;
  Location created;
  std::optional<std::size_t> joins;
};

class Trace {
 public:
  std::vector<Step> steps;
  std::vector<ObjectInfo> objects;  // by object index
  std::array<Location, THREAD_CAPACITY> spawned{};

  // Appends `event` as an operation of the active thread.
  void record(const thread::Set& threads, Event event);
  // Appends `event` as an operation of thread `thread` (one that the active
  // thread's operation blocked, for example).
  void record_as(std::size_t thread, Event event);
  void created(std::size_t obj, const char* kind, Location location);
  // The scheduling decision just taken: the thread `from` was switched away
  // from although it could go on.
  void preemption(std::size_t from) { pending_preemption_ = from; }

  // "Atomic created at file:1:2", "JoinHandle of #1", "Mutex".
  std::string describe(std::size_t obj) const;
  // The interleaving, one numbered line per event.
  std::string render_steps() const;

 private:
  std::optional<std::size_t> pending_preemption_;
};

// The hooks the primitives call; nothing happens when `trace` is null.
inline void record(Trace* trace, const thread::Set& threads, const Event& event) {
  if (trace != nullptr) [[unlikely]]
    trace->record(threads, event);
}
inline void created(Trace* trace, std::size_t obj, const char* kind, Location location) {
  if (trace != nullptr) [[unlikely]]
    trace->created(obj, kind, location);
}

// "Relaxed", "Acquire", ...
const char* order_name(Ordering o);
// True when `file` is a source of the checker itself (its run time, its
// public headers or its platform layers) rather than the code under test.
bool is_outside_user_code(const char* file);

}  // namespace trace
}  // namespace vorl::rt
