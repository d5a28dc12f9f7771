// Equality assertions for model-checked code. A failed assertion aborts the
// model thread (throws vorl::Panic) with a message that names the comparison,
// carries the assertion's own message if any, and shows both values:
//
//   assertion `left == right` failed: two values differ
//     left: 2
//    right: 1
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include "vorl/platform/panic/panic.hpp"

namespace vorl::assert_detail {

// The printed forms of integers (defined in the library, so that each test
// file does not compile its own).
std::string show_signed(long long v);
std::string show_unsigned(unsigned long long v);

template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return show_signed(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return show_unsigned(static_cast<unsigned long long>(v));
  } else {
    std::ostringstream out;
    out << v;
    return out.str();
  }
}

// Throws the Panic of a failed comparison.
[[noreturn]] void fail(const char* op, const std::string& left, const std::string& right, const char* msg,
                       srcloc::SourceLocation loc);

template <class L, class R>
void eq(const L& l, const R& r, const char* msg, srcloc::SourceLocation loc) {
  if (!(l == r)) fail("==", show(l), show(r), msg, loc);
}
template <class L, class R>
void ne(const L& l, const R& r, const char* msg, srcloc::SourceLocation loc) {
  if (l == r) fail("!=", show(l), show(r), msg, loc);
}

}  // namespace vorl::assert_detail

#define VORL_ASSERT_EQ(left, right) \
  ::vorl::assert_detail::eq((left), (right), nullptr, ::vorl::srcloc::SourceLocation::current())
#define VORL_ASSERT_EQ_MSG(left, right, msg) \
  ::vorl::assert_detail::eq((left), (right), (msg), ::vorl::srcloc::SourceLocation::current())
#define VORL_ASSERT_NE(left, right) \
  ::vorl::assert_detail::ne((left), (right), nullptr, ::vorl::srcloc::SourceLocation::current())
#define VORL_ASSERT_NE_MSG(left, right, msg) \
  ::vorl::assert_detail::ne((left), (right), (msg), ::vorl::srcloc::SourceLocation::current())
