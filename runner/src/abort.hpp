// How the runner itself aborts: a RunnerAbort carries the message and the
// runner source position that raised it. The entry catches it, writes the
// abort report to standard error and ends with status 101. Used for bad
// environment values and for a test thread that cannot be started.
#pragma once

#include <stdexcept>
#include <string>

namespace vorl::runner {

struct SourcePos {
  const char* file = "";
  unsigned line = 0;
  unsigned col = 0;

#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
  static constexpr SourcePos here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                  unsigned col = __builtin_COLUMN()) {
    return SourcePos{file, line, col};
  }
#else
  // Without a column builtin the column is reported as 1.
  static constexpr SourcePos here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourcePos{file, line, 1};
  }
#endif
};

struct RunnerAbort : std::runtime_error {
  SourcePos where;
  explicit RunnerAbort(const std::string& message, SourcePos pos = SourcePos::here())
      : std::runtime_error(message), where(pos) {}
};

// The abort report, as written into a test's output or to standard error:
// "thread '{thread}' panicked at {file}:{line}:{col}:\n{message}\n", without
// " at ..." when `file` is empty; the message's own final line end is not
// doubled.
std::string abort_report(std::string_view thread, std::string_view file, std::size_t line, std::size_t col,
                         std::string_view message);

}  // namespace vorl::runner
