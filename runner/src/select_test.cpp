// Selection by filters, skip filters, expected-abort exclusion and ignored
// marks; the seeded shuffle.
#include "select.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace vorl::runner {
namespace {

// A body for the descriptors to point at; neither filter_tests nor shuffle_tests calls it.
TestFnResult nothing() { return std::nullopt; }

const TestDescAndFn kA{{.name = "mod::alpha"}, &nothing};
const TestDescAndFn kB{{.name = "mod::beta", .ignore = true}, &nothing};
const TestDescAndFn kC{{.name = "other::alpha_two", .should_panic = should_panic::Yes{}}, &nothing};
const TestDescAndFn kD{{.name = "other::delta", .should_panic = should_panic::YesWithMessage{"x"}}, &nothing};
// The null entry checks that filter_tests skips it, so the kept tests close up: with no filters kC
// lands at index 2, not 3.
const TestDescAndFn* const kTable[] = {&kA, &kB, nullptr, &kC, &kD};

std::vector<std::string> names_of(const std::vector<TestDescAndFn>& tests) {
  std::vector<std::string> names;
  for (const auto& t : tests) names.emplace_back(t.desc.name);
  return names;
}

struct Row {
  TestOpts opts;
  std::vector<std::string> expected;
  // Evaluated where each row is initialised, so a failure message names the row's own line.
  int line = __builtin_LINE();
};

TEST(RunnerSelect, FiltersInOrder) {
  using V = std::vector<std::string>;
  const std::vector<Row> rows = {
      {{}, V{"mod::alpha", "mod::beta", "other::alpha_two", "other::delta"}},
      {{.filters = {"alpha"}}, V{"mod::alpha", "other::alpha_two"}},
      {{.filters = {"beta", "delta"}}, V{"mod::beta", "other::delta"}},
      {{.filters = {"alpha"}, .filter_exact = true}, V{}},
      {{.filters = {"mod::alpha"}, .filter_exact = true}, V{"mod::alpha"}},
      {{.skip = {"alpha"}}, V{"mod::beta", "other::delta"}},
      // The exact rule applies to skip filters too.
      {{.filter_exact = true, .skip = {"alpha"}}, V{"mod::alpha", "mod::beta", "other::alpha_two", "other::delta"}},
      {{.filters = {"other"}, .skip = {"delta"}}, V{"other::alpha_two"}},
      {{.exclude_should_panic = true}, V{"mod::alpha", "mod::beta"}},
      {{.run_ignored = RunIgnored::Only}, V{"mod::beta"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(names_of(filter_tests(row.opts, kTable)), row.expected) << "row at line " << row.line;
  }
}

TEST(RunnerSelect, IgnoredMarks) {
  const auto kept = filter_tests({}, kTable);
  // Index 1 is kB, since table order is kept; the default options leave its mark set.
  EXPECT_TRUE(kept[1].desc.ignore);
  for (const auto& t : filter_tests({.run_ignored = RunIgnored::Yes}, kTable)) EXPECT_FALSE(t.desc.ignore);
  const auto only = filter_tests({.run_ignored = RunIgnored::Only}, kTable);
  // Fatal on mismatch, so only[0] is not read from an empty vector.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_FALSE(only[0].desc.ignore);
}

TEST(RunnerSelect, ShuffleIsASeededPermutation) {
  // Filled completely before any name is taken, because growth could move the strings a descriptor
  // refers to.
  static std::vector<std::string> storage;
  for (int i = 0; i < 20; ++i) storage.push_back("t" + std::to_string(i));
  std::vector<TestDescAndFn> tests;
  for (const auto& name : storage) tests.push_back({{.name = name}, &nothing});

  auto shuffled = [&](std::uint64_t seed) {
    // shuffle_tests permutes in place and hashes the names in their current order, so each seed
    // must start from the same list.
    auto copy = tests;
    shuffle_tests(seed, copy);
    return names_of(copy);
  };
  const auto first = shuffled(7);
  EXPECT_EQ(first, shuffled(7));
  // Equal sorted lists show that no name was lost or duplicated by the swaps.
  auto sorted = first;
  std::sort(sorted.begin(), sorted.end());
  auto original = names_of(tests);
  std::sort(original.begin(), original.end());
  EXPECT_EQ(sorted, original);
  std::set<std::vector<std::string>> orders;
  for (std::uint64_t seed = 0; seed < 8; ++seed) orders.insert(shuffled(seed));
  // Two seeds may share an order without failing this; only all eight agreeing would.
  EXPECT_GT(orders.size(), 1u);

  // With no tests the loop body is not entered, so the modulo by n - i never sees zero.
  std::vector<TestDescAndFn> none;
  shuffle_tests(3, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vorl::runner
