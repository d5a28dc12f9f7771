// The result rules: expectation x how the function ended x measured time.
#include "result.hpp"

#include <gtest/gtest.h>

namespace vorl::runner {
namespace {

using std::chrono::milliseconds;

// Flattens the variant to one string, so a row needs a single EXPECT_EQ and a mismatch prints
// readably. Only FailedMsg carries text, appended after "failed: "; Ignored is what remains once
// the other four are ruled out.
std::string describe(const TestResult& r) {
  if (std::holds_alternative<result::Ok>(r)) return "ok";
  if (std::holds_alternative<result::Failed>(r)) return "failed";
  if (const auto* m = std::get_if<result::FailedMsg>(&r)) return "failed: " + m->message;
  if (std::holds_alternative<result::TimedFail>(r)) return "timed out";
  return "ignored";
}

struct Row {
  TestDesc desc;
  std::optional<AbortPayload> payload;
  std::string expected;
  // The default is evaluated where a row is initialised, so each row records its own line and a
  // failure can point at it. Keep it last, since the rows fill in only the members before it.
  int line = __builtin_LINE();
};

TEST(RunnerResult, AbortRules) {
  const TestDesc plain{.name = "t"};
  const TestDesc expects{.name = "t", .should_panic = should_panic::Yes{}};
  // The quote in this text, like the line break in other_text, shows that the failure messages
  // print both texts escaped.
  const TestDesc expects_text{.name = "t", .should_panic = should_panic::YesWithMessage{"over\"flow"}};
  const TestDesc located{.name = "t", .source_file = "src/lib.cpp", .start_line = 56, .start_col = 8,
                         .should_panic = should_panic::Yes{}};
  const AbortPayload text = abort_payload::Text{"an over\"flow happened"};
  const AbortPayload other_text = abort_payload::Text{"under\nflow"};
  const AbortPayload opaque = abort_payload::Opaque{"int"};
  const std::vector<Row> rows = {
      {plain, std::nullopt, "ok"},
      {plain, text, "failed"},
      {plain, opaque, "failed"},
      {expects, text, "ok"},
      {expects, opaque, "ok"},
      {expects, std::nullopt, "failed: test did not abort as expected"},
      {located, std::nullopt, "failed: test did not abort as expected at src/lib.cpp:56:8"},
      {expects_text, text, "ok"},
      {expects_text, other_text,
       "failed: abort message did not contain the expected text\n"
       "      abort message: \"under\\nflow\"\n"
       " expected substring: \"over\\\"flow\""},
      {expects_text, opaque,
       "failed: expected an abort with a text message,\n"
       " found a value of type `int`\n"
       " expected substring: \"over\\\"flow\""},
      {expects_text, std::nullopt, "failed: test did not abort as expected"},
  };
  for (const Row& row : rows) {
    // Without time options or a measured time, only the abort rules decide the result.
    EXPECT_EQ(describe(calc_result(row.desc, row.payload, std::nullopt, std::nullopt)), row.expected)
        << "row at line " << row.line;
  }
}

TEST(RunnerResult, TimeLimitAppliesOnlyToPassingTestsWithEnsureTime) {
  const TestDesc unit{.name = "t", .test_type = TestType::UnitTest};
  const TestDesc unknown{.name = "t", .test_type = TestType::Unknown};
  TestTimeOptions ensure;
  ensure.error_on_excess = true;
  TestTimeOptions report;
  const AbortPayload text = abort_payload::Text{"x"};
  // 101 ms fails and 100 ms passes: a unit test has to exceed its default limit, not just reach
  // it.
  EXPECT_EQ(describe(calc_result(unit, std::nullopt, ensure, milliseconds(101))), "timed out");
  EXPECT_EQ(describe(calc_result(unit, std::nullopt, ensure, milliseconds(100))), "ok");
  // An abort outranks the limit: at 500 ms this stays "failed" and does not become "timed out".
  EXPECT_EQ(describe(calc_result(unit, text, ensure, milliseconds(500))), "failed");
  EXPECT_EQ(describe(calc_result(unit, std::nullopt, report, milliseconds(500))), "ok");
  // Even 500 seconds pass, because a test of unknown type has no limit to exceed.
  EXPECT_EQ(describe(calc_result(unknown, std::nullopt, ensure, milliseconds(500'000))), "ok");
}

TestFnResult throws_exception() { throw std::runtime_error("what it says"); }
TestFnResult throws_literal() { throw "a literal"; }
TestFnResult throws_string() { throw std::string("a string"); }
struct Custom {};
TestFnResult throws_custom() { throw Custom{}; }
// Building a std::string from a null pointer is undefined behaviour, so this value must come back
// as opaque although its type is that of a text.
TestFnResult throws_null_literal() { throw static_cast<const char*>(nullptr); }
// A returned string is expected as a text payload too, just as if it had been thrown.
TestFnResult returns_error() { return std::string("returned"); }
TestFnResult returns_nothing() { return std::nullopt; }

TEST(RunnerResult, CallCatchingTellsTextFromOtherValues) {
  auto text_of = [](TestFn fn) -> std::string {
    const auto payload = call_catching(fn);
    if (!payload) return "<none>";
    if (const auto* t = std::get_if<abort_payload::Text>(&*payload)) return "text:" + t->message;
    return "opaque:" + std::get<abort_payload::Opaque>(*payload).type_name;
  };
  EXPECT_EQ(text_of(&throws_exception), "text:what it says");
  EXPECT_EQ(text_of(&throws_literal), "text:a literal");
  EXPECT_EQ(text_of(&throws_string), "text:a string");
  EXPECT_EQ(text_of(&throws_null_literal), "opaque:const char*");
  // The type name is expected in readable, demangled form, including its namespaces.
  EXPECT_EQ(text_of(&throws_custom), "opaque:vorl::runner::(anonymous namespace)::Custom");
  EXPECT_EQ(text_of(&returns_error), "text:returned");
  EXPECT_EQ(text_of(&returns_nothing), "<none>");
}

}  // namespace
}  // namespace vorl::runner
