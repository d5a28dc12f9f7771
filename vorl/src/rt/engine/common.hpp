// Shared vocabulary of the run time: the thread capacity, the abort helpers
// and checked arithmetic. A leaf header: it includes nothing of the checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vorl/platform/panic/panic.hpp"
#include "vorl/platform/srcloc/source_location.hpp"

namespace vorl::rt {

// Thread slots in every clock and scheduling record; the most model threads
// one execution can hold.
inline constexpr std::size_t THREAD_CAPACITY = 5;

using srcloc::SourceLocation;

// Aborts the running model thread with a violated-invariant message. Cold
// and out of line, like panic().
[[noreturn, gnu::cold, gnu::noinline]] inline void internal_bug(std::string_view detail,
                                      SourceLocation loc = SourceLocation::current()) {
  std::string msg = "[vorl internal bug]";
  if (!detail.empty()) {
    msg += ' ';
    msg += detail;
  }
  throw Panic(std::move(msg), loc);
}

[[noreturn, gnu::cold, gnu::noinline]] inline void unreachable(SourceLocation loc = SourceLocation::current()) {
  throw Panic("internal error: entered unreachable code", loc);
}

// `a + b`, aborting on overflow of T.
template <class T>
T checked_add(T a, T b, SourceLocation loc = SourceLocation::current()) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) throw Panic("attempt to add with overflow", loc);
  return out;
}

template <class T>
T checked_sub(T a, T b, SourceLocation loc = SourceLocation::current()) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) throw Panic("attempt to subtract with overflow", loc);
  return out;
}

// The debug rendering of an optional value: "Some(...)" or "None".
template <class T, class F>
void debug_optional(std::string& out, const T* value, F&& render) {
  if (value == nullptr) {
    out += "None";
  } else {
    out += "Some(";
    render(out, *value);
    out += ')';
  }
}

}  // namespace vorl::rt
