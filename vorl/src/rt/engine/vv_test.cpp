// Tests of VersionVec: the partial order, join, ahead, the overflow abort and
// the debug form.
#include "rt/engine/vv.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorl::rt::vv {
namespace {

VersionVec vv(std::array<std::uint32_t, THREAD_CAPACITY> v) { return VersionVec{v}; }

TEST(VersionVec, PartialOrder) {
  struct Row {
    int line;
    VersionVec a, b;
    std::partial_ordering expected;
  };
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
    EXPECT_EQ(row.a <= row.b,
              row.expected == std::partial_ordering::less || row.expected == std::partial_ordering::equivalent);
    EXPECT_EQ(row.a == row.b, row.expected == std::partial_ordering::equivalent);
  }
}

TEST(VersionVec, AheadIsTheLowestIndexWhereTheOtherIsGreater) {
  EXPECT_EQ(vv({2, 0, 0, 0, 0}).ahead(vv({1, 1, 0, 0, 0})), 1u);
  EXPECT_EQ(vv({2, 0, 0, 0, 0}).ahead(vv({2, 0, 0, 0, 0})), std::nullopt);
  EXPECT_EQ(vv({0, 0, 0, 0, 0}).ahead(vv({0, 0, 1, 0, 7})), 2u);
}

TEST(VersionVec, JoinIsTheComponentwiseMaximum) {
  VersionVec a = vv({1, 5, 0, 2, 0});
  a.join(vv({3, 4, 0, 2, 1}));
  EXPECT_EQ(a, vv({3, 5, 0, 2, 1}));
}

TEST(VersionVec, IncrementCountsOneThreadAndAbortsPastTheLimit) {
  const execution_::Id exec{1};
  // Past the old 16-bit range without a stop.
  VersionVec a = vv({0, 65535, 0, 0, 0});
  a.inc(thread::Id::new_(exec, 1));
  EXPECT_EQ(a, vv({0, 65536, 0, 0, 0}));
  a = vv({0, 2147483646, 0, 0, 7});
  a.inc(thread::Id::new_(exec, 1));
  EXPECT_EQ(a, vv({0, MAX_VERSION, 0, 0, 7}));
  try {
    a.inc(thread::Id::new_(exec, 1));
    ADD_FAILURE() << "no abort";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message,
              "Model exceeded the maximum number of operations of one thread in one execution (2147483647): every "
              "model operation and every cell access counts, and VORL_MAX_BRANCHES does not raise this limit.");
  }
  EXPECT_EQ(a[thread::Id::new_(exec, 1)], MAX_VERSION);
}

// The all-counters-at-once operations against their counter-by-counter
// definitions, on counters across their whole range (up to MAX_VERSION; the
// fifth counter is compared apart from the first four), differing in one
// counter, in several, or in none. Stamps may also be "unset", a value above
// every counter.
TEST(VersionVec, LaneOperationsMatchTheCounterByCounterDefinitions) {
  const std::uint32_t edge[] = {0, 1, 2, 32767, 32768, 65535, 65536, 0x3fffffffu, 0x40000000u, MAX_VERSION - 1,
                                MAX_VERSION};
  constexpr std::uint32_t UNSET = 0xffffffffu;
  std::mt19937 rng(7);
  auto pick = [&] {
    VersionVec v;
    for (std::uint32_t& c : v.versions) c = edge[rng() % std::size(edge)];
    return v;
  };
  std::vector<std::pair<VersionVec, VersionVec>> pairs;
  for (int n = 0; n < 2000; ++n) {
    const VersionVec a = pick();
    VersionVec b = a;
    const int changes = n % 4;  // 0: equal; else that many counters redrawn
    for (int k = 0; k < changes; ++k) b.versions[rng() % THREAD_CAPACITY] = edge[rng() % std::size(edge)];
    pairs.emplace_back(a, b);
  }
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(::testing::PrintToString(a.versions) + " vs " + ::testing::PrintToString(b.versions));
    bool above = false, below = false;
    std::optional<std::size_t> first_behind;
    VersionVec max;
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) {
      above = above || a.versions[i] > b.versions[i];
      below = below || a.versions[i] < b.versions[i];
      if (!first_behind && a.versions[i] < b.versions[i]) first_behind = i;
      max.versions[i] = std::max(a.versions[i], b.versions[i]);
    }
    const std::partial_ordering expected = above && below ? std::partial_ordering::unordered
                                           : above        ? std::partial_ordering::greater
                                           : below        ? std::partial_ordering::less
                                                          : std::partial_ordering::equivalent;
    EXPECT_EQ(a <=> b, expected);
    EXPECT_EQ(a.le(b), !above);
    EXPECT_EQ(a.ahead(b), first_behind);
    VersionVec joined = a;
    joined.join(b);
    EXPECT_EQ(joined, max);

    // Stamps against a clock: some stamp set (not the "unset" value) and at or
    // below the clock's counter.
    bool seen = false;
    VersionVec stamps = a;
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) {
      if ((rng() & 3) == 0) stamps.versions[i] = UNSET;
      seen = seen || (stamps.versions[i] != UNSET && stamps.versions[i] <= b.versions[i]);
    }
    EXPECT_EQ(lanes::any_at_or_below(stamps.versions, b.versions, UNSET), seen);
    EXPECT_EQ(lanes::below(lanes::loaded(a.versions), lanes::loaded(b.versions)), expected == std::partial_ordering::less);
    // The prepared form used for many comparisons against one another.
    EXPECT_EQ(lanes::at_or_below(lanes::loaded(a.versions), lanes::loaded(b.versions)), !above);
    EXPECT_EQ(lanes::equal(lanes::loaded(a.versions), lanes::loaded(b.versions)), a == b);
  }
}

TEST(VersionVec, DebugForm) {
  // The counters past the fifth, zero here, of a larger thread capacity.
  std::string rest;
  for (std::size_t i = 5; i < THREAD_CAPACITY; ++i) rest += ", 0";
  std::string out;
  debug_fmt(out, VersionVec::new_());
  EXPECT_EQ(out, "VersionVec { versions: [0, 0, 0, 0, 0" + rest + "] }");
  out.clear();
  debug_fmt(out, vv({1, 20, 300, 4000, 65535}));
  EXPECT_EQ(out, "VersionVec { versions: [1, 20, 300, 4000, 65535" + rest + "] }");
  out.clear();
  debug_fmt(out, vv({1, 20, 300, 65536, 4294967294}));
  EXPECT_EQ(out, "VersionVec { versions: [1, 20, 300, 65536, 4294967294" + rest + "] }");
}

}  // namespace
}  // namespace vorl::rt::vv
