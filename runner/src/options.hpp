// The run options: the option table, the usage text, and parse_opts(), which
// fills TestOpts from the command line and the environment settings in a
// fixed order, stopping at the first problem.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorl/runner/runner.hpp"

namespace vorl::runner {

// Environment settings the runner reads.
inline constexpr std::string_view kEnvTestThreads = "VORL_TEST_THREADS";
inline constexpr std::string_view kEnvNoCapture = "VORL_TEST_NOCAPTURE";
inline constexpr std::string_view kEnvUnstable = "VORL_TEST_UNSTABLE";
inline constexpr std::string_view kEnvShuffle = "VORL_TEST_SHUFFLE";
inline constexpr std::string_view kEnvShuffleSeed = "VORL_TEST_SHUFFLE_SEED";
inline constexpr std::string_view kEnvTimeUnit = "VORL_TEST_TIME_UNIT";
inline constexpr std::string_view kEnvTimeIntegration = "VORL_TEST_TIME_INTEGRATION";
inline constexpr std::string_view kEnvTimeDocTest = "VORL_TEST_TIME_DOCTEST";
inline constexpr std::string_view kEnvCaptureLimit = "VORL_TEST_CAPTURE_LIMIT";
// Most bytes of one test's captured output kept by default (its first and
// last halves); VORL_TEST_CAPTURE_LIMIT sets another bound, 0 none.
inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{1} << 20;

enum class RunIgnored : std::uint8_t { No, Yes, Only };
enum class ColorConfig : std::uint8_t { Auto, Always, Never };
enum class OutputFormat : std::uint8_t { Pretty, Terse, Json, Junit };

struct TimeThreshold {
  std::chrono::milliseconds warn;
  std::chrono::milliseconds critical;
};

// Present when execution times are measured (--report-time or --ensure-time).
struct TestTimeOptions {
  bool error_on_excess = false;  // --ensure-time
  TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  TimeThreshold doctest{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
};

// The thresholds of a test kind; none for tests of unknown kind.
std::optional<TimeThreshold> thresholds_for(const TestTimeOptions& options, TestType type);

struct TestOpts {
  bool list = false;
  std::vector<std::string> filters = {};
  bool filter_exact = false;
  std::vector<std::string> skip = {};
  RunIgnored run_ignored = RunIgnored::No;
  bool run_tests = true;
  bool bench_benchmarks = false;
  bool exclude_should_panic = false;
  bool force_run_in_process = false;
  bool fail_fast = false;
  std::optional<std::string> logfile = {};
  bool nocapture = false;
  bool display_output = false;  // --show-output
  std::optional<std::size_t> test_threads = {};
  ColorConfig color = ColorConfig::Auto;
  OutputFormat format = OutputFormat::Pretty;
  bool report_time = false;
  std::optional<TestTimeOptions> time_options = {};
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed = {};
  std::size_t capture_limit = kDefaultCaptureLimit;  // 0: no bound
};

using GetEnv = std::function<std::optional<std::string>(std::string_view)>;

// --help was given: the text to print.
struct Usage {
  std::string text;
};
// A command-line error: the message to print after "error: ".
struct CliError {
  std::string message;
};

// Parses `args` (program name first). A bad environment value throws
// RunnerAbort.
std::variant<TestOpts, Usage, CliError> parse_opts(std::span<const std::string> args, const GetEnv& getenv);

// The usage text for program `binary`.
std::string usage(std::string_view binary);

// The test-thread count when --test-threads is absent: the environment
// setting (RunnerAbort when it is not a positive integer), else
// `available_parallelism` (at least 1).
std::size_t default_test_threads(const GetEnv& getenv, std::size_t available_parallelism);

}  // namespace vorl::runner
