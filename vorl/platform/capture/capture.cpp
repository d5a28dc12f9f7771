// Per-thread output routing: a thread-local buffer pointer, and one
// unbuffered streambuf per standard stream that asks it on every write.
#include "vorl/platform/capture/capture.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <utility>

namespace vorl::capture {
namespace {

thread_local std::shared_ptr<Buffer> tls_current;

// Appends to the installed buffer, or writes to `fd` when there is none.
bool route(int fd, std::string_view text) {
  if (text.empty()) return true;
  const std::shared_ptr<Buffer>& buffer = tls_current;
  if (buffer) {
    std::lock_guard lock(buffer->mutex);
    buffer->data.append(text);
    return true;
  }
  return write_all(fd, text);
}

// No put area: every character sequence the stream hands over is routed at
// once, so nothing written on one thread can sit in a shared buffer and come
// out under another thread's routing.
class RoutingStreambuf final : public std::streambuf {
 public:
  explicit RoutingStreambuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return route(fd_, std::string_view(&c, 1)) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    return route(fd_, std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
  }
  int sync() override { return 0; }

 private:
  int fd_;
};

}  // namespace

Scope::Scope(std::shared_ptr<Buffer> buffer) : previous_(std::exchange(tls_current, std::move(buffer))) {}

Scope::~Scope() { tls_current = std::move(previous_); }

std::shared_ptr<Buffer> current() { return tls_current; }

void write_out(std::string_view text) { route(STDOUT_FILENO, text); }

void write_err(std::string_view text) { route(STDERR_FILENO, text); }

void install_std_streams() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: the standard streams are flushed during exit, after
    // the destructors of function-local statics have run.
    static auto* out = new RoutingStreambuf(STDOUT_FILENO);
    static auto* err = new RoutingStreambuf(STDERR_FILENO);
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
  });
}

bool write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vorl::capture
