// The JSON-lines report: one object per event, on one line each, members in
// a fixed order ("{ ", members joined by ", ", " }"). Every string goes
// through the JSON escape, so each line parses as JSON whatever a test wrote.
#include "reporter.hpp"
#include "text.hpp"

namespace vorl::runner {
namespace {

// For string values only; numbers and booleans go to member() without quotes.
std::string str(std::string_view value) { return "\"" + text::json_escape(value) + "\""; }

// `value` must already be JSON text: str("ok") gives a quoted string, while std::to_string(2)
// gives a bare 2. `name` is not escaped, so it has to be a plain literal.
std::string member(std::string_view name, const std::string& value) {
  return "\"" + std::string(name) + "\": " + value;
}

// Each event builds its member list and hands it to line(). The reporter keeps no results between
// events; the totals at the end come from the RunState it is given.
class JsonReporter final : public Reporter {
 public:
  // `out_` refers to the caller's Output and the copied config still points at the caller's
  // options, so both must outlive the reporter.
  explicit JsonReporter(const ReporterConfig& config) : config_(config), out_(*config.out) {}

  void write_discovery_start() override {
    line({member("type", str("suite")), member("event", str("discovery"))});
  }

  void write_test_discovered(const TestDesc& desc, std::string_view test_type) override {
    // Here `ignore_message` is present even without a message, as "", so each discovered line has
    // the same members. Result lines leave the message out instead.
    line({member("type", str(test_type)), member("event", str("discovered")), member("name", str(desc.name)),
          member("ignore", desc.ignore ? "true" : "false"),
          member("ignore_message", str(desc.ignore_message.value_or(""))),
          member("source_path", str(desc.source_file)), member("start_line", std::to_string(desc.start_line)),
          member("start_col", std::to_string(desc.start_col)), member("end_line", std::to_string(desc.end_line)),
          member("end_col", std::to_string(desc.end_col))});
  }

  void write_discovery_finish(const DiscoveryState& state) override {
    line({member("type", str("suite")), member("event", str("completed")),
          member("tests", std::to_string(state.tests)), member("benchmarks", std::to_string(state.benchmarks)),
          member("total", std::to_string(state.tests + state.benchmarks)),
          member("ignored", std::to_string(state.ignored))});
  }

  void write_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    std::vector<std::string> members = {member("type", str("suite")), member("event", str("started")),
                                        member("test_count", std::to_string(test_count))};
    // The seed is written as a bare number with all its digits. Readers that hold numbers as
    // doubles can lose precision above 2 to the power of 53.
    if (shuffle_seed) members.push_back(member("shuffle_seed", std::to_string(*shuffle_seed)));
    line(members);
  }

  void write_test_start(const TestDesc& desc) override {
    line({member("type", str("test")), member("event", str("started")), member("name", str(desc.name))});
  }

  void write_timeout(const TestDesc& desc) override {
    line({member("type", str("test")), member("event", str("timeout")), member("name", str(desc.name))});
  }

  void write_result(const CompletedTest& test, const RunState&) override {
    const bool ok = std::holds_alternative<result::Ok>(test.result);
    // "failed" is the starting value because three result types share it: plain failures, failures
    // with a message and exceeded time limits. Members added below tell the latter two apart.
    std::string event = "failed";
    if (ok) event = "ok";
    else if (std::holds_alternative<result::Ignored>(test.result)) event = "ignored";
    std::vector<std::string> members = {member("type", str("test")), member("name", str(test.desc.name)),
                                        member("event", str(event))};
    // Left out when no time was measured, unlike the run's own line, which falls back to zero.
    if (test.exec_time) members.push_back(member("exec_time", text::seconds_shortest(*test.exec_time)));
    // Captured output of a passing test needs `display_output`; for other results it is included
    // whenever there is some.
    if (!test.stdout_bytes.empty() && (!ok || config_.opts->display_output)) {
      members.push_back(member("stdout", str(test.stdout_bytes)));
    }
    // At most one of these members is added. A plain failure, or an ignored test without a
    // message, gets none.
    if (const auto* failed = std::get_if<result::FailedMsg>(&test.result)) {
      members.push_back(member("message", str(failed->message)));
    } else if (std::holds_alternative<result::TimedFail>(test.result)) {
      members.push_back(member("reason", str("time limit exceeded")));
    } else if (std::holds_alternative<result::Ignored>(test.result) && test.desc.ignore_message) {
      members.push_back(member("message", str(*test.desc.ignore_message)));
    }
    line(members);
  }

  bool write_run_finish(const RunState& state) override {
    // The same test decides the event and the returned verdict, so they must change together.
    // Ignored tests do not count against the run, and a run of zero tests is "ok".
    line({member("type", str("suite")), member("event", str(state.failed == 0 ? "ok" : "failed")),
          member("passed", std::to_string(state.passed)), member("failed", std::to_string(state.failed)),
          member("ignored", std::to_string(state.ignored)), member("measured", std::to_string(state.measured)),
          member("filtered_out", std::to_string(state.filtered_out)),
          member("exec_time", text::seconds_shortest(state.exec_time.value_or(std::chrono::nanoseconds(0))))});
    return state.failed == 0;
  }

 private:
  // Every event of this reporter is written through here, which keeps the spacing and the final
  // line end uniform: two members give "{ a, b }". The members must hold no raw line break, or one
  // object would spread over several lines.
  void line(const std::vector<std::string>& members) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text += ", ";
      text += members[i];
    }
    text += " }\n";
    out_.plain(text);
  }

  ReporterConfig config_;
  Output& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReporterConfig& config) {
  return std::make_unique<JsonReporter>(config);
}

}  // namespace vorl::runner
