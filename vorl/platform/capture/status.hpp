// Status lines: a few lines kept at the bottom of a terminal on the process's
// standard error, redrawn in place, that the rest of the output flows above.
//
// Each line belongs to a slot (open() .. close()); set() replaces its text
// and redraws. While lines are shown, write_all() to standard output or
// standard error, when that descriptor is a terminal, first erases them and
// draws them again after its text, so ordinary output never lands inside a
// status line. When the last slot closes, the lines are erased: the terminal
// then shows exactly what it would have shown without them.
//
// Drawing: every line is cut to the terminal's width (a wrapped line could
// not be erased), written with an erase-to-end-of-line, and the cursor is put
// back at the start of the first line; erasing is a carriage return and an
// erase-to-end-of-screen. All of it is written with one write() per redraw.
//
// A label names what an OS thread runs (a test runner sets its test's name),
// for the status lines of code that knows nothing of the runner.
//
// Guarantees: nothing here writes anything until a slot is given text; a
// forked child forgets the parent's lines (they are the parent's to erase).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorl::capture::status {

// Whether the process's standard error is a terminal (looked up once per
// process, and again in a forked child).
bool stderr_is_terminal() noexcept;

// A new slot, below the others; it shows nothing until set().
std::size_t open();
// Replaces the slot's text (one line, no line end) and redraws.
void set(std::size_t slot, std::string_view text) noexcept;
// Removes the slot's line; erases the area when it was the last one.
void close(std::size_t slot) noexcept;

// Names what this OS thread runs until destroyed (nested labels restore the
// outer one).
class Label {
 public:
  explicit Label(std::string name);
  Label(const Label&) = delete;
  Label& operator=(const Label&) = delete;
  ~Label();

 private:
  std::string previous_;
};
// This thread's label, or empty.
const std::string& label() noexcept;

namespace detail {
// Whether `fd` is standard output or standard error, and a terminal (looked
// up once per process, and again in a forked child).
bool to_terminal(int fd) noexcept;
// write_all() of `text` to `fd`, a terminal, which may show lines.
bool write_around(int fd, std::string_view text) noexcept;
// One write of all of `text`, with no regard for the lines (capture.cpp).
bool write_raw(int fd, std::string_view text) noexcept;
}  // namespace detail

}  // namespace vorl::capture::status
