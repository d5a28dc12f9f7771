// Tests registered by macro: the runner_macro_tests program's listing carries
// each macro's true position and marks, its ready main runs the marks'
// results, and a name registered twice is refused.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorl/runner/test.hpp"

namespace vorl::runner {
namespace {

using testing::Captured;

// What the macros registered is checked from outside, by running the RUNNER_MACRO_TESTS program
// and comparing its JSON listing, its report and its exit status. Expected positions are computed
// from the fixture sources by position_in_source, so moving a test inside a fixture needs no
// change here, while adding one changes the rows and the counts. The last test needs no child
// process: it calls duplicate_test_error on descriptors built by hand.
Captured macro_tests(const std::vector<std::string>& args, const testing::Env& env = {}) {
  return testing::run_program(RUNNER_MACRO_TESTS, args, env);
}

// Where `needle` (the macro's "suite, name" text) stands in the fixture:
// line, and the column of the name, both counted from 1.
std::pair<std::size_t, std::size_t> position_in_source(const std::string& source, const std::string& file,
                                                       const std::string& suite, const std::string& name) {
  const std::string text = testing::read_file(std::string(RUNNER_TESTDATA_DIR) + "/" + source);
  const std::string needle = "(" + suite + ", " + name;
  // The first match counts, and the needle has no closing parenthesis: "(macros, passes" also
  // matches "(macros, passes_but_should_fail". A name that begins another name must therefore come
  // first in its fixture.
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle << " in " << file;
  std::size_t line = 1;
  std::size_t line_start = 0;
  // After the loop, line_start is the index just behind the last newline before the match, or 0 on
  // the first line.
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The name is the tail of the needle, so its index is at + needle.size() - name.size(). For
  // "VORL_TEST(s, t)" at the start of a line, that is 9 + 5 - 1 = 13, which gives column 14.
  return {line, at + needle.size() - name.size() - line_start + 1};
}

TEST(RunnerRegistry, ListingCarriesEachMacrosPositionAndMarksInNameOrder) {
  const Captured listed =
      macro_tests({"-Z", "unstable-options", "--list", "--format", "json"}, {{"VORL_TEST_UNSTABLE", "1"}});
  ASSERT_EQ(listed.status, 0) << listed.err;

  struct Row {
    std::string suite, name, file, ignore_message;
  };
  // The rows stand in the order of "suite::name", whatever file they come from: b_second_file
  // precedes the tests of the first file in its suite, and "fails" precedes the longer names it
  // begins. ignore_message is written as it looks inside JSON, with its quotes escaped.
  const std::vector<Row> rows = {
      {"indented", "test", "macro_tests.cpp", ""},
      {"macros", "b_second_file", "macro_tests_more.cpp", ""},
      {"macros", "fails", "macro_tests.cpp", ""},
      {"macros", "fails_as_expected", "macro_tests.cpp", ""},
      {"macros", "fails_with_another_message", "macro_tests.cpp", ""},
      {"macros", "ignored_with_message", "macro_tests.cpp", R"(needs a \"slow\" machine)"},
      {"macros", "passes", "macro_tests.cpp", ""},
      {"macros", "passes_but_should_fail", "macro_tests.cpp", ""},
  };
  std::string expected = "{ \"type\": \"suite\", \"event\": \"discovery\" }\n";
  for (const Row& row : rows) {
    const auto [line, col] = position_in_source(row.file, row.file, row.suite, row.name);
    // An empty message stands for a test that is not ignored, so this table cannot express an
    // ignored test without a message.
    expected += "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" + row.suite + "::" + row.name +
                "\", \"ignore\": " + (row.ignore_message.empty() ? "false" : "true") + ", \"ignore_message\": \"" +
                row.ignore_message + "\", \"source_path\": \"runner/testdata/" + row.file +
                "\", \"start_line\": " + std::to_string(line) + ", \"start_col\": " + std::to_string(col) +
                ", \"end_line\": " + std::to_string(line) +
                ", \"end_col\": " + std::to_string(col + row.name.size()) + " }\n";
  }
  // The totals repeat the table: 8 rows, one of them with an ignore message.
  expected += "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 8, \"benchmarks\": 0, \"total\": 8, "
              "\"ignored\": 1 }\n";
  EXPECT_EQ(listed.out, expected);
}

TEST(RunnerRegistry, TheReadyMainRunsTheMarksResults) {
  const Captured all = macro_tests({"--test-threads", "1"});
  EXPECT_EQ(all.status, 101);
  // Lines are searched for one by one, so their order is not checked here. They add up to the
  // summary below: four ok, three FAILED, one ignored.
  for (const char* line : {"test indented::test ... ok\n", "test macros::b_second_file ... ok\n",
                           "test macros::passes ... ok\n", "test macros::fails ... FAILED\n",
                           "test macros::ignored_with_message ... ignored, needs a \"slow\" machine\n",
                           "test macros::fails_as_expected - should panic ... ok\n",
                           "test macros::fails_with_another_message - should panic ... FAILED\n",
                           "test macros::passes_but_should_fail - should panic ... FAILED\n"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\nin:\n" << all.out;
  }
  EXPECT_NE(all.out.find("test result: FAILED. 4 passed; 3 failed; 1 ignored; 0 measured; 0 filtered out"),
            std::string::npos)
      << all.out;
  // The expected fragment is named when the message lacks it.
  EXPECT_NE(all.out.find("expected substring: \"lost wake-up\""), std::string::npos) << all.out;

  // Each passing or expected-to-fail test alone, as CTest runs it.
  for (const char* name : {"macros::passes", "macros::fails_as_expected", "macros::ignored_with_message"}) {
    const Captured one = macro_tests({"--exact", name});
    EXPECT_EQ(one.status, 0) << name << "\n" << one.out << one.err;
    // Shows that "macros::passes" does not bring in "macros::passes_but_should_fail" as well,
    // which would make it 2 tests.
    EXPECT_NE(one.out.find("\nrunning 1 test\n"), std::string::npos) << one.out;
  }
  // The counterpart: a failing test run alone must give the failure status.
  EXPECT_EQ(macro_tests({"--exact", "macros::fails_with_another_message"}).status, 101);
}

TEST(RunnerRegistry, ANameDefinedTwiceIsRefusedNamingBothPositions) {
  // The function pointers can be null because duplicate_test_error reads only the descriptions and
  // never calls a test.
  const TestDescAndFn first{{.name = "s::t", .source_file = "a.cpp", .start_line = 3, .start_col = 14}, nullptr};
  const TestDescAndFn other{{.name = "s::u", .source_file = "a.cpp", .start_line = 5, .start_col = 14}, nullptr};
  const TestDescAndFn again{{.name = "s::t", .source_file = "b.cpp", .start_line = 9, .start_col = 2}, nullptr};

  const TestDescAndFn* const distinct[] = {&first, &other};
  EXPECT_EQ(duplicate_test_error(distinct), std::nullopt);

  // The equal names are not neighbours here, so the function has to sort before it compares. Its
  // sort is stable, which keeps a.cpp, given first, ahead of b.cpp in the message.
  const TestDescAndFn* const twice[] = {&first, &other, &again};
  EXPECT_EQ(duplicate_test_error(twice), "test `s::t` is defined twice: at a.cpp:3:14 and at b.cpp:9:2");
}

}  // namespace
}  // namespace vorl::runner
