// The option table and the order in which options and environment settings
// are checked. The first problem ends parsing: the checks below run in the
// order of parse_opts() so that a command line with several problems always
// reports the same one.
#include "options.hpp"

#include <array>
#include <limits>

#include "abort.hpp"
#include "args.hpp"
#include "text.hpp"

namespace vorl::runner {
namespace {

using args::OptionDef;

constexpr std::string_view kReportTimeHelp =
    "Show execution time of each test.\n"
    "\n"
    "The time is coloured by thresholds taken from the environment variables\n"
    "VORL_TEST_TIME_UNIT, VORL_TEST_TIME_INTEGRATION and VORL_TEST_TIME_DOCTEST,\n"
    "one per kind of test. Each holds two durations in milliseconds separated\n"
    "by a comma: the warn time, then the critical time (for example 500,2000).\n"
    "\n"
    "Not available for --format=terse";

constexpr std::string_view kEnsureTimeHelp =
    "Treat excess of the test execution time limit as error.\n"
    "\n"
    "The limits come from the environment variables VORL_TEST_TIME_UNIT,\n"
    "VORL_TEST_TIME_INTEGRATION and VORL_TEST_TIME_DOCTEST, one per kind of\n"
    "test. Each holds two durations in milliseconds separated by a comma: the\n"
    "warn time, then the critical time (for example 500,2000). The critical\n"
    "time is the limit a test must not exceed.";

// Each row gives the short name, the long name, the argument's name for the help text, the help
// itself and, for `skip`, that it may be repeated. An empty argument name marks a plain flag, so
// `--list=yes` is refused. The usage text shows rows in this order, and the array size must grow
// with every row added.
const std::array<OptionDef, 24> kOptions = {{
    {"", "include-ignored", "", "Run ignored and not ignored tests"},
    {"", "ignored", "", "Run only ignored tests"},
    {"", "force-run-in-process", "",
     "Run the tests inside the runner's own process, even in a build\n"
     "that ends the process when a test aborts"},
    {"", "exclude-expected-abort", "", "Exclude the tests marked as expected to abort"},
    {"", "test", "", "Run tests and not benchmarks"},
    {"", "bench", "", "Run benchmarks instead of tests"},
    {"", "list", "", "List all tests and benchmarks"},
    {"", "fail-fast", "", "Don't start new tests after the first failure"},
    {"h", "help", "", "Display this message"},
    {"", "logfile", "PATH", "Write logs to the specified file (deprecated)"},
    {"", "no-capture", "", "don't capture stdout/stderr of each task, allow printing directly"},
    {"", "test-threads", "n_threads", "Number of threads used for running tests in parallel"},
    {"", "skip", "FILTER", "Skip tests whose names contain FILTER (this flag can be used multiple times)", true},
    {"q", "quiet", "", "Display one character per test instead of one line. Alias to --format=terse"},
    {"", "exact", "", "Exactly match filters rather than by substring"},
    {"", "color", "auto|always|never",
     "Configure coloring of output:\n"
     "            auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "            always = always colorize output;\n"
     "            never  = never colorize output;"},
    {"", "format", "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "            pretty = Print verbose output;\n"
     "            terse  = Display one character per test;\n"
     "            json   = Output a json document;\n"
     "            junit  = Output a JUnit document"},
    {"", "show-output", "", "Show captured stdout of successful tests"},
    {"Z", "", "unstable-options",
     "Enable unstable options; the only accepted value is unstable-options\n"
     "(accepted only with VORL_TEST_UNSTABLE set)"},
    {"", "report-time", "", kReportTimeHelp},
    {"", "ensure-time", "", kEnsureTimeHelp},
    {"", "shuffle", "", "Run tests in random order"},
    {"", "shuffle-seed", "SEED", "Run tests in random order; seed the random number generator with SEED"},
    {"", "nocapture", "", "Deprecated, use `--no-capture`"},
}};

// Both the scanner and the usage text read this one table, so an option added to it is accepted
// and documented together. The span points at static storage and stays valid for the whole run.
std::span<const OptionDef> option_table() { return kOptions; }

constexpr std::string_view kAfterOptions =
    "\n"
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests run in alphabetical order. --shuffle runs them in\n"
    "random order and shows the seed it used in the first line of the report;\n"
    "passing that seed to --shuffle-seed repeats the same order. Neither option\n"
    "changes whether the tests run in parallel.\n"
    "\n"
    "The standard output and standard error of every test are captured by\n"
    "default: what the test's thread writes through std::cout, std::cerr and\n"
    "the logging facility is shown only when the test fails (or with\n"
    "--show-output). --no-capture turns this off. Output written around the\n"
    "standard streams (printf, raw file descriptors) is not captured.\n"
    "\n"
    "Test marks (fields of a test's descriptor):\n"
    "\n"
    "    test               - A test function, run by default. It takes no\n"
    "                         arguments.\n"
    "    bench              - A benchmark, run only with --bench.\n"
    "    should_panic       - The test passes only if it aborts.\n"
    "    should_panic(text) - The test passes only if it aborts with a message\n"
    "                         that contains text.\n"
    "    ignore             - The test is not run unless --ignored or\n"
    "                         --include-ignored is given. It may carry a message\n"
    "                         that the report shows.\n";

// Expects the long name without dashes. The tests compare the resulting text in full, so a change
// of wording must be made in both places.
std::string locked_option(std::string_view name) {
  return "the option `--" + std::string(name) +
         "` is only accepted on an unstable tool-chain with -Z unstable-options";
}

// --name given while unstable options are locked: the error. Checked in the
// order the unstable options are listed.
std::optional<CliError> check_unstable(const args::Matches& m, bool unstable) {
  // The order here, not that of the command line, decides which option is reported: `--shuffle
  // --fail-fast --force-run-in-process` names `force-run-in-process`. A new unstable option has to
  // be added here to be locked; the json and junit formats have their own check in parse_opts().
  static constexpr std::array<std::string_view, 7> kUnstable = {
      "force-run-in-process", "exclude-expected-abort", "fail-fast", "report-time",
      "ensure-time",          "shuffle",                "shuffle-seed"};
  if (unstable) return std::nullopt;
  for (std::string_view name : kUnstable) {
    if (m.present(name)) return CliError{locked_option(name)};
  }
  return std::nullopt;
}

// An unset variable gives nullopt, which lets the caller keep its default pair, while a malformed
// one throws RunnerAbort. For example `10,20` becomes a warn time of 10 ms and a critical time of
// 20 ms.
std::optional<TimeThreshold> threshold_from_env(const GetEnv& getenv, std::string_view var) {
  const auto value = getenv(var);
  if (!value) return std::nullopt;
  // Only the first comma splits the value, so `1,2,3` becomes `1` and `2,3`, and the second part
  // then fails as a number with `2,3` quoted in the message.
  const auto comma = value->find(',');
  if (comma == std::string::npos) {
    throw RunnerAbort("Duration variable " + std::string(var) +
                      " expected to have 2 numbers separated by comma, but got " + *value);
  }
  auto millis = [&](std::string_view part) {
    const auto parsed = text::parse_u64(part);
    if (!parsed.value) {
      throw RunnerAbort("Duration value in variable " + std::string(var) + " is expected to be a number, but got " +
                        std::string(part));
    }
    // The parsed number is unsigned while the duration counts in a signed type. Clamping to the
    // largest duration before the cast keeps a huge value from turning negative.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::min<std::uint64_t>(*parsed.value, std::chrono::milliseconds::max().count())));
  };
  const std::string_view all = *value;
  // The warn part is converted first, so when both parts are bad the message quotes the warn part.
  const auto warn = millis(all.substr(0, comma));
  const auto critical = millis(all.substr(comma + 1));
  return TimeThreshold{warn, critical};
}

}  // namespace

// The switch names every kind and has no default, so a compiler that warns about unhandled
// enumerators can point here when a kind is added. The return after the switch serves Unknown.
std::optional<TimeThreshold> thresholds_for(const TestTimeOptions& options, TestType type) {
  switch (type) {
    case TestType::UnitTest: return options.unit;
    case TestType::IntegrationTest: return options.integration;
    case TestType::DocTest: return options.doctest;
    case TestType::Unknown: break;
  }
  return std::nullopt;
}

std::string usage(std::string_view binary) {
  std::string out = "Usage: " + std::string(binary) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  out += args::usage_options(option_table());
  out += kAfterOptions;
  return out;
}

// Works in stages: scan the words, answer help, settle whether unstable options are unlocked, then
// read the options with the environment settings that back them up. Command-line problems come
// back as CliError, while bad environment values leave as a RunnerAbort exception, so callers must
// handle both. Moving a check changes which problem is reported when there are several:
// `--include-ignored --ignored --color sometimes` reports the ignored pair.
std::variant<TestOpts, Usage, CliError> parse_opts(std::span<const std::string> argv, const GetEnv& getenv) {
  const std::string binary = argv.empty() ? std::string("...") : argv.front();
  // An empty argument list has no program name to drop, and calling subspan(1) on an empty span is
  // undefined, so it is passed on as it is.
  const auto rest = argv.empty() ? argv : argv.subspan(1);
  auto scanned = args::scan(option_table(), rest);
  // Scan errors come before help is looked at, so `--help --bogus` reports `bogus` instead of
  // printing the usage.
  if (auto* error = std::get_if<std::string>(&scanned)) return CliError{*error};
  // This is a reference into `scanned`, which therefore has to live, unmodified, until the
  // function returns.
  const args::Matches& m = std::get<args::Matches>(scanned);

  // Answered before the unstable checks, so `--help --shuffle` prints the usage even while
  // `--shuffle` is locked.
  if (m.present("help")) return Usage{usage(binary)};

  bool unstable = false;
  if (const auto z = m.value("Z")) {
    // Only the presence of the variable counts, so an empty value unlocks too. It is tested before
    // the argument of `Z`: `-Z stable` without the variable gets this error, and with it the one
    // below.
    if (!getenv(kEnvUnstable)) {
      return CliError{"the option `Z` is only accepted on an unstable tool-chain (with VORL_TEST_UNSTABLE set)"};
    }
    if (*z != "unstable-options") return CliError{"Unrecognized option to `Z`"};
    unstable = true;
  }
  // Has to follow the `Z` block, which sets `unstable`. Once it passes, the unstable options below
  // can be read without another check.
  if (auto error = check_unstable(m, unstable)) return *error;

  TestOpts opts;
  opts.force_run_in_process = m.present("force-run-in-process");
  opts.exclude_should_panic = m.present("exclude-expected-abort");
  opts.fail_fast = m.present("fail-fast");
  opts.report_time = m.present("report-time");
  const bool ensure_time = m.present("ensure-time");
  // Either option turns measuring on. The threshold variables are not read otherwise, so a bad one
  // does no harm to a run without timing.
  if (opts.report_time || ensure_time) {
    // Starts from the default thresholds, and each variable that is set replaces the pair of its
    // own kind. With only VORL_TEST_TIME_UNIT=10,20 the unit pair changes and the other two stay
    // at 500 and 1000 ms.
    TestTimeOptions time;
    time.error_on_excess = ensure_time;
    if (auto t = threshold_from_env(getenv, kEnvTimeUnit)) time.unit = *t;
    if (auto t = threshold_from_env(getenv, kEnvTimeIntegration)) time.integration = *t;
    if (auto t = threshold_from_env(getenv, kEnvTimeDocTest)) time.doctest = *t;
    opts.time_options = time;
  }

  opts.shuffle = m.present("shuffle");
  // The variable is a fallback that needs `-Z unstable-options`. Any value but `0` turns shuffling
  // on, including an empty one.
  if (!opts.shuffle && unstable) {
    const auto env = getenv(kEnvShuffle);
    opts.shuffle = env && *env != "0";
  }
  // The option wins over the variable, which is then not read at all. Only the seed is stored:
  // `--shuffle-seed 5` alone leaves `opts.shuffle` false, so the seed itself is the sign of the
  // request.
  if (const auto seed = m.value("shuffle-seed")) {
    const auto parsed = text::parse_u64(*seed);
    if (!parsed.value) return CliError{"argument for --shuffle-seed must be a number (error: " + parsed.error + ")"};
    opts.shuffle_seed = parsed.value;
  } else if (unstable) {
    if (const auto env = getenv(kEnvShuffleSeed)) {
      const auto parsed = text::parse_u64(*env);
      if (!parsed.value) {
        throw RunnerAbort("environment variable " + std::string(kEnvShuffleSeed) + " is `" + *env +
                          "`, but it should be a number");
      }
      opts.shuffle_seed = parsed.value;
    }
  }

  const bool include_ignored = m.present("include-ignored");
  const bool quiet = m.present("quiet");
  opts.filter_exact = m.present("exact");
  opts.list = m.present("list");
  opts.skip = m.values_of("skip");
  opts.bench_benchmarks = m.present("bench");
  // `--bench` alone switches tests off, and adding `--test` brings them back. Without `--bench`,
  // tests run whether or not `--test` is given.
  opts.run_tests = !opts.bench_benchmarks || m.present("test");
  opts.logfile = m.value("logfile");

  const bool ignored = m.present("ignored");
  // Must stay ahead of the next line, where `include_ignored` would otherwise silently win over
  // `ignored`.
  if (include_ignored && ignored) return CliError{"the options --include-ignored and --ignored are mutually exclusive"};
  opts.run_ignored = include_ignored ? RunIgnored::Yes : ignored ? RunIgnored::Only : RunIgnored::No;
  opts.filters = m.free;

  opts.nocapture = m.present("nocapture") || m.present("no-capture");
  // The variable matters only when neither spelling of the flag was given. `0` keeps capture on,
  // while any other value, even an empty one, turns it off.
  if (!opts.nocapture) {
    const auto env = getenv(kEnvNoCapture);
    opts.nocapture = env && *env != "0";
  }
  // Read whatever the capture flags say, so a bad limit aborts the run even with `--no-capture` or
  // `--list`. Zero is valid and means no bound.
  if (const auto env = getenv(kEnvCaptureLimit)) {
    const auto parsed = text::parse_u64(*env);
    // The second test matters only where size_t is narrower than 64 bits. There the number parses
    // but does not fit, and the message below supplies its own reason because the parser reported
    // none.
    if (!parsed.value || *parsed.value > std::numeric_limits<std::size_t>::max()) {
      throw RunnerAbort("invalid value for `" + std::string(kEnvCaptureLimit) + "`: " +
                        (parsed.value ? "number too large to fit in target type" : parsed.error));
    }
    opts.capture_limit = static_cast<std::size_t>(*parsed.value);
  }

  // When absent, `test_threads` stays empty and VORL_TEST_THREADS is left to
  // default_test_threads(). That is why a bad variable does not disturb a run that never asks for
  // the default.
  if (const auto threads = m.value("test-threads")) {
    const auto parsed = text::parse_u64(*threads);
    if (!parsed.value) {
      return CliError{"argument for --test-threads must be a number > 0 (error: " + parsed.error + ")"};
    }
    if (*parsed.value == 0) return CliError{"argument for --test-threads must not be 0"};
    opts.test_threads = static_cast<std::size_t>(*parsed.value);
  }

  const auto color = m.value("color");
  if (!color || *color == "auto") opts.color = ColorConfig::Auto;
  else if (*color == "always") opts.color = ColorConfig::Always;
  else if (*color == "never") opts.color = ColorConfig::Never;
  else return CliError{"argument for --color must be auto, always, or never (was " + *color + ")"};

  const auto format = m.value("format");
  // `quiet` counts only when no format is named, so `--quiet --format pretty` gives Pretty.
  if (!format) {
    opts.format = quiet ? OutputFormat::Terse : OutputFormat::Pretty;
  } else if (*format == "pretty") {
    opts.format = OutputFormat::Pretty;
  } else if (*format == "terse") {
    opts.format = OutputFormat::Terse;
  } else if (*format == "json" || *format == "junit") {
    // The name is matched, with case, before the lock is checked. Thus `json` while locked gets
    // this error, but `JSON` falls through to the list of accepted formats even when unlocked.
    if (!unstable) {
      return CliError{"the \"" + *format + "\" format is only accepted on an unstable tool-chain with -Z unstable-options"};
    }
    opts.format = *format == "json" ? OutputFormat::Json : OutputFormat::Junit;
  } else {
    return CliError{"argument for --format must be pretty, terse, json or junit (was " + *format + ")"};
  }

  opts.display_output = m.present("show-output");
  return opts;
}

// A set variable is taken as it stands, even above the available parallelism: 8 with 4 available
// gives 8. Zero and non-numbers throw RunnerAbort.
std::size_t default_test_threads(const GetEnv& getenv, std::size_t available_parallelism) {
  if (const auto env = getenv(kEnvTestThreads)) {
    const auto parsed = text::parse_u64(*env);
    if (!parsed.value || *parsed.value == 0) {
      throw RunnerAbort("environment variable " + std::string(kEnvTestThreads) + " is `" + *env +
                        "`, but it should be a positive integer");
    }
    return static_cast<std::size_t>(*parsed.value);
  }
  // Zero can mean that the parallelism is unknown, as with std::thread::hardware_concurrency(),
  // and a run needs at least one thread.
  return available_parallelism == 0 ? 1 : available_parallelism;
}

}  // namespace vorl::runner
