// Command-line and environment handling: every error ends the run before any
// test starts, with its fixed text and status 101; valid command lines set
// the options they name.
#include "options.hpp"

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorl::runner {
namespace {

// Counts runs of the probe test across all tests in this file, so a test that checks it has to
// reset it first. It is atomic because the runner may call the probe from another thread.
std::atomic<int> g_runs{0};

// An empty result counts as a pass, which lets a run of this probe end with status 0.
TestFnResult counts_runs() {
  ++g_runs;
  return std::nullopt;
}

// The single probe that every run below is given, so a count of 0 proves that nothing was started
// and 1 that everything was.
const TestDescAndFn kCounted{{.name = "probe::counts_runs", .test_type = TestType::UnitTest}, &counts_runs};
const TestDescAndFn* const kProbeTable[] = {&kCounted};

// One row of the error tables, with `args` leaving out the program name. `line` must stay last so
// that rows can omit it; its default is then evaluated where the row is written and yields that
// row's own line for the failure trace.
struct ErrorCase {
  std::vector<std::string> args;
  testing::Env env;
  std::string message;  // after "error: "
  int line = __builtin_LINE();
};

// Only half of the unlocking: `-Z unstable-options` must be on the command line too. Rows that
// pass this without `-Z` check that the variable alone does not open an unstable option.
const testing::Env kUnlocked = {{"VORL_TEST_UNSTABLE", "1"}};

TEST(RunnerOptions, CommandLineErrorsStopBeforeAnyTest) {
  // The rows roughly follow the stages of parse_opts(): scan errors, `Z`, locked options, then bad
  // values. Rows with several problems pin the order of the checks, such as `--help --bogus`. The
  // seed 18446744073709551616 is 2^64, one more than a 64-bit number can hold, so it reports a
  // size error and not a bad digit.
  const std::vector<ErrorCase> cases = {
      {{"--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--bogus=1"}, {}, "Unrecognized option: 'bogus'"},
      {{"-x"}, {}, "Unrecognized option: 'x'"},
      {{"-qx"}, {}, "Unrecognized option: 'x'"},
      // A character of several bytes is named whole; bytes that are not UTF-8 as U+FFFD.
      {{"-\xC3\xA9"}, {}, "Unrecognized option: '\xC3\xA9'"},
      {{"-q\xE2\x82\xAC"}, {}, "Unrecognized option: '\xE2\x82\xAC'"},
      {{"-\xF0\x9F\x98\x80x"}, {}, "Unrecognized option: '\xF0\x9F\x98\x80'"},
      {{"-\xFF"}, {}, "Unrecognized option: '\xEF\xBF\xBD'"},
      {{"-\xC3"}, {}, "Unrecognized option: '\xEF\xBF\xBD'"},
      {{"--help", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {{"-Z"}, kUnlocked, "Argument to option 'Z' missing"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--exact", "--exact"}, {}, "Option 'exact' given more than once"},
      {{"-q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {{"-h", "--help"}, {}, "Option 'help' given more than once"},
      {{"--color", "always", "--color=never"}, {}, "Option 'color' given more than once"},
      {{"-Z", "unstable-options"}, {},
       "the option `Z` is only accepted on an unstable tool-chain (with VORL_TEST_UNSTABLE set)"},
      {{"-Z", "stable"}, kUnlocked, "Unrecognized option to `Z`"},
      {{"--force-run-in-process"}, kUnlocked,
       "the option `--force-run-in-process` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--exclude-expected-abort"}, {},
       "the option `--exclude-expected-abort` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--fail-fast"}, {},
       "the option `--fail-fast` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--report-time"}, {},
       "the option `--report-time` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--ensure-time"}, {},
       "the option `--ensure-time` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--shuffle"}, kUnlocked,
       "the option `--shuffle` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--shuffle-seed", "7"}, {},
       "the option `--shuffle-seed` is only accepted on an unstable tool-chain with -Z unstable-options"},
      // Unstable options are examined in a fixed order, whatever the command line's.
      {{"--shuffle", "--fail-fast", "--force-run-in-process"}, {},
       "the option `--force-run-in-process` is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"-Zunstable-options", "--shuffle-seed", "x"}, kUnlocked,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"-Z=unstable-options", "--shuffle-seed=-1"}, kUnlocked,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"-Z", "unstable-options", "--shuffle-seed", "18446744073709551616"}, kUnlocked,
       "argument for --shuffle-seed must be a number (error: number too large to fit in target type)"},
      {{"--include-ignored", "--ignored"}, {}, "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "two"}, {}, "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="}, {},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)"},
      {{"--color", "sometimes"}, {}, "argument for --color must be auto, always, or never (was sometimes)"},
      {{"--format", "json"}, {}, "the \"json\" format is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--format=junit"}, kUnlocked,
       "the \"junit\" format is only accepted on an unstable tool-chain with -Z unstable-options"},
      {{"--format", "xml"}, {}, "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"-Z", "unstable-options", "--format", "JSON"}, kUnlocked,
       "argument for --format must be pretty, terse, json or junit (was JSON)"},
  };
  for (const ErrorCase& c : cases) {
    // The trace adds the row's line to any failure below, since the expectations themselves share
    // the same lines for all rows.
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    g_runs = 0;
    const auto run = testing::run_in_process(kProbeTable, c.args, c.env);
    EXPECT_EQ(run.status, 101);
    // Comparing the whole stream, not a part of it, also proves that only the first problem is
    // printed.
    EXPECT_EQ(run.err, "error: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(g_runs, 0);
  }
}

TEST(RunnerOptions, BadEnvironmentValuesAbortBeforeAnyTest) {
  // The rows with an empty VORL_TEST_UNSTABLE or a seed, time or capture setting reach a throw in
  // parse_opts(), while the VORL_TEST_THREADS rows get through parsing and fail in
  // default_test_threads(). The value `1,2,3` is split at its first comma, hence `2,3` in the
  // message.
  const std::vector<ErrorCase> cases = {
      {{}, {{"VORL_TEST_THREADS", "0"}},
       "environment variable VORL_TEST_THREADS is `0`, but it should be a positive integer"},
      {{}, {{"VORL_TEST_THREADS", "many"}},
       "environment variable VORL_TEST_THREADS is `many`, but it should be a positive integer"},
      {{"-Z", "unstable-options"}, {{"VORL_TEST_UNSTABLE", ""}, {"VORL_TEST_SHUFFLE_SEED", "abc"}},
       "environment variable VORL_TEST_SHUFFLE_SEED is `abc`, but it should be a number"},
      {{"-Zunstable-options", "--report-time"}, {{"VORL_TEST_UNSTABLE", "1"}, {"VORL_TEST_TIME_UNIT", "100"}},
       "Duration variable VORL_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got 100"},
      {{"-Zunstable-options", "--ensure-time"}, {{"VORL_TEST_UNSTABLE", "1"}, {"VORL_TEST_TIME_INTEGRATION", "1,x"}},
       "Duration value in variable VORL_TEST_TIME_INTEGRATION is expected to be a number, but got x"},
      {{"-Zunstable-options", "--report-time"}, {{"VORL_TEST_UNSTABLE", "1"}, {"VORL_TEST_TIME_DOCTEST", "1,2,3"}},
       "Duration value in variable VORL_TEST_TIME_DOCTEST is expected to be a number, but got 2,3"},
      {{}, {{"VORL_TEST_CAPTURE_LIMIT", "1M"}}, "invalid value for `VORL_TEST_CAPTURE_LIMIT`: invalid digit found in string"},
      {{}, {{"VORL_TEST_CAPTURE_LIMIT", ""}},
       "invalid value for `VORL_TEST_CAPTURE_LIMIT`: cannot parse integer from empty string"},
      {{}, {{"VORL_TEST_CAPTURE_LIMIT", "18446744073709551616"}},
       "invalid value for `VORL_TEST_CAPTURE_LIMIT`: number too large to fit in target type"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    g_runs = 0;
    const auto run = testing::run_in_process(kProbeTable, c.args, c.env);
    EXPECT_EQ(run.status, 101);
    // Only the start and the end are compared because the position after the file name shifts with
    // every edit of options.cpp. The path is fixed, however, so moving one of these throws to
    // another source file breaks the test.
    EXPECT_TRUE(run.err.starts_with("thread 'main' panicked at runner/src/options.cpp:")) << run.err;
    EXPECT_TRUE(run.err.ends_with(":\n" + c.message + "\n")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(g_runs, 0);
  }
}

TEST(RunnerOptions, EnvironmentValuesAreReadOnlyWhereTheyApply) {
  // A thread count on the command line wins over a bad setting; a seed or
  // thresholds are not read while their options are off.
  const std::vector<std::pair<std::vector<std::string>, testing::Env>> cases = {
      {{"--test-threads", "1"}, {{"VORL_TEST_THREADS", "zero"}}},
      {{}, {{"VORL_TEST_SHUFFLE_SEED", "abc"}, {"VORL_TEST_UNSTABLE", "1"}}},
      {{}, {{"VORL_TEST_TIME_UNIT", "bad"}}},
      {{"--list"}, {{"VORL_TEST_THREADS", "0"}}},
  };
  for (const auto& [args, env] : cases) {
    const auto run = testing::run_in_process(kProbeTable, args, env);
    // A setting that was read by mistake would throw and end the run with status 101, so status 0
    // with an empty error stream shows it was left alone.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
}

TEST(RunnerOptions, HelpPrintsTheUsageAndRunsNothing) {
  g_runs = 0;
  // Help is mixed with another flag and a filter to show that it wins wherever it stands among
  // valid arguments.
  const auto run = testing::run_in_process(kProbeTable, {"--quiet", "-h", "filter"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(g_runs, 0);
  EXPECT_TRUE(run.out.starts_with("Usage: fake_tests [OPTIONS] [FILTERS...]\n\nOptions:\n")) << run.out;
  // Every option appears, in table order, with its help text beside it.
  const std::vector<std::string> lines = {
      "        --include-ignored\n                        Run ignored and not ignored tests\n",
      "        --ignored       Run only ignored tests\n",
      "        --exclude-expected-abort\n",
      "    -h, --help          Display this message\n",
      "        --logfile PATH  Write logs to the specified file (deprecated)\n",
      "        --test-threads n_threads\n                        Number of threads used for running tests in parallel\n",
      "    -q, --quiet         Display one character per test instead of one line. Alias to --format=terse\n",
      "        --color auto|always|never\n                        Configure coloring of output:\n",
      "        --format pretty|terse|json|junit\n",
      "    -Z unstable-options ",
      "        --report-time   Show execution time of each test.\n",
      "        --ensure-time   Treat excess of the test execution time limit as error.\n",
      "        --shuffle-seed SEED\n",
      "        --nocapture     Deprecated, use `--no-capture`\n",
      "\nThe FILTER string is tested against the name of all tests, and only those\n",
      "--test-threads flag when running tests (set it to 1).\n",
  };
  // Each search starts where the last match ended, so a line that exists but stands too early in
  // the text counts as missing. New entries in `lines` must therefore be put in table order.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const auto found = run.out.find(line, at);
    // An assertion that stops the test is needed here: going on with npos would make the sum below
    // wrap around to a small offset and give misleading results for the remaining lines.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found + line.size();
  }
  // Pins the last line of kAfterOptions, so text added at the end of the usage has to be reflected
  // here.
  EXPECT_TRUE(run.out.ends_with("that the report shows.\n"));
}

// The host gets no arguments, not even a program name, which takes parse_opts() through its branch
// for an empty list.
TEST(RunnerOptions, AnEmptyArgumentListRunsEverything) {
  std::ostringstream out, err;
  Host host;
  // Reports every variable as unset, so settings in the environment of the test process cannot
  // change the result.
  host.getenv = [](std::string_view) { return std::nullopt; };
  host.out = &out;
  host.err = &err;
  g_runs = 0;
  EXPECT_EQ(test_main_with(kProbeTable, host), 0);
  // With no filter the probe must run exactly once; the count also rules out a run that reports
  // success without starting anything.
  EXPECT_EQ(g_runs, 1);
  EXPECT_TRUE(out.str().starts_with("\nrunning 1 test\n")) << out.str();
}

// Calls parse_opts() directly, without running tests, and returns the options for inspection. It
// is meant for valid command lines: an error is recorded as a test failure, and a result without
// options gives back the defaults.
TestOpts parsed(std::vector<std::string> args, const testing::Env& env = {}) {
  // parse_opts() drops the first argument as the program name, so without this the first real
  // argument would be lost.
  args.insert(args.begin(), "prog");
  // The return type is spelled out because the two returns, nullopt and a string, have different
  // types and could not be deduced as one.
  auto result = parse_opts(args, [&](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // ADD_FAILURE records the error but does not leave the function. The check after it is what
  // keeps std::get from throwing when the result holds no options.
  if (auto* error = std::get_if<CliError>(&result)) ADD_FAILURE() << error->message;
  if (!std::holds_alternative<TestOpts>(result)) return {};
  return std::get<TestOpts>(result);
}

TEST(RunnerOptions, FormatDefaultsAndAliases) {
  EXPECT_EQ(parsed({}).format, OutputFormat::Pretty);
  EXPECT_EQ(parsed({"-q"}).format, OutputFormat::Terse);
  // An explicit format beats `--quiet`, although `--quiet` alone selects Terse as the line above
  // shows.
  EXPECT_EQ(parsed({"--quiet", "--format", "pretty"}).format, OutputFormat::Pretty);
  EXPECT_EQ(parsed({"-Z", "unstable-options", "--format", "junit"}, kUnlocked).format, OutputFormat::Junit);
  EXPECT_EQ(parsed({"--color=never"}).color, ColorConfig::Never);
}

TEST(RunnerOptions, CaptureFollowsTheFlagsThenTheEnvironment) {
  EXPECT_FALSE(parsed({}).nocapture);
  EXPECT_TRUE(parsed({"--nocapture"}).nocapture);
  EXPECT_TRUE(parsed({"--no-capture"}).nocapture);
  // `0` is the one value that leaves capture on. The lines below show that any other text turns it
  // off, down to an empty string.
  EXPECT_FALSE(parsed({}, {{"VORL_TEST_NOCAPTURE", "0"}}).nocapture);
  EXPECT_TRUE(parsed({}, {{"VORL_TEST_NOCAPTURE", "yes"}}).nocapture);
  EXPECT_TRUE(parsed({}, {{"VORL_TEST_NOCAPTURE", ""}}).nocapture);
}

TEST(RunnerOptions, ShuffleSettingsNeedUnstableOptions) {
  // VORL_TEST_UNSTABLE permits `-Z` but does not replace it, so the shuffle variable has no effect
  // here. The next line differs only by the `-Z` argument.
  EXPECT_FALSE(parsed({}, {{"VORL_TEST_SHUFFLE", "1"}, {"VORL_TEST_UNSTABLE", "1"}}).shuffle);
  EXPECT_TRUE(parsed({"-Zunstable-options"}, {{"VORL_TEST_SHUFFLE", "1"}, {"VORL_TEST_UNSTABLE", "1"}}).shuffle);
  EXPECT_FALSE(parsed({"-Zunstable-options"}, {{"VORL_TEST_SHUFFLE", "0"}, {"VORL_TEST_UNSTABLE", "1"}}).shuffle);
  const auto seeded = parsed({"-Zunstable-options"}, {{"VORL_TEST_SHUFFLE_SEED", "99"}, {"VORL_TEST_UNSTABLE", "1"}});
  EXPECT_EQ(seeded.shuffle_seed, std::optional<std::uint64_t>(99));
  // Both sources give a seed, and the command line's 5 must win over the 99 in the environment.
  const auto given = parsed({"-Zunstable-options", "--shuffle-seed", "5"},
                            {{"VORL_TEST_SHUFFLE_SEED", "99"}, {"VORL_TEST_UNSTABLE", "1"}});
  EXPECT_EQ(given.shuffle_seed, std::optional<std::uint64_t>(5));
}

TEST(RunnerOptions, SelectionAndRunFlags) {
  // Mixes filters and options freely: `--skip` takes its value as the next word or after `=`, and
  // everything behind `--` is a filter even if it looks like an option. Filters and skips keep the
  // order in which they were given.
  const auto opts = parsed({"a", "--skip", "x", "--exact", "--skip=y", "b", "--", "--not-an-option"});
  EXPECT_EQ(opts.filters, (std::vector<std::string>{"a", "b", "--not-an-option"}));
  EXPECT_EQ(opts.skip, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(opts.filter_exact);
  EXPECT_EQ(parsed({"--ignored"}).run_ignored, RunIgnored::Only);
  EXPECT_EQ(parsed({"--include-ignored"}).run_ignored, RunIgnored::Yes);
  // `--bench` replaces the tests, and the next line shows that `--test` is needed to have both.
  EXPECT_FALSE(parsed({"--bench"}).run_tests);
  EXPECT_TRUE(parsed({"--bench", "--test"}).run_tests);
  EXPECT_EQ(parsed({"--test-threads=3"}).test_threads, std::optional<std::size_t>(3));
  EXPECT_EQ(parsed({"--logfile", "x.log"}).logfile, std::optional<std::string>("x.log"));
  // A lone dash has no option letter and is kept as an ordinary filter.
  EXPECT_EQ(parsed({"-"}).filters, std::vector<std::string>{"-"});
}

TEST(RunnerOptions, TimeThresholdsComeFromTheEnvironment) {
  const auto opts = parsed({"-Zunstable-options", "--ensure-time"},
                           {{"VORL_TEST_UNSTABLE", "1"}, {"VORL_TEST_TIME_UNIT", "10,20"}});
  ASSERT_TRUE(opts.time_options);
  EXPECT_TRUE(opts.time_options->error_on_excess);
  // `--ensure-time` fills `time_options` without setting `report_time`, so timing can be enforced
  // without being asked for in the report.
  EXPECT_FALSE(opts.report_time);
  EXPECT_EQ(opts.time_options->unit.warn, std::chrono::milliseconds(10));
  EXPECT_EQ(opts.time_options->unit.critical, std::chrono::milliseconds(20));
  // Only the unit variable is set, so the other two kinds must still hold their defaults.
  EXPECT_EQ(opts.time_options->integration.warn, std::chrono::milliseconds(500));
  EXPECT_EQ(opts.time_options->doctest.critical, std::chrono::milliseconds(1000));
  // Without either time option the field stays empty, which is how the rest of the runner can tell
  // that no timing was requested.
  EXPECT_FALSE(parsed({}).time_options);
}

}  // namespace
}  // namespace vorl::runner
