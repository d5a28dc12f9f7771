// Shared vocabulary of the run time: the thread capacity, the abort helpers
// and checked arithmetic. A leaf header: it includes nothing of the checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorl/config.hpp"
#include "vorl/platform/panic/panic.hpp"
#include "vorl/platform/srcloc/source_location.hpp"

namespace vorl::rt {

// Thread slots in every clock and scheduling record; the most model threads
// one execution can hold (the build's VORL_MAX_THREADS, 5 by default).
inline constexpr std::size_t THREAD_CAPACITY = VORL_MAX_THREADS;
static_assert(THREAD_CAPACITY >= 2 && THREAD_CAPACITY <= 64, "VORL_MAX_THREADS is 2 to 64");

// What a message about reaching `limit` threads adds to name the build
// option that raises it: nothing when the limit is not the build's, or no
// build holds more; " (configure with -DVORL_MAX_THREADS=N for more)" in a
// build of another limit than the default's. (The default build's messages
// stay as they were; README and the option's help name it.)
inline std::string more_threads_hint(std::size_t limit) {
  if (limit != THREAD_CAPACITY || THREAD_CAPACITY == 5 || THREAD_CAPACITY == 64) return {};
  return " (configure with -DVORL_MAX_THREADS=N for more)";
}

// A set of thread indices, bit i for thread i: the smallest unsigned type
// with a bit per thread slot (one byte with the default capacity).
using ThreadMask =
    std::conditional_t<(THREAD_CAPACITY <= 8), std::uint8_t,
                       std::conditional_t<(THREAD_CAPACITY <= 16), std::uint16_t,
                                          std::conditional_t<(THREAD_CAPACITY <= 32), std::uint32_t, std::uint64_t>>>;
// Every bit of a ThreadMask (slots beyond the capacity included).
inline constexpr ThreadMask ALL_THREAD_BITS = std::numeric_limits<ThreadMask>::max();
// The set of just thread `t` (t < THREAD_CAPACITY).
inline constexpr ThreadMask thread_bit(std::size_t t) noexcept {
  using Word = std::conditional_t<(THREAD_CAPACITY < 32), unsigned, std::uint64_t>;
  return static_cast<ThreadMask>(Word{1} << t);
}
// The index of the lowest set bit of a non-empty mask.
inline constexpr std::size_t lowest_thread(ThreadMask m) noexcept {
  if constexpr (sizeof(ThreadMask) <= sizeof(unsigned)) {
    return static_cast<std::size_t>(__builtin_ctz(m));
  } else {
    return static_cast<std::size_t>(__builtin_ctzll(m));
  }
}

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
