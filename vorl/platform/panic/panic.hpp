// The exception that carries an abort.
//
// Code under test and the model checker abort a (model) thread by throwing a
// Panic: the exact message text plus the source position that raised it.
// Test runners catch it like any std::exception; those that know this type
// can also show where the abort came from.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "vorl/platform/srcloc/source_location.hpp"

namespace vorl {

struct Panic : std::exception {
  std::string message;
  srcloc::SourceLocation location;

  Panic(std::string msg, srcloc::SourceLocation loc) : message(std::move(msg)), location(loc) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Throws a Panic raised at `loc` (the caller, by default).
// Kept out of line and cold: the paths that abort stay out of the callers'
// hot code, and small accessors that may abort stay cheap to inline.
[[noreturn, gnu::cold, gnu::noinline]] inline void panic(std::string message,
                               srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  throw Panic(std::move(message), loc);
}

}  // namespace vorl
