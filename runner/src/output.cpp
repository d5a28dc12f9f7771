// Report output. Colours are ANSI SGR sequences; whether to use them is
// decided once per run by the caller.
#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorl/platform/capture/capture.hpp"

namespace vorl::runner {

// Report text runs from Output through the stream it wraps; when that stream sits on an
// FdStreambuf, the text collects in a fixed buffer until it fills or is flushed. A failed write
// leaves its errno in the streambuf, and Output::check turns the stream's bad state into an
// IoError that carries this cause. LogFile bypasses the stream and the buffer and writes straight
// to its own descriptor.
std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

FdStreambuf::FdStreambuf(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

FdStreambuf::~FdStreambuf() { drain(); }

// Once error_ is set it is never cleared, so this returns false from then on, even with nothing
// pending.
bool FdStreambuf::drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  if (pending == 0) return error_ == 0;
  const bool ok = error_ == 0 && capture::write_all(fd_, std::string_view(pbase(), pending));
  if (!ok && error_ == 0) error_ = errno == 0 ? EIO : errno;
  // Text that failed is dropped: the stream is in error from now on anyway.
  setp(buffer_, buffer_ + sizeof buffer_);
  return ok;
}

FdStreambuf::int_type FdStreambuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  // An eof argument asks for a drain only; not_eof gives a value that does not read as failure.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize FdStreambuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const auto room = epptr() - pptr();
  // With 4000 bytes held, 96 more still fit, while 97 drain the buffer and then go directly to the
  // descriptor.
  if (n <= room) {
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // The buffered text is older and has to go out before s.
  if (!drain()) return 0;
  if (!capture::write_all(fd_, std::string_view(s, static_cast<std::size_t>(n)))) {
    error_ = errno == 0 ? EIO : errno;
    return 0;
  }
  return n;
}

int FdStreambuf::sync() { return drain() ? 0 : -1; }

namespace {

std::string_view color_code(Color color) {
  switch (color) {
    case Color::Green: return "\x1b[32m";
    case Color::Red: return "\x1b[31m";
    case Color::Yellow: return "\x1b[33m";
    case Color::Cyan: return "\x1b[36m";
  }
  return "";
}

std::string stream_error(std::ostream& stream) {
  if (const auto* fd = dynamic_cast<const FdStreambuf*>(stream.rdbuf()); fd != nullptr && fd->error() != 0) {
    return os_error_text(fd->error());
  }
  return "the output stream failed";
}

}  // namespace

void Output::check() {
  if (!stream_.good()) throw IoError(stream_error(stream_));
}

void Output::plain(std::string_view text) {
  stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  check();
}

void Output::pretty(std::string_view text, Color color) {
  if (!use_color_) return plain(text);
  plain(color_code(color));
  plain(text);
  plain("\x1b[0m");
}

void Output::flush() {
  stream_.flush();
  check();
}

LogFile::LogFile(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), path_(path) {
  if (fd_ < 0) throw IoError("cannot create log file " + path + ": " + os_error_text(errno));
}

// A constructor that throws runs no destructor, so fd_ is an open descriptor here.
LogFile::~LogFile() { ::close(fd_); }

void LogFile::write(std::string_view text) {
  if (!capture::write_all(fd_, text)) throw IoError("cannot write log file " + path_ + ": " + os_error_text(errno));
}

}  // namespace vorl::runner
