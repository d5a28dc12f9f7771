// How the runner itself aborts: a RunnerAbort carries the message and the
// runner source position that raised it. The entry catches it, writes the
// abort report to standard error and ends with status 101. Used for bad
// environment values and for a test thread that cannot be started.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "vorl/platform/srcloc/source_location.hpp"

namespace vorl::runner {

struct RunnerAbort : std::runtime_error {
  srcloc::SourceLocation where;
  explicit RunnerAbort(const std::string& message,
                       srcloc::SourceLocation pos = srcloc::SourceLocation::current())
      : std::runtime_error(message), where(pos) {}
};

// The abort report, as written into a test's output or to standard error:
// "thread '{thread}' panicked at {file}:{line}:{col}:\n{message}\n", without
// " at ..." when `file` is empty; the message's own final line end is not
// doubled.
std::string abort_report(std::string_view thread, std::string_view file, std::size_t line, std::size_t col,
                         std::string_view message);

}  // namespace vorl::runner
