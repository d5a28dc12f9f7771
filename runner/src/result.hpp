// The result of one test, and the rules that turn how its function ended
// (returned, or aborted with a text or another value), its expectation and
// its measured time into that result.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "options.hpp"
#include "vorl/runner/runner.hpp"

namespace vorl::runner {

namespace result {
struct Ok {};
struct Failed {};
struct FailedMsg {
  std::string message;
};
struct TimedFail {};
struct Ignored {};
}  // namespace result
using TestResult = std::variant<result::Ok, result::Failed, result::FailedMsg, result::TimedFail, result::Ignored>;

// What a test function aborted with.
namespace abort_payload {
// Where an abort was raised, when the exception says.
struct Origin {
  std::string file;
  std::size_t line = 0;
  std::size_t col = 0;
};
struct Text {
  std::string message;
  std::optional<Origin> origin = std::nullopt;
};
// A value that is not text; `type_name` names its type.
struct Opaque {
  std::string type_name;
};
}  // namespace abort_payload
using AbortPayload = std::variant<abort_payload::Text, abort_payload::Opaque>;

// A finished test as the reporters see it.
struct CompletedTest {
  std::size_t id = 0;  // position in the run order
  TestDesc desc;
  TestResult result;
  std::optional<std::chrono::nanoseconds> exec_time;  // when measured
  std::string stdout_bytes;  // the captured output
};

TestResult calc_result(const TestDesc& desc, const std::optional<AbortPayload>& payload,
                       const std::optional<TestTimeOptions>& time_options,
                       std::optional<std::chrono::nanoseconds> exec_time);

// Calls `fn`, catching an abort: std::exception (what()), const char* and
// std::string are text; anything else is opaque. A vorl::Panic also gives
// the position that raised it.
std::optional<AbortPayload> call_catching(TestFn fn);

// Failed in any of the three ways.
bool is_failure(const TestResult& result);

}  // namespace vorl::runner
