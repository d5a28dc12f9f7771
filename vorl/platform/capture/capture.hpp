// Per-thread output capture.
//
// A test runner captures what each test writes by installing a Buffer on the
// test's OS thread (Scope). While installed, write_out/write_err on that
// thread append to the buffer; otherwise they write to the process's
// standard output / standard error. install_std_streams() makes std::cout
// and std::cerr go through the same routing, so that ordinary printing is
// captured per thread too. Tests running on different threads stay apart.
//
// Guarantees:
// - One write_out/write_err call (and one `<<` of a text on std::cout,
//   std::cerr or std::clog once installed) lands in a buffer as one
//   contiguous piece: the buffer's mutex is held for the append, so threads
//   sharing a buffer never split each other's pieces.
// - Nothing is buffered on the way: when a Scope ends, everything its thread
//   wrote is already in the buffer, and uncaptured text has reached the file
//   descriptor.
// - A thread does not inherit its creator's routing. A thread started by a
//   test writes to the process's standard output unless it installs a Scope
//   with the test's buffer (capture::current() read on the creating thread).
// - Output written around the streams (printf, ::write) is never captured.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorl::capture {

// Collected output of one test, in the order written (stdout and stderr mixed).
//
// With a `limit`, memory stays bounded however much is written: once the
// output outgrows the limit, `data` keeps its first half of the limit and a
// ring keeps the latest bytes for the other half; take() joins them with a
// line saying how many bytes were left out in between.
struct Buffer {
  std::mutex mutex;
  std::string data;
  std::size_t limit = 0;  // most bytes kept; 0: no bound
  std::size_t omitted = 0;  // bytes left out so far
  std::string tail;  // with bytes left out: the latest bytes, a ring starting at tail_start
  std::size_t tail_start = 0;

  // Appends `text`, within the limit. The caller holds `mutex`.
  void append(std::string_view text);
  // Everything kept, in order, with a line about what was left out (ending
  // with `hint` when given); leaves the buffer empty. The caller holds `mutex`.
  std::string take(std::string_view hint = {});
};

// Routes this OS thread's output into `buffer` until destroyed; restores the
// previous routing (nested scopes are allowed).
class Scope {
 public:
  explicit Scope(std::shared_ptr<Buffer> buffer);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  std::shared_ptr<Buffer> previous_;
};

// The buffer installed on this thread, or null.
std::shared_ptr<Buffer> current();

// Writes to this thread's standard output: the installed buffer, or fd 1.
void write_out(std::string_view text);
// Writes to this thread's standard error: the installed buffer, or fd 2.
void write_err(std::string_view text);

// Process-wide, idempotent: std::cout and std::cerr route through
// write_out/write_err from now on (std::clog, which shares standard error,
// routes through write_err). Text already held by the C library's stdout and
// stderr buffers is flushed first, so earlier output keeps its place.
void install_std_streams();

// Writes all of `text` to file descriptor `fd`, retrying after interrupted and
// partial writes. Returns false (errno set) when the descriptor fails.
bool write_all(int fd, std::string_view text) noexcept;

}  // namespace vorl::capture
