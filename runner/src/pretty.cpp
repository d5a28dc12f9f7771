// The pretty report: one line per test ("test NAME ... ok"), then the
// captured output of failed tests and the summary line. With one test thread
// a test's line is started before the test runs; with several it is written
// whole when the result arrives, since results arrive out of order.
#include <algorithm>

#include "reporter.hpp"
#include "text.hpp"

namespace vorl::runner {
namespace {

// Run and listing events become lines of text on a shared Output. The name part of a test's line
// comes from write_test_start or from write_result, depending on is_multithreaded; write_result
// then adds the outcome, the time if wanted, and the newline. At the end write_summary builds its
// sections and counts from the RunState it is given, not from anything the reporter gathered. It
// and write_long_running are free functions, so they work without a PrettyReporter.
std::string_view test_mode(const TestDesc& desc) {
  if (!std::holds_alternative<should_panic::No>(desc.should_panic)) return "should panic";
  if (desc.compile_fail) return "compile fail";
  if (desc.no_run) return "compile";
  return "";
}

// The title is written twice: once above the output blocks and once above the list of names. The
// blocks keep the order of tests, while the names are sorted.
void write_section(Output& out, const std::vector<TestOutput>& tests, std::string_view title) {
  const std::string title_line = "\n" + std::string(title) + ":\n";
  out.plain(title_line);
  std::string outputs;
  std::vector<std::string_view> names;
  for (const auto& test : tests) {
    names.push_back(test.desc.name);
    // A test without output gets no block but still appears in the list of names.
    if (test.output.empty()) continue;
    outputs += "---- " + std::string(test.desc.name) + " stdout ----\n";
    outputs += text::utf8_lossy(test.output);
    outputs += "\n";
  }
  if (!outputs.empty()) {
    out.plain("\n");
    out.plain(outputs);
  }
  out.plain(title_line);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) out.plain("    " + std::string(name) + "\n");
}

class PrettyReporter final : public Reporter {
 public:
  // The config is copied, but the Output and TestOpts it points to are not: out must not be null,
  // and both must outlive the reporter.
  explicit PrettyReporter(const ReporterConfig& config) : config_(config), out_(*config.out) {}

  void write_discovery_start() override {}

  void write_test_discovered(const TestDesc& desc, std::string_view test_type) override {
    out_.plain(std::string(desc.name) + ": " + std::string(test_type) + "\n");
  }

  void write_discovery_finish(const DiscoveryState& state) override {
    auto plural = [](std::size_t count, std::string_view noun) {
      return count == 1 ? "1 " + std::string(noun) : std::to_string(count) + " " + std::string(noun) + "s";
    };
    // An empty listing has no test lines to set apart, so it prints just "0 tests, 0 benchmarks".
    if (state.tests != 0 || state.benchmarks != 0) out_.plain("\n");
    out_.plain(plural(state.tests, "test") + ", " + plural(state.benchmarks, "benchmark") + "\n");
  }

  void write_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    // Kept for write_run_finish, which treats a run of one test specially.
    total_ = test_count;
    std::string line = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    out_.plain(line + "\n");
  }

  void write_test_start(const TestDesc& desc) override {
    // No newline yet: write_result finishes this same line.
    if (!config_.is_multithreaded) write_test_name(desc);
  }

  void write_timeout(const TestDesc& desc) override {
    write_long_running(out_, desc, config_.long_running_seconds);
  }

  void write_result(const CompletedTest& test, const RunState&) override {
    // The opposite condition to write_test_start, so the name is written once in either mode.
    if (config_.is_multithreaded) write_test_name(test.desc);
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, result::Ok>) {
            out_.pretty("ok", Color::Green);
          } else if constexpr (std::is_same_v<R, result::Failed> || std::is_same_v<R, result::FailedMsg>) {
            out_.pretty("FAILED", Color::Red);
          } else if constexpr (std::is_same_v<R, result::TimedFail>) {
            out_.pretty("FAILED (time limit exceeded)", Color::Red);
          } else {
            // The last branch takes whatever is left, so a new result alternative stops the build
            // here instead of being reported as ignored.
            static_assert(std::is_same_v<R, result::Ignored>);
            if (test.desc.ignore_message) {
              out_.pretty("ignored, " + std::string(*test.desc.ignore_message), Color::Yellow);
            } else {
              out_.pretty("ignored", Color::Yellow);
            }
          }
        },
        test.result);
    write_time(test);
    out_.plain("\n");
  }

  bool write_run_finish(const RunState& state) override {
    write_summary(out_, state, config_.opts->display_output);
    // Applies only when the run's single test was ignored with a message; the message is then
    // repeated below the summary.
    if (total_ == 1 && state.ignores.size() == 1 && state.ignores.front().desc.ignore_message) {
      const TestDesc& desc = state.ignores.front().desc;
      out_.plain("test: " + std::string(desc.name) + ", ignore_message: " + std::string(*desc.ignore_message) +
                 "\n\n");
    }
    return state.failed == 0;
  }

 private:
  void write_test_name(const TestDesc& desc) {
    const std::string_view mode = test_mode(desc);
    if (mode.empty()) out_.plain("test " + std::string(desc.name) + " ... ");
    else out_.plain("test " + std::string(desc.name) + " - " + std::string(mode) + " ... ");
  }

  void write_time(const CompletedTest& test) {
    const auto& time_options = config_.opts->time_options;
    // The time appears only if reporting is on, time options exist and the test was actually
    // timed.
    if (!config_.opts->report_time || !time_options || !test.exec_time) return;
    const std::string shown = " <" + text::seconds_fixed(*test.exec_time, 3) + ">";
    const auto limits = thresholds_for(*time_options, test.desc.test_type);
    // The critical limit is tested first, because a time above it would normally pass the warn
    // test too. Both comparisons are strict: with limits of 100 ms and 200 ms, 100 ms stays plain,
    // 200 ms is yellow and 201 ms is red.
    if (limits && *test.exec_time > limits->critical) out_.pretty(shown, Color::Red);
    else if (limits && *test.exec_time > limits->warn) out_.pretty(shown, Color::Yellow);
    else out_.plain(shown);
  }

  ReporterConfig config_;
  Output& out_;
  std::size_t total_ = 0;
};

}  // namespace

void write_summary(Output& out, const RunState& state, bool display_output) {
  // Written even when no test succeeded; the section then consists of its title, twice.
  if (display_output) write_section(out, state.successes, "successes");
  // The failed tests are spread over two lists, and a list that is empty gets no section.
  if (state.failed != 0) {
    if (!state.failures.empty()) write_section(out, state.failures, "failures");
    if (!state.time_failures.empty()) write_section(out, state.time_failures, "failures (time limit exceeded)");
  }
  out.plain("\ntest result: ");
  // The failed count alone decides, so a run whose tests were all ignored or filtered out is still
  // "ok".
  if (state.failed == 0) out.pretty("ok", Color::Green);
  else out.pretty("FAILED", Color::Red);
  std::string counts = ". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) +
                       " failed; " + std::to_string(state.ignored) + " ignored; " + std::to_string(state.measured) +
                       " measured; " + std::to_string(state.filtered_out) + " filtered out";
  if (state.exec_time) counts += "; finished in " + text::seconds_fixed(*state.exec_time, 2);
  out.plain(counts + "\n\n");
}

void write_long_running(Output& out, const TestDesc& desc, std::uint64_t seconds) {
  out.plain("test " + std::string(desc.name) + " has been running for over " + std::to_string(seconds) +
            " seconds\n");
}

std::unique_ptr<Reporter> make_pretty_reporter(const ReporterConfig& config) {
  return std::make_unique<PrettyReporter>(config);
}

}  // namespace vorl::runner
