// The terse report: one character per passing or ignored test, 87 to a line
// with a " done/total" progress mark at each line end; a failed test gets a
// line of its own with its name. The end of the run is the pretty one.
#include "reporter.hpp"

namespace vorl::runner {
namespace {

constexpr std::size_t kResultsPerLine = 87;

class TerseReporter final : public Reporter {
 public:
  explicit TerseReporter(const ReporterConfig& config) : config_(config), out_(*config.out) {}

  void write_discovery_start() override {}

  void write_test_discovered(const TestDesc& desc, std::string_view test_type) override {
    out_.plain(std::string(desc.name) + ": " + std::string(test_type) + "\n");
  }

  void write_discovery_finish(const DiscoveryState&) override {}

  void write_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    total_ = test_count;
    std::string line = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    out_.plain(line + "\n");
  }

  void write_test_start(const TestDesc&) override {}

  void write_timeout(const TestDesc& desc) override {
    write_long_running(out_, desc, config_.long_running_seconds);
  }

  void write_result(const CompletedTest& test, const RunState&) override {
    if (is_failure(test.result)) {
      // A line that already holds short results is finished first, so the
      // name starts a line of its own.
      if (column_ > 0) write_progress();
      ++count_;
      out_.plain(std::string(test.desc.name) + " --- ");
      out_.pretty("FAILED", Color::Red);
      out_.plain("\n");
      return;
    }
    if (std::holds_alternative<result::Ignored>(test.result)) out_.pretty("i", Color::Yellow);
    else out_.pretty(".", Color::Green);
    ++count_;
    ++column_;
    if (column_ == kResultsPerLine) write_progress();
  }

  bool write_run_finish(const RunState& state) override {
    write_summary(out_, state, config_.opts->display_output);
    return state.failed == 0;
  }

 private:
  void write_progress() {
    out_.plain(" " + std::to_string(count_) + "/" + std::to_string(total_) + "\n");
    column_ = 0;
  }

  ReporterConfig config_;
  Output& out_;
  std::size_t total_ = 0;
  std::size_t count_ = 0;   // results so far
  std::size_t column_ = 0;  // short results on the current line
};

}  // namespace

std::unique_ptr<Reporter> make_terse_reporter(const ReporterConfig& config) {
  return std::make_unique<TerseReporter>(config);
}

}  // namespace vorl::runner
