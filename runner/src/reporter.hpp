// The reporter interface the console drives, the run state it keeps, and the
// factories of the four report formats (one source file each).
//
// Event order: for a run, write_run_start once, then write_test_start,
// write_timeout and write_result as the events arrive, then write_run_finish
// once; for a listing, write_discovery_start, write_test_discovered per
// test, write_discovery_finish. Every method may throw IoError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.hpp"
#include "output.hpp"
#include "result.hpp"

namespace vorl::runner {

// A test with its captured output, as the report sections list it.
struct TestOutput {
  TestDesc desc;
  std::string output;
};

// Counts and lists of one run, kept by the console.
struct RunState {
  std::size_t total = 0;  // selected
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::vector<TestOutput> successes;  // ok, in completion order
  std::vector<TestOutput> failures;  // failed or failed with a message ("note: {}" appended)
  std::vector<TestOutput> ignores;
  std::vector<TestOutput> time_failures;
  std::optional<std::chrono::nanoseconds> exec_time;  // of the whole run
};

// Counts `test` into `state`.
void record_result(RunState& state, const CompletedTest& test);

struct DiscoveryState {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void write_discovery_start() = 0;
  virtual void write_test_discovered(const TestDesc& desc, std::string_view test_type) = 0;
  virtual void write_discovery_finish(const DiscoveryState& state) = 0;
  virtual void write_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void write_test_start(const TestDesc& desc) = 0;
  virtual void write_timeout(const TestDesc& desc) = 0;
  virtual void write_result(const CompletedTest& test, const RunState& state) = 0;
  // Returns whether nothing failed.
  virtual bool write_run_finish(const RunState& state) = 0;
};

struct ReporterConfig {
  Output* out = nullptr;
  const TestOpts* opts = nullptr;
  bool is_multithreaded = false;
  std::uint64_t long_running_seconds = 60;
};

std::unique_ptr<Reporter> make_pretty_reporter(const ReporterConfig& config);
std::unique_ptr<Reporter> make_terse_reporter(const ReporterConfig& config);
std::unique_ptr<Reporter> make_json_reporter(const ReporterConfig& config);
std::unique_ptr<Reporter> make_junit_reporter(const ReporterConfig& config);

// Shared by pretty and terse.
// The sections and the "test result" line of a run's end.
void write_summary(Output& out, const RunState& state, bool display_output);
// "test {} has been running for over {} seconds\n".
void write_long_running(Output& out, const TestDesc& desc, std::uint64_t seconds);

}  // namespace vorl::runner
