// Recording and laying out the trace of one execution.
#include "rt/engine/trace.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rt/engine/thread.hpp"

namespace vorl::rt::trace {

namespace {
// Lines wider than this are not padded to line their positions up.
constexpr std::size_t MAX_PAD = 72;

// The workspace-relative directory of the checker: this file is
// "<dir>src/rt/engine/trace.cpp".
std::string_view checker_dir() {
  std::string_view self = __FILE__;
  constexpr std::string_view tail = "src/rt/engine/trace.cpp";
  // The size test comes first because `self.size() - tail.size()` is unsigned: for a shorter path
  // it would wrap and make substr throw. A path of "vorl/src/rt/engine/trace.cpp" yields "vorl/".
  if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
    return self.substr(0, self.size() - tail.size());
  return {};
}
}  // namespace

const char* order_name(Ordering o) {
  switch (o) {
    case Ordering::Relaxed:
      return "Relaxed";
    case Ordering::Release:
      return "Release";
    case Ordering::Acquire:
      return "Acquire";
    case Ordering::AcqRel:
      return "AcqRel";
    case Ordering::SeqCst:
      return "SeqCst";
  }
  return "?";
}

bool is_outside_user_code(const char* file) {
  const std::string_view dir = checker_dir();
  // Without a known checker directory every file counts as user code, even one under /usr/. The
  // null test has to precede the string_view built from `file`.
  if (dir.empty() || file == nullptr) return false;
  const std::string_view f = file;
  // The standard library's headers: an object built in place by a library
  // call, for example.
  if (f.starts_with("/usr/")) return true;
  // The checker's own tests stand beside its sources but are user code.
  if (f.ends_with("_test.cpp")) return false;
  for (std::string_view sub : {"src/", "include/", "platform/"}) {
    // The size test keeps `f.substr(dir.size(), ...)` within range, since substr throws when its
    // start lies past the end.
    if (f.size() > dir.size() + sub.size() && f.substr(0, dir.size()) == dir && f.substr(dir.size(), sub.size()) == sub)
      return true;
  }
  return false;
}

void Trace::record(const thread::Set& threads, Event event) { record_as(threads.active_id().id, event); }

void Trace::record_as(std::size_t thread, Event event) {
  // A pending preemption marks the first step recorded after the switch, and clearing it keeps
  // later steps unmarked.
  steps.push_back(Step{event, thread, pending_preemption_});
  pending_preemption_.reset();
}

void Trace::created(std::size_t obj, const char* kind, Location location) {
  // Indices may leave gaps; a skipped slot keeps a null kind, which `describe` prints as "object
  // N".
  if (objects.size() <= obj) objects.resize(obj + 1);
  objects[obj].kind = kind;
  objects[obj].created = location;
}

std::string Trace::describe(std::size_t obj) const {
  if (obj >= objects.size() || objects[obj].kind == nullptr) return "object " + std::to_string(obj);
  const ObjectInfo& info = objects[obj];
  std::string out = info.kind;
  // A joined thread takes precedence over the creation position, so such an object never shows
  // both.
  if (info.joins) {
    out += " of #" + std::to_string(*info.joins);
  } else if (info.created.is_captured() && !is_outside_user_code(info.created.position->file)) {
    out += " created at ";
    location::display_to(out, info.created);
  }
  return out;
}

std::string Trace::render_steps() const {
  std::vector<std::string> texts;
  texts.reserve(steps.size());
  std::size_t width = 0;
  for (const Step& step : steps) {
    const Event& ev = step.event;
    std::string text = "#" + std::to_string(step.thread) + "  ";
    if (ev.obj != NO_OBJECT) text += describe(ev.obj) + ": ";
    if (ev.render != nullptr) ev.render(text, ev, *this);
    // Texts over the limit don't widen the column: lengths 40, 60 and 90 give a width of 60.
    if (text.size() <= MAX_PAD) width = std::max(width, text.size());
    texts.push_back(std::move(text));
  }
  // The last step has the longest number, so with 10 steps the numbers 1 to 9 get one leading
  // space.
  const std::size_t number_width = std::to_string(steps.size()).size();
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Event& ev = steps[i].event;
    const std::optional<std::size_t>& preempted = steps[i].preempted;
    std::string number = std::to_string(i + 1);
    out += "  ";
    out.append(number_width - number.size(), ' ');
    out += number;
    out += ' ';
    out += preempted ? '*' : ' ';
    out += ' ';
    out += texts[i];
    if (ev.location.is_captured() && !is_outside_user_code(ev.location.position->file)) {
      // A text over MAX_PAD can be longer than `width`; the test stops the unsigned difference
      // from wrapping into a huge padding.
      if (texts[i].size() < width) out.append(width - texts[i].size(), ' ');
      out += "  at ";
      location::display_to(out, ev.location);
    }
    if (preempted) out += "  (preempts #" + std::to_string(*preempted) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace vorl::rt::trace
