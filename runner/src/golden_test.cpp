// Golden reports: the fake table run in each format and scenario, durations
// masked, compared byte for byte with testdata/golden/NAME.out. Every JSON
// line must parse as JSON and every JUnit document must validate against the
// JUnit schema. VORL_UPDATE_GOLDEN=1 rewrites the files (review the diff).
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tests.hpp"
#include "test_support.hpp"

namespace vorl::runner {
namespace {

using testing::Captured;

// One runner invocation and the exit status it must end with. `name` also becomes the test's
// parameter name, so it has to be unique and made of letters, digits and underscores.
struct Case {
  std::string name;  // golden file name
  std::vector<std::string> args;
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const testing::Env kUnlocked = {{"VORL_TEST_UNSTABLE", "1"}};

// Takes `args` by value, so extending a shared base leaves the base itself unchanged for the next
// scenario.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The scenarios each format is run on (--test-threads 1 keeps the order).
std::vector<Case> scenarios(const std::string& format, const std::vector<std::string>& format_args) {
  // The format switches come before the filters each scenario adds: json_failing runs with
  // "--test-threads 1 -Z unstable-options --format json alpha beta".
  const std::vector<std::string> base = with({"--test-threads", "1"}, format_args);
  return {
      {format + "_all_pass", with(base, {"passes"}), 0},
      {format + "_failing", with(base, {"alpha", "beta"}), 101},
      {format + "_ignored_message", with(base, {"gamma"}), 0},
      {format + "_show_output", with(base, {"--show-output", "alpha", "beta", "delta"}), 101},
      {format + "_expected_aborts", with(base, {"panics::"}), 101},
      {format + "_odd_characters", with(base, {"odd::", "epsilon"}), 101},
  };
}

// The start of a name matters: ReportMatches uses "json_" and "junit_" to choose its additional
// checks, so a new case in those formats needs the matching prefix. A new case also needs its
// golden file.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (auto& c : scenarios("pretty", {})) cases.push_back(c);
  for (auto& c : scenarios("terse", {"--quiet"})) cases.push_back(c);
  for (auto& c : scenarios("json", {"-Z", "unstable-options", "--format", "json"})) cases.push_back(c);
  for (auto& c : scenarios("junit", {"-Z", "unstable-options", "--format=junit"})) cases.push_back(c);
  cases.push_back({"pretty_report_time", {"--test-threads", "1", "-Zunstable-options", "--report-time"}, 101});
  cases.push_back({"json_report_time",
                   {"--test-threads", "1", "-Z", "unstable-options", "--format", "json", "--report-time", "fake::"},
                   101});
  // The fixed seed makes the shuffled order repeatable, which a byte comparison depends on.
  cases.push_back({"pretty_shuffled", {"--test-threads", "1", "-Z", "unstable-options", "--shuffle-seed", "42"}, 101});
  cases.push_back({"pretty_include_ignored", {"--test-threads", "1", "--include-ignored", "fake::"}, 101});
  cases.push_back({"pretty_list", {"--list"}, 0});
  // With --exact, "alpha" has to be a whole test name, so nothing is selected; an empty listing
  // still ends with status 0.
  cases.push_back({"pretty_list_filtered_to_nothing", {"--list", "--exact", "alpha"}, 0});
  cases.push_back({"terse_list", {"--list", "-q"}, 0});
  cases.push_back({"json_list", {"--list", "-Z", "unstable-options", "--format", "json", "--ignored"}, 0});
  cases.push_back({"json_list_all", {"--list", "-Z", "unstable-options", "--format", "json"}, 0});
  cases.push_back({"junit_list", {"--list", "-Z", "unstable-options", "--format", "junit", "fake"}, 0});
  return cases;
}

std::string golden_path(const std::string& name) { return std::string(RUNNER_TESTDATA_DIR) + "/golden/" + name + ".out"; }

void expect_json_lines(const std::string& report) {
  const std::string dir = testing::temp_dir();
  testing::write_file(dir + "/report.jsonl", report);
  // Python reads the file line by line and exits with an error at the first line that is not JSON
  // or not an object. Setting newline to a line feed stops it from treating a carriage return as a
  // line end.
  const Captured check = testing::run_program(
      "/usr/bin/env",
      {"python3", "-c",
       "import json, sys\n"
       "for number, line in enumerate(open(sys.argv[1], encoding='utf-8', newline='\\n'), 1):\n"
       "    value = json.loads(line)\n"
       "    assert isinstance(value, dict), 'line %d is not an object' % number\n",
       dir + "/report.jsonl"});
  EXPECT_EQ(check.status, 0) << check.err;
}

void expect_valid_junit(const std::string& report) {
  const std::string xsd = RUNNER_JUNIT_XSD;
  // ASSERT returns from this function at once, so a missing schema is reported as such and not as
  // a validation error from xmllint.
  ASSERT_EQ(::access(xsd.c_str(), R_OK), 0) << "the JUnit schema is missing: " << xsd;
  const std::string dir = testing::temp_dir();
  testing::write_file(dir + "/report.xml", report);
  const Captured check = testing::run_program("/usr/bin/env", {"xmllint", "--noout", "--schema", xsd, dir + "/report.xml"});
  EXPECT_EQ(check.status, 0) << check.err;
}

class Golden : public ::testing::TestWithParam<Case> {};

// Runs one case in this process, checks status and error stream, then compares the masked report
// with its golden file. The format checks get the unmasked output, so they judge the bytes the
// runner really wrote.
TEST_P(Golden, ReportMatches) {
  const Case& c = GetParam();
  const Captured run = testing::run_in_process(fake::fake_table(), c.args, kUnlocked);
  EXPECT_EQ(run.status, c.status);
  // Any warning or error text fails the case even when the report matches, so cases must use
  // options that print neither.
  EXPECT_EQ(run.err, "");
  const std::string report = testing::mask_times(run.out);
  const std::string path = golden_path(c.name);
  // Only the exact value "1" rewrites the file. It is written before the comparison below reads it
  // back, so in update mode that comparison sees the new contents.
  if (const char* update = std::getenv("VORL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    testing::write_file(path, report);
  }
  EXPECT_EQ(report, testing::read_file(path)) << "golden file " << path;
  if (c.name.starts_with("json_")) expect_json_lines(run.out);
  // The JUnit reporter delegates listings to the pretty one, so junit_list produces plain text and
  // has no XML to validate.
  if (c.name.starts_with("junit_") && c.name != "junit_list") expect_valid_junit(run.out);
}

INSTANTIATE_TEST_SUITE_P(Runner, Golden, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vorl::runner
