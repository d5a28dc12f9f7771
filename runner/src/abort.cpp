// The abort report layout.
#include "abort.hpp"

namespace vorl::runner {

// Joins a header naming the thread, and the position if known, to the message as
// newline-terminated text.
std::string abort_report(std::string_view thread, std::string_view file, std::size_t line, std::size_t col,
                         std::string_view message) {
  std::string report = "thread '" + std::string(thread) + "' panicked";
  // An empty file drops line and column too.
  if (!file.empty()) {
    report += " at " + std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(col);
  }
  report += ":\n";
  report += message;
  // An empty message still gets its newline, leaving a blank line.
  if (!message.ends_with('\n')) report += "\n";
  return report;
}

}  // namespace vorl::runner
