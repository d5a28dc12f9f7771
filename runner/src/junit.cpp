// The JUnit report: nothing until the run ends, then one XML document on one
// line. Results are kept in completion order as they arrive. Attribute values
// are escaped and captured output goes through the CDATA writer, so the
// document is well-formed XML 1.0 whatever the tests wrote.
#include "reporter.hpp"
#include "text.hpp"

namespace vorl::runner {
namespace {

// The quotes are part of the result, so callers write name= directly in front of it without adding
// their own.
std::string attr(std::string_view value) { return "\"" + text::xml_attribute(value) + "\""; }

// (class name, test name) as JUnit shows them.
std::pair<std::string, std::string> class_and_name(const TestDesc& desc) {
  const std::string_view name = desc.name;
  switch (desc.test_type) {
    case TestType::UnitTest: {
      // Splits at the last "::", so "a::b::c" becomes class "a::b" and name "c". A name without a
      // separator gets the class "crate".
      const auto split = name.rfind("::");
      if (split == std::string_view::npos) return {"crate", std::string(name)};
      return {std::string(name.substr(0, split)), std::string(name.substr(split + 2))};
    }
    case TestType::DocTest: {
      // "path - item": the path is the class.
      const auto split = name.find(" - ");
      // Splits at the first " - ", so any later one stays in the item; the 3 below skips the
      // separator itself.
      if (split == std::string_view::npos) return {"doctest", std::string(name)};
      return {std::string(name.substr(0, split)), std::string(name.substr(split + 3))};
    }
    case TestType::IntegrationTest: return {"integration", std::string(name)};
    case TestType::Unknown: break;
  }
  return {"unknown", std::string(name)};
}

// Holds everything back until the end because the failure and skip counts are attributes of the
// opening testsuite tag, ahead of the test cases they count.
class JunitReporter final : public Reporter {
 public:
  JunitReporter(const ReporterConfig& config, std::unique_ptr<Reporter> lister)
      : config_(config), out_(*config.out), lister_(std::move(lister)) {}

  // A listing has no JUnit form: it is written as the pretty one.
  void write_discovery_start() override { lister_->write_discovery_start(); }
  void write_test_discovered(const TestDesc& desc, std::string_view test_type) override {
    lister_->write_test_discovered(desc, test_type);
  }
  void write_discovery_finish(const DiscoveryState& state) override { lister_->write_discovery_finish(state); }

  // The progress events leave no trace in the document; the test count arrives through the
  // RunState at the end, and the shuffle seed is not reported.
  void write_run_start(std::size_t, std::optional<std::uint64_t>) override {}
  void write_test_start(const TestDesc&) override {}
  void write_timeout(const TestDesc&) override {}

  // Stores a copy, captured output included, so the result outlives the event that brought it.
  // Memory use therefore grows with the output of the whole run.
  void write_result(const CompletedTest& test, const RunState&) override { results_.push_back(test); }

  bool write_run_finish(const RunState& state) override {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites>";
    // `failed` already includes exceeded time limits, so those appear under failures, while errors
    // is fixed at 0.
    doc += "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
           std::to_string(state.failed) + "\" tests=\"" + std::to_string(state.total) + "\" skipped=\"" +
           std::to_string(state.ignored) + "\" >";
    for (const CompletedTest& test : results_) {
      // Ignored tests show up in the skipped count alone: three results with one ignored give two
      // testcase elements.
      if (std::holds_alternative<result::Ignored>(test.result)) continue;
      const auto [class_name, test_name] = class_and_name(test.desc);
      // The time attribute is written for each listed test, with zero standing in when nothing was
      // measured.
      const std::string time = text::seconds_shortest(test.exec_time.value_or(std::chrono::nanoseconds(0)));
      // The tag is left open on purpose: the branches below close it with "/>" when there is no
      // content or ">" when elements follow.
      const std::string start =
          "<testcase classname=" + attr(class_name) + " name=" + attr(test_name) + " time=\"" + time + "\"";
      const std::string system_out =
          test.stdout_bytes.empty() ? "" : "<system-out>" + text::xml_cdata(test.stdout_bytes) + "</system-out>";
      if (std::holds_alternative<result::Ok>(test.result)) {
        // A passing test shows its output only when `display_output` is set and something was
        // captured; otherwise it is a single empty element.
        if (config_.opts->display_output && !system_out.empty()) doc += start + ">" + system_out + "</testcase>";
        else doc += start + "/>";
      } else if (std::holds_alternative<result::Failed>(test.result)) {
        doc += start + "><failure type=\"assert\"/>" + system_out + "</testcase>";
      } else if (const auto* failed = std::get_if<result::FailedMsg>(&test.result)) {
        doc += start + "><failure message=" + attr(failed->message) + " type=\"assert\"/>" + system_out +
               "</testcase>";
      } else {
        // Only an exceeded time limit remains at this point, since the earlier branches and the
        // skip above took the other results.
        doc += start + "><failure type=\"timeout\"/></testcase>";
      }
    }
    doc += "<system-out/><system-err/></testsuite></testsuites>\n";
    out_.plain(doc);
    return state.failed == 0;
  }

 private:
  ReporterConfig config_;
  Output& out_;
  std::unique_ptr<Reporter> lister_;
  std::vector<CompletedTest> results_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReporterConfig& config) {
  // The pretty reporter gets the same config, so listings go to the same Output. The JUnit
  // reporter owns it from here on.
  return std::make_unique<JunitReporter>(config, make_pretty_reporter(config));
}

}  // namespace vorl::runner
