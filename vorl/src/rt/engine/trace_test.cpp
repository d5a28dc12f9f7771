// Tests of the failure trace: the failing execution is shown step by step
// with values, positions and preemption marks, beside an unchanged failure;
// deadlocks and leaks name the user's line; a data race's trace replays; VORL_TRACE=off silences it; and
// a check cut short by a limit says so in one line.
#include "rt/engine/trace.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::trace {
namespace {

using sync::atomic::AtomicUsize;
using test::model_failure;
using test::process_stderr;
using TraceTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;

struct Outcome {
  std::string failure;  // the thrown message, or "<no panic>"
  std::string err;      // what the check wrote to standard error
};

Outcome check(const std::function<void()>& body) {
  auto buffer = std::make_shared<capture::Buffer>();
  Outcome out;
  {
    capture::Scope scope(buffer);
    out.failure = model_failure(body);
  }
  out.err = buffer->data;
  return out;
}

// Columns differ between compilers, and so does the padding that lines
// positions up: both are masked.
std::string masked(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex(R"((\.[ch]pp:\d+):\d+)"), "$1");
  return std::regex_replace(out, std::regex(R"( +at )"), " at ");
}

std::string at(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

// Two loads of one thread see different values only if the other thread's
// increment runs between them: a preemption.
TEST_F(TraceTest, FailingInterleavingStepByStepWithValuesAndPreemption) {
  int created = 0, spawned = 0, add = 0, load1 = 0, load2 = 0, join = 0, check_line = 0;
  const auto body = [&] {
    created = __LINE__ + 1;
    sync::Arc<AtomicUsize> x(std::in_place, 0);
    auto y = x.clone();
    spawned = __LINE__ + 1;
    auto t = vorl::thread::spawn([y = std::move(y), &add] {
      add = __LINE__ + 1;
      y->fetch_add(1, relaxed);
    });
    load1 = __LINE__ + 1;
    const std::size_t a = x->load(relaxed);
    load2 = __LINE__ + 1;
    const std::size_t b = x->load(relaxed);
    join = __LINE__ + 1;
    std::move(t).join();
    check_line = __LINE__ + 1;
    VORL_ASSERT_EQ(a, b);
  };
  const Outcome out = check(body);
  // The thrown failure is exactly what it is without a trace.
  EXPECT_EQ(out.failure, "assertion `left == right` failed\n  left: 0\n right: 1");

  const std::string arc = "Arc created at " + at(created) + ": ";
  // The atomic is built in place by the library: its creation shows no position.
  const std::string expected =
      "vorl: the check failed at iteration 3\n"
      "  settings: VORL_MAX_BRANCHES=1000 VORL_MAX_PREEMPTIONS=none VORL_MAX_PERMUTATIONS=none "
      "VORL_MAX_DURATION=none VORL_CHECKPOINT_INTERVAL=20000\n"
      "  failure: assertion `left == right` failed\n"
      "             left: 0\n"
      "            right: 1\n"
      "  panicked at: " + at(check_line) + "\n"
      "  threads: #0 runs the test body; #1 spawned at " + at(spawned) + "\n"
      "  steps (* marks a preemption: a switch away from a thread that could go on):\n"
      "   1   #0  " + arc + "clone -> 2 refs at " + at(created + 1) + "\n"
      "   2   #0  spawn #1 at " + at(spawned) + "\n"
      "   3   #0  Atomic: load(Relaxed) -> 0 (read store 1 of 1) at " + at(load1) + "\n"
      "   4 * #1  Atomic: fetch_add(Relaxed) -> 0, stored 1 (read store 1 of 1) at " + at(add) + "  (preempts #0)\n"
      "   5   #1  " + arc + "drop -> 1 ref\n"
      "   6   #1  JoinHandle of #1: return (the joiner may go on) at " + at(spawned) + "\n"
      "   7   #1  end\n"
      "   8   #0  Atomic: load(Relaxed) -> 1 (read store 2 of 2) at " + at(load2) + "\n"
      "   9   #0  JoinHandle of #1: join -> done at " + at(join) + "\n"
      "  10   #0  " + arc + "drop -> 0 refs (released)\n"
      "  replay: VORL_REPLAY=";
  const std::string text = masked(out.err);
  EXPECT_EQ(text.substr(0, expected.size()), expected) << out.err;
  // One report, ending with the replay line.
  EXPECT_EQ(text.find("vorl: "), text.rfind("vorl: ")) << out.err;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n  replay: VORL_REPLAY=1\.[A-Za-z0-9]+\.[0-9a-f]{4}\n$)")))
      << out.err;
}

// Failures raised inside the checker: the last step names the user's line.
TEST_F(TraceTest, DeadlockAndLeakNameTheUsersLine) {
  int lock_a = 0;
  const Outcome deadlock = check([&lock_a] {
    auto a = std::make_shared<sync::Mutex<int>>(0);
    auto b = std::make_shared<sync::Mutex<int>>(0);
    auto t = vorl::thread::spawn([a, b, &lock_a] {
      auto gb = b->lock().unwrap();
      lock_a = __LINE__ + 1;
      auto ga = a->lock().unwrap();
    });
    auto ga = a->lock().unwrap();
    auto gb = b->lock().unwrap();
    (void)std::move(t);
  });
  EXPECT_EQ(deadlock.failure.rfind("deadlock; threads = [", 0), 0u) << deadlock.failure;
  const std::string d = masked(deadlock.err);
  // Both threads end blocked; the last step is thread #1's lock of `a`.
  EXPECT_TRUE(std::regex_search(d, std::regex(R"(\n *\d+   #0  Mutex: lock -> blocked )")));
  EXPECT_TRUE(std::regex_search(d, std::regex(R"(\n *(\d+)   #1  Mutex: lock -> blocked at )" + at(lock_a) +
                                              R"(\n  the failure was raised inside the checker after step \1 of )"
                                              R"(thread #1 at )" + at(lock_a) + "\n")))
      << deadlock.err;

  int leaked = 0;
  const Outcome leak = check([&leaked] {
    auto a = sync::Arc<int>::new_(7);
    // Kept reachable, so that the sanitizer build's leak checker ignores it.
    static auto* kept = new std::vector<sync::Arc<int>*>;
    leaked = __LINE__ + 1;
    kept->push_back(new sync::Arc<int>(a.clone()));
  });
  EXPECT_EQ(leak.failure, "Arc leaked.\n  Index: 0");
  const std::string l = masked(leak.err);
  // The run with positions adds the allocation's line to the message.
  EXPECT_NE(l.find("  with positions: Arc leaked.\n"), std::string::npos) << leak.err;
  EXPECT_NE(l.find("the failure was raised inside the checker after step 1 of thread #0 at " + at(leaked) + "\n"),
            std::string::npos)
      << leak.err;
}

// A data race on plain memory: the trace shows both writes at the user's
// lines, and its token runs that one execution again with the same steps.
TEST_F(TraceTest, DataRaceTraceReplaysInOneExecution) {
  int created = 0, thread_write = 0, main_write = 0;
  std::size_t runs = 0;
  const auto body = [&] {
    ++runs;
    created = __LINE__ + 1;
    vorl::cell::Cell<int> counter(0);
    auto h = vorl::thread::spawn([&counter, &thread_write] {
      thread_write = __LINE__ + 1;
      counter.with_mut([](int& v) { ++v; });
    });
    main_write = __LINE__ + 1;
    counter.with_mut([](int& v) { ++v; });
    std::move(h).join();
  };
  const Outcome race = check(body);
  EXPECT_EQ(race.failure.rfind("\nCausality violation: Concurrent write access and write access.", 0), 0u)
      << race.failure;
  const std::string r = masked(race.err);
  const std::string cell = "Cell created at " + at(created) + ": write \\(plain\\) at ";
  EXPECT_TRUE(std::regex_search(r, std::regex(R"(\n *\d+   #0  )" + cell + at(main_write) + "\n"))) << race.err;
  EXPECT_TRUE(std::regex_search(r, std::regex(R"(\n *(\d+)   #1  )" + cell + at(thread_write) +
                                              R"(\n  the failure was raised inside the checker after step \1 of )"
                                              R"(thread #1 at )" + at(thread_write) + "\n")))
      << race.err;

  const std::string key = "\n  replay: VORL_REPLAY=";
  const std::size_t token_at = race.err.find(key);
  ASSERT_NE(token_at, std::string::npos) << race.err;
  const std::size_t start = token_at + key.size();
  env.set("VORL_REPLAY", race.err.substr(start, race.err.find('\n', start) - start).c_str());
  runs = 0;
  const Outcome again = check(body);
  EXPECT_EQ(runs, 1u);
  // The replayed execution runs with positions, so its report has them.
  EXPECT_EQ(masked(again.failure), "\nCausality violation: Concurrent write access and write access.\n    created: " +
                                       at(created) + "\n      write: thread #0 @ " + at(main_write) +
                                       "\n      write: thread #1 @ " + at(thread_write) + "\n");
  const auto steps = [](const std::string& text) { return text.substr(text.find("  steps")); };
  EXPECT_EQ(steps(masked(again.err)), steps(r));
}

TEST_F(TraceTest, TraceOffAndBadValue) {
  const auto failing = [] { VORL_ASSERT_EQ(1, 2); };
  env.set("VORL_TRACE", "off");
  const Outcome off = check(failing);
  EXPECT_EQ(off.failure, "assertion `left == right` failed\n  left: 1\n right: 2");
  EXPECT_EQ(off.err, "");

  env.set("VORL_TRACE", "on");
  EXPECT_NE(check(failing).err.find("vorl: the check failed at iteration 1\n"), std::string::npos);

  for (const char* bad : {"", "yes", "OFF"}) {
    env.set("VORL_TRACE", bad);
    EXPECT_EQ(check(failing).failure,
              "invalid value for `VORL_TRACE`: expected `on` or `off`, got `" + std::string(bad) + "`");
  }
}

// A passing check writes nothing; one cut short by a limit writes one line
// where it is seen even though the test passes: the process's standard error.
// After an execution, the line says what share of the estimated whole the
// check covered.
TEST_F(TraceTest, CutShortByALimitWarnsInOneLine) {
  const auto body = [] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto t = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
    x->load(relaxed);
    std::move(t).join();
  };
  Outcome out;
  EXPECT_EQ(process_stderr([&] { out = check(body); }), "");
  EXPECT_EQ(out.err, "");

  struct Row {
    const char* var;
    const char* value;
    std::string line;
  };
  const Row rows[] = {
      {"VORL_MAX_PERMUTATIONS", "2",
       "vorl: warning: the exploration stopped at iteration 2, after 1 execution, because of "
       "`VORL_MAX_PERMUTATIONS`; the check is not exhaustive (about 33% of an estimated 3 executions)\n"},
      {"VORL_MAX_PERMUTATIONS", "3",
       "vorl: warning: the exploration stopped at iteration 3, after 2 executions, because of "
       "`VORL_MAX_PERMUTATIONS`; the check is not exhaustive (about 15% of an estimated 13 executions)\n"},
      {"VORL_MAX_DURATION", "0",
       "vorl: warning: the exploration stopped after 0 executions, because of `VORL_MAX_DURATION`; the check is "
       "not exhaustive\n"},
  };
  for (const Row& row : rows) {
    test::Env scoped;
    scoped.set("VORL_CHECKPOINT_INTERVAL", "1");
    scoped.set(row.var, row.value);
    EXPECT_EQ(process_stderr([&] { out = check(body); }), row.line);
    EXPECT_EQ(out.failure, "<no panic>");
    EXPECT_EQ(out.err, "");
  }
}

}  // namespace
}  // namespace vorl::rt::trace
