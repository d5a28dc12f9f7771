// Tests of caller source positions: the line and file of the calling
// expression are captured, including through a default argument. Columns are
// not compared: the two supported compilers count them differently.
#include "vorl/platform/srcloc/source_location.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vorl::srcloc {
namespace {

SourceLocation where(SourceLocation loc = SourceLocation::current()) { return loc; }

TEST(SourceLocation, CapturesTheCallersLine) {
  const SourceLocation direct = SourceLocation::current();
  const std::uint32_t direct_line = __LINE__ - 1;
  EXPECT_EQ(direct.line, direct_line);

  const SourceLocation through_default = where();
  EXPECT_EQ(through_default.line, static_cast<std::uint32_t>(__LINE__ - 1));

  // A call split over lines reports the line where the call starts.
  const SourceLocation split = where(
      /* default */);
  EXPECT_EQ(split.line, static_cast<std::uint32_t>(__LINE__ - 2));
}

TEST(SourceLocation, FileIsTheBuildsRelativePath) {
  const SourceLocation loc = where();
  EXPECT_EQ(std::string_view(loc.file), std::string_view(__FILE__));
  EXPECT_TRUE(std::string_view(loc.file).ends_with("srcloc_test.cpp"));
  EXPECT_NE(loc.file[0], '/');
}

TEST(SourceLocation, UsableInConstantExpressions) {
  constexpr SourceLocation loc = SourceLocation::current();
  static_assert(loc.line == __LINE__ - 1);
  EXPECT_GT(loc.line, 0u);
}

}  // namespace
}  // namespace vorl::srcloc
