// The console: the glue between the run loop and a reporter.
#include "console.hpp"

#include <optional>

#include "reporter.hpp"
#include "run.hpp"
#include "select.hpp"
#include "text.hpp"

namespace vorl::runner {
namespace {

std::unique_ptr<Reporter> make_reporter(OutputFormat format, const ReporterConfig& config) {
  switch (format) {
    case OutputFormat::Pretty: return make_pretty_reporter(config);
    case OutputFormat::Terse: return make_terse_reporter(config);
    case OutputFormat::Json: return make_json_reporter(config);
    case OutputFormat::Junit: return make_junit_reporter(config);
  }
  return make_pretty_reporter(config);
}

// An explicit choice wins outright. In automatic mode colour needs a terminal, captured test
// output and a TERM that is set, not empty and not "dumb".
bool use_color(const TestOpts& opts, const Host& host) {
  switch (opts.color) {
    case ColorConfig::Always: return true;
    case ColorConfig::Never: return false;
    case ColorConfig::Auto: break;
  }
  if (opts.nocapture || !host.out_is_terminal) return false;
  const auto term = host.getenv("TERM");
  return term && !term->empty() && *term != "dumb";
}

// Builds lines such as "ok mod::a" or "failed: boom mod::b", with the time in angle brackets added
// when one was measured. The last branch takes whatever the earlier ones did not name, so a new
// result type needs its own branch here and in record_result(), or it would pass as ignored.
std::string log_line(const CompletedTest& test) {
  std::string word;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, result::Ok>) word = "ok";
        else if constexpr (std::is_same_v<R, result::Failed>) word = "failed";
        else if constexpr (std::is_same_v<R, result::FailedMsg>) word = "failed: " + r.message;
        else if constexpr (std::is_same_v<R, result::TimedFail>) word = "failed (time limit exceeded)";
        else word = test.desc.ignore_message ? "ignored: " + std::string(*test.desc.ignore_message) : "ignored";
      },
      test.result);
  std::string line = word + " " + std::string(test.desc.name);
  if (test.exec_time) line += " <" + text::seconds_fixed(*test.exec_time, 3) + ">";
  return line + "\n";
}

}  // namespace

// Files each result under one counter and one list. Timed-out tests have a list of their own but
// still raise `failed`, so that counter covers both failure lists.
void record_result(RunState& state, const CompletedTest& test) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, result::Ok>) {
          ++state.passed;
          state.successes.push_back({test.desc, test.stdout_bytes});
        } else if constexpr (std::is_same_v<R, result::Failed>) {
          ++state.failed;
          state.failures.push_back({test.desc, test.stdout_bytes});
        } else if constexpr (std::is_same_v<R, result::FailedMsg>) {
          ++state.failed;
          // The message is appended to the copy kept for the summary; the CompletedTest itself
          // keeps its captured bytes unchanged.
          state.failures.push_back({test.desc, test.stdout_bytes + "note: " + r.message});
        } else if constexpr (std::is_same_v<R, result::TimedFail>) {
          ++state.failed;
          state.time_failures.push_back({test.desc, test.stdout_bytes});
        } else {
          ++state.ignored;
          state.ignores.push_back({test.desc, test.stdout_bytes});
        }
      },
      test.result);
}

void list_tests_console(const TestOpts& opts, TestTable tests, const Host& host) {
  Output out(*host.out, false);
  const ReporterConfig config{&out, &opts, false, 0};
  const auto reporter = make_reporter(opts.format, config);
  std::optional<LogFile> log;
  if (opts.logfile) log.emplace(*opts.logfile);
  DiscoveryState state;
  reporter->write_discovery_start();
  for (const TestDescAndFn& test : filter_tests(opts, tests)) {
    ++state.tests;
    // Ignored tests are counted in `tests` as well, so `ignored` is a part of that number and not
    // an addition to it.
    if (test.desc.ignore) ++state.ignored;
    reporter->write_test_discovered(test.desc, "test");
    if (log) log->write("test " + std::string(test.desc.name) + "\n");
  }
  reporter->write_discovery_finish(state);
  out.flush();
}

bool run_tests_console(const TestOpts& opts, TestTable tests, const Host& host) {
  // The default, which consults the environment, is computed only when no thread count was given
  // in the options.
  const std::size_t concurrency =
      opts.test_threads ? *opts.test_threads : default_test_threads(host.getenv, host.available_parallelism);
  Output out(*host.out, use_color(opts, host));
  // The cast drops fractions, so 1500 ms reaches the reporter as 1 second, while run_tests() below
  // receives the untruncated duration.
  const auto long_running_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(host.long_running_after).count());
  const ReporterConfig config{&out, &opts, concurrency > 1, long_running_seconds};
  const auto reporter = make_reporter(opts.format, config);
  std::optional<LogFile> log;
  if (opts.logfile) log.emplace(*opts.logfile);

  RunState state;
  auto on_event = [&](const TestEvent& ev) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::Filtered>) {
            // These two fields are filled from this event alone, and the final report reads them
            // from `state`.
            state.total = e.count;
            state.filtered_out = e.filtered_out;
            reporter->write_run_start(e.count, e.shuffle_seed);
          } else if constexpr (std::is_same_v<E, event::Wait>) {
            reporter->write_test_start(e.desc);
          } else if constexpr (std::is_same_v<E, event::Timeout>) {
            reporter->write_timeout(e.desc);
          } else {
            if (log) log->write(log_line(e.test));
            // The reporter runs before the result is recorded, so the counts it sees leave out the
            // current test. Swapping this with the next line would shift any progress number
            // derived from `state` by one.
            reporter->write_result(e.test, state);
            record_result(state, e.test);
          }
        },
        ev);
    // Flushing after each event lets progress appear while later tests are still running.
    out.flush();
  };

  // Declared first so that its threads are waited for after the summary.
  ThreadSet threads;
  const auto start = std::chrono::steady_clock::now();
  run_tests(RunConfig{&opts, concurrency, host.long_running_after}, tests, on_event, threads);
  // Must be set before write_run_finish(), which reads it for the run's total time. The steady
  // clock keeps the duration unaffected by changes to the system time.
  state.exec_time = std::chrono::steady_clock::now() - start;
  const bool ok = reporter->write_run_finish(state);
  out.flush();
  return ok;
}

}  // namespace vorl::runner
