// Per-thread output routing: a thread-local buffer pointer, and one
// unbuffered streambuf per standard stream that asks it on every write.
#include "vorl/platform/capture/capture.hpp"
#include "vorl/platform/capture/status.hpp"

#include <unistd.h>

#include <algorithm>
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
    buffer->append(text);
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

// Appends `text` to the ring of the latest `cap` bytes.
void push_tail(Buffer& b, std::string_view text, std::size_t cap) {
  if (text.size() >= cap) {
    b.omitted += b.tail.size() + (text.size() - cap);
    b.tail.assign(text.substr(text.size() - cap));
    b.tail_start = 0;
    return;
  }
  const std::size_t room = cap - b.tail.size();
  if (text.size() <= room) {
    b.tail.append(text);
    return;
  }
  b.tail.append(text.substr(0, room));
  text.remove_prefix(room);
  // The ring is full: the oldest bytes make way.
  b.omitted += text.size();
  const std::size_t first = std::min(text.size(), cap - b.tail_start);
  b.tail.replace(b.tail_start, first, text.substr(0, first));
  b.tail.replace(0, text.size() - first, text.substr(first));
  b.tail_start = (b.tail_start + text.size()) % cap;
}

}  // namespace

void Buffer::append(std::string_view text) {
  if (limit == 0 || (omitted == 0 && data.size() + text.size() <= limit)) {
    data.append(text);
    return;
  }
  const std::size_t head = limit / 2;
  const std::size_t cap = limit - head;
  if (omitted == 0 && tail.empty()) {
    // First time over the limit: what `data` holds past the head goes to the ring.
    if (data.size() < head) {
      const std::size_t n = std::min(head - data.size(), text.size());
      data.append(text.substr(0, n));
      text.remove_prefix(n);
    }
    if (data.size() > head) {
      const std::string surplus = data.substr(head);
      data.resize(head);
      push_tail(*this, surplus, cap);
    }
  }
  push_tail(*this, text, cap);
}

std::string Buffer::take(std::string_view hint) {
  std::string out = std::move(data);
  data.clear();
  if (omitted != 0 || !tail.empty()) {
    out += "\n[... " + std::to_string(omitted) + " bytes of output left out: at most " + std::to_string(limit) +
           " bytes are kept, the first and the last half";
    if (!hint.empty()) {
      out += "; ";
      out += hint;
    }
    out += " ...]\n";
    out.append(tail, tail_start);
    out.append(tail, 0, tail_start);
  }
  omitted = 0;
  tail.clear();
  tail_start = 0;
  return out;
}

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
  if (status::detail::to_terminal(fd)) [[unlikely]]
    return status::detail::write_around(fd, text);
  return status::detail::write_raw(fd, text);
}

bool status::detail::write_raw(int fd, std::string_view text) noexcept {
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
