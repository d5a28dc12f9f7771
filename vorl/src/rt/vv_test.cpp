// Tests of VersionVec: the partial order, join, ahead, the overflow abort and
// the debug form.
#include "rt/vv.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <string>

namespace vorl::rt::vv {
namespace {

// Lists all five counters in thread-index order, so each expected clock below can be read slot by
// slot.
VersionVec vv(std::array<std::uint16_t, THREAD_CAPACITY> v) { return VersionVec{v}; }

TEST(VersionVec, PartialOrder) {
  struct Row {
    int line;
    VersionVec a, b;
    std::partial_ordering expected;
  };
  // The two unordered rows reach the conflict from opposite sides: the first finds greater at
  // index 0 then less at index 1, the other less at index 0 then greater at index 4.
  const Row rows[] = {
      {__LINE__, vv({1, 0, 0, 0, 0}), vv({0, 1, 0, 0, 0}), std::partial_ordering::unordered},
      {__LINE__, vv({1, 1, 0, 0, 0}), vv({1, 2, 0, 0, 0}), std::partial_ordering::less},
      {__LINE__, vv({1, 2, 0, 0, 0}), vv({1, 1, 0, 0, 0}), std::partial_ordering::greater},
      {__LINE__, vv({3, 1, 4, 1, 5}), vv({3, 1, 4, 1, 5}), std::partial_ordering::equivalent},
      {__LINE__, vv({0, 0, 0, 0, 2}), vv({1, 0, 0, 0, 1}), std::partial_ordering::unordered},
      {__LINE__, vv({0, 0, 0, 0, 0}), vv({0, 0, 0, 0, 9}), std::partial_ordering::less},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    EXPECT_EQ(row.a <=> row.b, row.expected);
    // An unordered result makes <= false, so concurrent clocks must fail this in both directions.
    EXPECT_EQ(row.a <= row.b,
              row.expected == std::partial_ordering::less || row.expected == std::partial_ordering::equivalent);
    // Equality is defaulted separately from <=>, so the two could drift apart; this ties them
    // together.
    EXPECT_EQ(row.a == row.b, row.expected == std::partial_ordering::equivalent);
  }
}

TEST(VersionVec, AheadIsTheLowestIndexWhereTheOtherIsGreater) {
  EXPECT_EQ(vv({2, 0, 0, 0, 0}).ahead(vv({1, 1, 0, 0, 0})), 1u);
  EXPECT_EQ(vv({2, 0, 0, 0, 0}).ahead(vv({2, 0, 0, 0, 0})), std::nullopt);
  // Indices 2 and 4 are both ahead; the scan stops at the lower.
  EXPECT_EQ(vv({0, 0, 0, 0, 0}).ahead(vv({0, 0, 1, 0, 7})), 2u);
}

TEST(VersionVec, JoinIsTheComponentwiseMaximum) {
  VersionVec a = vv({1, 5, 0, 2, 0});
  // Index 0 rises to 3 and index 4 to 1, while index 1 keeps its own larger 5.
  a.join(vv({3, 4, 0, 2, 1}));
  EXPECT_EQ(a, vv({3, 5, 0, 2, 1}));
}

TEST(VersionVec, IncrementCountsOneThreadAndAbortsOnOverflow) {
  const execution_::Id exec{1};
  // One below the 16-bit maximum, so the first increment succeeds and the second overflows.
  VersionVec a = vv({0, 65534, 0, 0, 0});
  a.inc(thread::Id::new_(exec, 1));
  EXPECT_EQ(a, vv({0, 65535, 0, 0, 0}));
  try {
    a.inc(thread::Id::new_(exec, 1));
    ADD_FAILURE() << "no abort";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "attempt to add with overflow");
  }
  // The checked addition throws before the assignment, so the counter stays at 65535 instead of
  // wrapping to 0.
  EXPECT_EQ(a[thread::Id::new_(exec, 1)], 65535);
}

TEST(VersionVec, DebugForm) {
  std::string out;
  debug_fmt(out, VersionVec::new_());
  EXPECT_EQ(out, "VersionVec { versions: [0, 0, 0, 0, 0] }");
  out.clear();
  debug_fmt(out, vv({1, 20, 300, 4000, 65535}));
  EXPECT_EQ(out, "VersionVec { versions: [1, 20, 300, 4000, 65535] }");
}

}  // namespace
}  // namespace vorl::rt::vv
