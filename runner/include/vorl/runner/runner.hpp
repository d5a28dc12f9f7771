// The unit-test runner: a static table of test descriptors in, a report on
// standard output and an exit status out.
//
// A program hands its table to test_main_static() from `main`. The runner
// reads the process arguments and its environment settings, selects and
// orders the tests, runs each selected test on a thread of its own with that
// thread's std::cout/std::cerr output captured, and reports in the chosen
// format. It returns when every selected test passed (and after --help or
// --list); otherwise it ends the process with exit status 101.
//
// A test fails by returning a failure text or by throwing. The runner catches
// std::exception (message: what()), const char* and std::string as text
// aborts, and anything else as an abort whose value is not text. A
// vorl::Panic is a std::exception like any other: its message is what().
//
// This header knows nothing of the model checker: a test is a plain function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorl::runner {

// Whether a test is expected to abort.
namespace should_panic {
struct No {};
struct Yes {};
// Expected to abort with a message that contains `text`.
struct YesWithMessage {
  std::string_view text;
};
}  // namespace should_panic
using ShouldPanic = std::variant<should_panic::No, should_panic::Yes, should_panic::YesWithMessage>;

// The kind of a test: chooses its time thresholds and its JUnit class name.
enum class TestType : std::uint8_t { UnitTest, IntegrationTest, DocTest, Unknown };

// What a test function returns: nothing for success, or a failure text (which
// counts as an abort with that text).
using TestFnResult = std::optional<std::string>;
using TestFn = TestFnResult (*)();

// The description of one test. Every field can be constant-initialised, so a
// table of tests is static data.
struct TestDesc {
  std::string_view name = {};  // unique; includes the module path ("a::b::test")
  bool ignore = false;
  std::optional<std::string_view> ignore_message = std::nullopt;
  std::string_view source_file = {};  // workspace-relative; empty when unknown
  std::size_t start_line = 0;
  std::size_t start_col = 0;
  std::size_t end_line = 0;
  std::size_t end_col = 0;
  bool compile_fail = false;
  bool no_run = false;
  ShouldPanic should_panic = should_panic::No{};
  TestType test_type = TestType::Unknown;
};

struct TestDescAndFn {
  TestDesc desc = {};
  TestFn testfn = nullptr;
};

// A test table: pointers to static descriptors, in the order they are listed.
using TestTable = std::span<const TestDescAndFn* const>;

// The process entry: reads the arguments from /proc/self/cmdline (program
// name "..." when they cannot be read), runs, and ends the process with exit
// status 101 when the command line or an environment setting is bad, when a
// test failed, or when the report cannot be written. Returns otherwise.
void test_main_static(TestTable tests);

// Everything the runner takes from its process, so that a caller can run it
// in-process on a made-up command line and collect what it writes.
struct Host {
  // The program name, then the options and filters.
  std::vector<std::string> args;
  // Environment lookup; returns nothing for an unset variable.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::ostream* out = nullptr;  // the report
  std::ostream* err = nullptr;  // error messages and warnings
  bool out_is_terminal = false;
  // The default test-thread count when neither --test-threads nor the
  // environment gives one.
  std::size_t available_parallelism = 1;
  // After how long a test running beside others is reported as running long.
  std::chrono::milliseconds long_running_after = std::chrono::seconds(60);
};

// Runs like test_main_static, but on `host`, and returns the exit status
// (0 or 101) instead of ending the process.
int test_main_with(TestTable tests, const Host& host);

// The process's Host: its arguments, its environment, file descriptors 1 and
// 2 (so a failed write is reported with its cause), isatty(1), and the number
// of processors it may run on. The streams live as long as the process.
Host process_host();

}  // namespace vorl::runner
