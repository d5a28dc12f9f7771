// The failure side of the equality assertions.
#include "vorl/assert.hpp"

#include <string>
#include <utility>

namespace vorl::assert_detail {

// Builds the text of a failed comparison from operands already turned into strings and throws it
// as a Panic at the given position.
std::string show_signed(long long v) { return std::to_string(v); }

std::string show_unsigned(unsigned long long v) { return std::to_string(v); }

void fail(const char* op, const std::string& left, const std::string& right, const char* msg,
          srcloc::SourceLocation loc) {
  std::string text = "assertion `left ";
  text += op;
  text += " right` failed";
  // Without a message the colon goes too, so the first line ends at `failed`.
  if (msg != nullptr) {
    text += ": ";
    text += msg;
  }
  text += "\n  left: " + left + "\n right: " + right;
  throw Panic(std::move(text), loc);
}

}  // namespace vorl::assert_detail
