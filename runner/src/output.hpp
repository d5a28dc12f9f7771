// Where reports go: a stream with optional colours, a buffered streambuf over
// a file descriptor that remembers why a write failed, and the log file.
// Every failed write surfaces as IoError with the cause in words.
#pragma once

#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

namespace vorl::runner {

// A report or log could not be written; what() is the cause.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "{strerror} (os error {n})".
std::string os_error_text(int error);

// Buffered output to a file descriptor (not closed by the streambuf).
class FdStreambuf final : public std::streambuf {
 public:
  explicit FdStreambuf(int fd);
  FdStreambuf(const FdStreambuf&) = delete;
  FdStreambuf& operator=(const FdStreambuf&) = delete;
  ~FdStreambuf() override;

  // errno of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  int fd_;
  int error_ = 0;
  char buffer_[4096];
};

enum class Color : unsigned char { Green, Red, Yellow, Cyan };

// The report stream. flush() (and every write) throws IoError once the
// stream has failed.
class Output {
 public:
  Output(std::ostream& stream, bool use_color) : stream_(stream), use_color_(use_color) {}

  void plain(std::string_view text);
  void pretty(std::string_view text, Color color);  // coloured when colours are on
  void flush();

 private:
  void check();
  std::ostream& stream_;
  bool use_color_;
};

// The --logfile file, created anew.
class LogFile {
 public:
  // Throws IoError when the file cannot be created.
  explicit LogFile(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  void write(std::string_view text);  // throws IoError

 private:
  int fd_;
  std::string path_;
};

}  // namespace vorl::runner
