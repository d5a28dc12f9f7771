// Per-thread output capture.
//
// A test runner captures what each test writes by installing a Buffer on the
// test's OS thread (Scope). While installed, write_out/write_err on that
// thread append to the buffer; otherwise they write to the process's
// standard output / standard error. install_std_streams() makes std::cout
// and std::cerr go through the same routing, so that ordinary printing is
// captured per thread too. Tests running on different threads stay apart.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorl::capture {

// Collected output of one test, in the order written (stdout and stderr mixed).
struct Buffer {
  std::mutex mutex;
  std::string data;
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
// write_out/write_err from now on.
void install_std_streams();

}  // namespace vorl::capture
