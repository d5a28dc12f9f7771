// The status area at the bottom of standard error's terminal.
#include "vorl/platform/capture/status.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vorl::capture::status {
namespace {

constexpr std::size_t DEFAULT_COLUMNS = 80;

struct Area {
  std::mutex mutex;
  // Per slot: open, and its text (empty: nothing to show).
  std::vector<std::pair<bool, std::string>> slots;
  // Lines on the screen now; the cursor is at the start of the first.
  std::size_t drawn = 0;
  // What the terminal shows after its last line end (text written without
  // one yet: "test x ... " before "ok"). The lines are drawn below it, and
  // it is written again when they are erased, which puts the cursor back
  // where it was. Unknown once too long.
  std::string partial;
  bool partial_known = true;
  bool below_partial = false;
  // Whether standard output and standard error are terminals, looked up on
  // first use (-1 until then) and again in a forked child.
  std::atomic<int> out_terminal{-1};
  std::atomic<int> err_terminal{-1};
};

constexpr std::size_t MOST_PARTIAL = 1024;

// Never destroyed: a check on another thread may still draw while the
// process exits.
Area& area() {
  static Area* const a = [] {
    auto* created = new Area;
    ::pthread_atfork([] { area().mutex.lock(); }, [] { area().mutex.unlock(); },
                     [] {
                       Area& child = area();
                       child.slots.clear();
                       child.drawn = 0;
                       child.below_partial = false;
                       child.out_terminal.store(-1, std::memory_order_relaxed);
                       child.err_terminal.store(-1, std::memory_order_relaxed);
                       child.mutex.unlock();
                     });
    return created;
  }();
  return *a;
}

std::size_t columns() noexcept {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return DEFAULT_COLUMNS;
}

// `text` cut to `width` characters (UTF-8 sequences kept whole), with no
// control characters.
std::string fitted(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      if (shown == width) break;
      ++shown;
    }
    out += c < 0x20 || c == 0x7F ? ' ' : text[i];
  }
  return out;
}

void erase(std::string& out, Area& a) {
  if (a.drawn == 0) return;
  out += "\r\x1b[J";
  if (a.below_partial) {
    out += "\x1b[A\r";
    out += a.partial;
  }
  a.drawn = 0;
  a.below_partial = false;
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void draw(std::string& out, Area& a) {
  const std::size_t width = columns() - 1;
  // Below a partial line that wrapped, or that is not known, the lines could
  // not be erased cleanly: they wait for its end.
  if (!a.partial_known || characters(a.partial) >= width) return;
  for (const auto& [open, text] : a.slots) {
    if (!open || text.empty()) continue;
    if (a.drawn > 0 || !a.partial.empty()) out += '\n';
    out += '\r';
    out += fitted(text, width);
    out += "\x1b[K";
    ++a.drawn;
  }
  if (a.drawn > 1) out += "\x1b[" + std::to_string(a.drawn - 1) + "A";
  if (a.drawn > 0) out += '\r';
  a.below_partial = a.drawn > 0 && !a.partial.empty();
}

// Keeps track of what the terminal shows after its last line end.
void note_written(Area& a, std::string_view text) {
  const std::size_t end = text.rfind('\n');
  if (end != std::string_view::npos) {
    a.partial.clear();
    a.partial_known = true;
    text.remove_prefix(end + 1);
  }
  if (!a.partial_known) return;
  if (a.partial.size() + text.size() > MOST_PARTIAL || text.find('\r') != std::string_view::npos) {
    a.partial.clear();
    a.partial_known = false;
    return;
  }
  a.partial += text;
}

void redraw(Area& a) {
  std::string out;
  erase(out, a);
  draw(out, a);
  if (!out.empty()) detail::write_raw(STDERR_FILENO, out);
}

thread_local std::string tls_label;

}  // namespace

bool stderr_is_terminal() noexcept { return detail::to_terminal(STDERR_FILENO); }

std::size_t open() {
  Area& a = area();
  const std::lock_guard lock(a.mutex);
  for (std::size_t i = 0; i < a.slots.size(); ++i)
    if (!a.slots[i].first) {
      a.slots[i] = {true, std::string()};
      return i;
    }
  a.slots.emplace_back(true, std::string());
  return a.slots.size() - 1;
}

void set(std::size_t slot, std::string_view text) noexcept {
  Area& a = area();
  const std::lock_guard lock(a.mutex);
  if (slot >= a.slots.size() || !a.slots[slot].first) return;
  try {
    a.slots[slot].second.assign(text);
    redraw(a);
  } catch (...) {
    // Out of memory: the line is not worth a failure.
  }
}

void close(std::size_t slot) noexcept {
  Area& a = area();
  const std::lock_guard lock(a.mutex);
  if (slot >= a.slots.size() || !a.slots[slot].first) return;
  a.slots[slot] = {false, std::string()};
  while (!a.slots.empty() && !a.slots.back().first) a.slots.pop_back();
  try {
    redraw(a);
  } catch (...) {
    const std::string_view wipe = "\r\x1b[J";
    if (a.drawn > 0) detail::write_raw(STDERR_FILENO, wipe);
    a.drawn = 0;
    a.below_partial = false;
  }
}

Label::Label(std::string name) : previous_(std::exchange(tls_label, std::move(name))) {}
Label::~Label() { tls_label = std::move(previous_); }
const std::string& label() noexcept { return tls_label; }

namespace detail {

bool to_terminal(int fd) noexcept {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return false;
  std::atomic<int>& known = fd == STDOUT_FILENO ? area().out_terminal : area().err_terminal;
  int terminal = known.load(std::memory_order_relaxed);
  if (terminal < 0) {
    terminal = ::isatty(fd) == 1 ? 1 : 0;
    known.store(terminal, std::memory_order_relaxed);
  }
  return terminal == 1;
}

bool write_around(int fd, std::string_view text) noexcept {
  Area& a = area();
  const std::lock_guard lock(a.mutex);
  try {
    note_written(a, text);
    std::string before;
    erase(before, a);
    if (!before.empty()) write_raw(STDERR_FILENO, before);
    const bool ok = write_raw(fd, text);
    std::string after;
    draw(after, a);
    if (!after.empty()) write_raw(STDERR_FILENO, after);
    return ok;
  } catch (...) {
    return write_raw(fd, text);
  }
}

}  // namespace detail
}  // namespace vorl::capture::status
