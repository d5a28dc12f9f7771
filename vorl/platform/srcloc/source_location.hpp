// Caller source positions for both supported compilers.
//
// g++ 12 ships std::source_location, but clang++ 14 cannot use the one in
// this machine's libstdc++. SourceLocation::current() captures the same facts
// through the compiler builtins, so it works under both. File names are the
// paths the build passed to the compiler, made workspace-relative by the
// build's -ffile-prefix-map. The two compilers may disagree on columns.
//
// g++ 12 has no __builtin_COLUMN; there the column comes from its own
// std::source_location, which, used in a default argument, also reports the
// position of the outer call.
#pragma once

#include <cstdint>
#if !defined(__clang__)
#include <source_location>
#endif

namespace vorl::srcloc {

struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t col = 0;

  // The position of the call that evaluates this default argument.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint32_t line = __builtin_LINE(),
#if defined(__clang__)
                                          std::uint32_t col = __builtin_COLUMN()
#else
                                          std::uint32_t col = std::source_location::current().column()
#endif
                                              ) noexcept {
    return SourceLocation{file, line, col};
  }
};

}  // namespace vorl::srcloc
