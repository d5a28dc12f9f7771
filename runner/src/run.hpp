// The run loop: selects and orders the tests, runs each on a thread of its
// own (at most `concurrency` at once) and turns what happens into events for
// the console. It knows nothing of report formats.
//
// Event order: Filtered once; then per test Wait before it starts and Result
// when it ends; Timeout once for a test that runs long beside others. With
// one test thread each test's Result comes before the next test's Wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include "options.hpp"
#include "result.hpp"

namespace vorl::runner {

namespace event {
struct Filtered {
  std::size_t count = 0;         // selected tests
  std::size_t filtered_out = 0;  // table size minus selected
  std::optional<std::uint64_t> shuffle_seed;
};
struct Wait {
  TestDesc desc;
};
struct Timeout {
  TestDesc desc;
};
struct Result {
  CompletedTest test;
};
}  // namespace event
using TestEvent = std::variant<event::Filtered, event::Wait, event::Timeout, event::Result>;
using EventHandler = std::function<void(const TestEvent&)>;

struct RunConfig {
  const TestOpts* opts = nullptr;
  std::size_t concurrency = 1;
  std::chrono::milliseconds long_running_after = std::chrono::seconds(60);
};

// The test threads of a run. Destroying it waits for every thread still
// running, so nothing outlives the run; results that arrive after the run
// stopped (fail-fast, an error) are dropped.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  void add(std::size_t id, std::thread thread);
  void join(std::size_t id);

 private:
  std::map<std::size_t, std::thread> threads_;
};

// Runs the selected tests of `tests`. `notify` may throw; the loop then stops
// starting tests and lets the exception through. A test thread that cannot
// be started throws RunnerAbort. Threads still running when this returns
// (after a fail-fast stop) stay in `threads`.
void run_tests(const RunConfig& config, TestTable tests, const EventHandler& notify, ThreadSet& threads);

}  // namespace vorl::runner
