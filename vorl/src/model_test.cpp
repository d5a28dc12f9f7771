// Tests of the model entry: settings read from the environment, the check
// loop with its limits, checkpoint hooks and progress records, the branch
// limit and determinism checks seen through vorl::model, use of primitives
// outside a model, and what is left installed after a failed check.
#include "vorl/model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "checkpoint.hpp"
#include "rt/engine/rt.hpp"
#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::model_ {
namespace {

using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

using test::Env;
using test::panic_message;
using ModelTest = test::EnvTest;

// Runs `body` under the checker with this thread's output captured.
struct Captured {
  std::size_t runs = 0;
  std::string output;
  std::string panic;  // empty when the check passed
};
Captured run_captured(const std::function<void()>& body) {
  Captured c;
  auto buffer = std::make_shared<capture::Buffer>();
  {
    capture::Scope scope(buffer);
    try {
      vorl::model([&c, body] {
        ++c.runs;
        body();
      });
    } catch (const Panic& p) {
      c.panic = p.message;
    }
  }
  c.output = buffer->data;
  return c;
}

// One thread's relaxed increment raced by thread 0's relaxed load: several executions.
void racy_load() {
  auto x = std::make_shared<AtomicUsize>(0);
  auto h = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
  x->load(relaxed);
  std::move(h).join();
}

TEST_F(ModelTest, DefaultSettings) {
  const Builder b = Builder::new_();
  // Five, the thread capacity of a default build.
  EXPECT_EQ(b.max_threads, rt::THREAD_CAPACITY);
  if constexpr (rt::THREAD_CAPACITY == 5) {
    EXPECT_EQ(b.max_threads, 5u);
  }
  EXPECT_EQ(b.max_branches, 1000u);
  EXPECT_EQ(b.max_permutations, std::nullopt);
  EXPECT_EQ(b.max_duration, std::nullopt);
  EXPECT_EQ(b.preemption_bound, std::nullopt);
  EXPECT_EQ(b.checkpoint_file, std::nullopt);
  EXPECT_EQ(b.checkpoint_interval, 20000u);
  EXPECT_FALSE(b.expect_explicit_explore);
  EXPECT_FALSE(b.location);
  EXPECT_FALSE(b.log);
  EXPECT_EQ(b.watchdog, std::chrono::seconds(30));
}

TEST_F(ModelTest, AcceptedSettings) {
  struct Row {
    int line;
    const char* var;
    std::string value;
    std::function<bool(const Builder&)> check;
  };
  const Row rows[] = {
      {__LINE__, "VORL_MAX_BRANCHES", "+7", [](const Builder& b) { return b.max_branches == 7; }},
      {__LINE__, "VORL_MAX_BRANCHES", "18446744073709551615",
       [](const Builder& b) { return b.max_branches == UINT64_MAX; }},
      {__LINE__, "VORL_MAX_BRANCHES", "007", [](const Builder& b) { return b.max_branches == 7; }},
      {__LINE__, "VORL_CHECKPOINT_INTERVAL", "1", [](const Builder& b) { return b.checkpoint_interval == 1; }},
      {__LINE__, "VORL_MAX_DURATION", "0",
       [](const Builder& b) { return b.max_duration == std::chrono::seconds(0); }},
      {__LINE__, "VORL_MAX_DURATION", "90",
       [](const Builder& b) { return b.max_duration == std::chrono::seconds(90); }},
      // Beyond what a duration can count: as good as no limit.
      {__LINE__, "VORL_MAX_DURATION", "18446744073709551615",
       [](const Builder& b) { return b.max_duration == std::chrono::seconds::max(); }},
      {__LINE__, "VORL_MAX_PERMUTATIONS", "3", [](const Builder& b) { return b.max_permutations == 3u; }},
      {__LINE__, "VORL_MAX_PREEMPTIONS", "255", [](const Builder& b) { return b.preemption_bound == 255u; }},
      {__LINE__, "VORL_LOCATION", "", [](const Builder& b) { return b.location; }},
      {__LINE__, "VORL_LOCATION", "0", [](const Builder& b) { return b.location; }},
      {__LINE__, "VORL_LOG", "", [](const Builder& b) { return b.log; }},
      {__LINE__, "VORL_LOG", "0", [](const Builder& b) { return b.log; }},
      {__LINE__, "VORL_CHECKPOINT_FILE", "/tmp/some path",
       [](const Builder& b) { return b.checkpoint_file == "/tmp/some path"; }},
      {__LINE__, "VORL_STACK_SIZE", "100", [](const Builder& b) { return b.stack_size == 100u; }},
      {__LINE__, "VORL_STACK_SIZE", "64K", [](const Builder& b) { return b.stack_size == 64u << 10; }},
      {__LINE__, "VORL_STACK_SIZE", "8m", [](const Builder& b) { return b.stack_size == 8u << 20; }},
      {__LINE__, "VORL_STACK_SIZE", "4G", [](const Builder& b) { return b.stack_size == std::uint64_t{4} << 30; }},
      {__LINE__, "VORL_WATCHDOG", "0", [](const Builder& b) { return b.watchdog == std::chrono::seconds(0); }},
      {__LINE__, "VORL_WATCHDOG", "+60", [](const Builder& b) { return b.watchdog == std::chrono::seconds(60); }},
      {__LINE__, "VORL_WATCHDOG", "18446744073709551615",
       [](const Builder& b) { return b.watchdog == std::chrono::seconds::max(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Env scoped;
    scoped.set(row.var, row.value);
    EXPECT_TRUE(row.check(Builder::new_()));
  }
}

TEST_F(ModelTest, RejectedSettings) {
  struct Row {
    int line;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string message;
  };
  const std::string branches = "invalid value for `VORL_MAX_BRANCHES`: ";
  const Row rows[] = {
      {__LINE__, {{"VORL_MAX_BRANCHES", "abc"}}, branches + "invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_BRANCHES", ""}}, branches + "cannot parse integer from empty string"},
      {__LINE__, {{"VORL_MAX_BRANCHES", "+"}}, branches + "invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_BRANCHES", "-1"}}, branches + "invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_BRANCHES", " 7"}}, branches + "invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_BRANCHES", "7 "}}, branches + "invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_BRANCHES", "18446744073709551616"}}, branches + "number too large to fit in target type"},
      {__LINE__, {{"VORL_MAX_DURATION", "1s"}}, "invalid value for `VORL_MAX_DURATION`: invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_PERMUTATIONS", "x"}},
       "invalid value for `VORL_MAX_PERMUTATIONS`: invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_PREEMPTIONS", "99999999999999999999"}},
       "invalid value for `VORL_MAX_PREEMPTIONS`: number too large to fit in target type"},
      {__LINE__, {{"VORL_MAX_PREEMPTIONS", "256"}},
       "invalid value for `VORL_MAX_PREEMPTIONS`: the bound must be at most 255, got 256"},
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "x"}},
       "invalid value for `VORL_CHECKPOINT_INTERVAL`: invalid digit found in string"},
      // The first bad variable in reading order is the one reported.
      {__LINE__, {{"VORL_MAX_DURATION", "x"}, {"VORL_MAX_BRANCHES", "y"}}, branches + "invalid digit found in string"},
      {__LINE__, {{"VORL_MAX_PREEMPTIONS", ""}, {"VORL_MAX_PERMUTATIONS", "-"}},
       "invalid value for `VORL_MAX_PERMUTATIONS`: invalid digit found in string"},
      {__LINE__, {{"VORL_STACK_SIZE", "0"}}, "invalid value for `VORL_STACK_SIZE`: the size must be at least 1 byte"},
      {__LINE__, {{"VORL_STACK_SIZE", "4097M"}}, "invalid value for `VORL_STACK_SIZE`: the size must be at most 4G"},
      {__LINE__, {{"VORL_STACK_SIZE", "999999999999G"}},
       "invalid value for `VORL_STACK_SIZE`: the size must be at most 4G"},
      {__LINE__, {{"VORL_STACK_SIZE", "8MB"}},
       "invalid value for `VORL_STACK_SIZE`: expected a size in bytes, optionally followed by K, M or G (e.g. 8M); "
       "got \"8MB\""},
      {__LINE__, {{"VORL_STACK_SIZE", "K"}},
       "invalid value for `VORL_STACK_SIZE`: expected a size in bytes, optionally followed by K, M or G (e.g. 8M); "
       "got \"K\""},
      // Text that is not valid UTF-8 is a bad value of any variable: a stray
      // byte, a truncated sequence, an overlong form, a surrogate.
      {__LINE__, {{"VORL_MAX_BRANCHES", "\xff"}}, branches + "the value is not valid UTF-8"},
      {__LINE__, {{"VORL_CHECKPOINT_FILE", "/tmp/\xf8"}},
       "invalid value for `VORL_CHECKPOINT_FILE`: the value is not valid UTF-8"},
      {__LINE__, {{"VORL_REPLAY", "1.A\xe2\x82"}}, "invalid value for `VORL_REPLAY`: the value is not valid UTF-8"},
      {__LINE__, {{"VORL_LOCATION", "\xc3\x28"}}, "invalid value for `VORL_LOCATION`: the value is not valid UTF-8"},
      {__LINE__, {{"VORL_LOG", "\xed\xa0\x80"}}, "invalid value for `VORL_LOG`: the value is not valid UTF-8"},
      {__LINE__, {{"VORL_TRACE", "\xc0\xaf"}}, "invalid value for `VORL_TRACE`: the value is not valid UTF-8"},
      {__LINE__, {{"VORL_SEQ_CST", "\xed\xa0\x80"}}, "invalid value for `VORL_SEQ_CST`: the value is not valid UTF-8"},
      {__LINE__, {{"VORL_STACK_SIZE", "-1"}},
       "invalid value for `VORL_STACK_SIZE`: expected a size in bytes, optionally followed by K, M or G (e.g. 8M); "
       "got \"-1\""},
      {__LINE__, {{"VORL_WATCHDOG", "1.5"}}, "invalid value for `VORL_WATCHDOG`: invalid digit found in string"},
      {__LINE__, {{"VORL_WATCHDOG", ""}}, "invalid value for `VORL_WATCHDOG`: cannot parse integer from empty string"},
      {__LINE__, {{"VORL_PROGRESS", "yes"}}, "invalid value for `VORL_PROGRESS`: expected `auto`, `on` or `off`, got `yes`"},
      {__LINE__, {{"VORL_PROGRESS", "\xff"}}, "invalid value for `VORL_PROGRESS`: the value is not valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Env scoped;
    for (const auto& [name, value] : row.vars) scoped.set(name, value);
    EXPECT_EQ(panic_message([] { Builder::new_(); }), row.message);
    // Through the entry: the check fails before any execution runs.
    const Captured c = run_captured([] {});
    EXPECT_EQ(c.panic, row.message);
    EXPECT_EQ(c.runs, 0u);
  }
}

TEST_F(ModelTest, ZeroCheckpointIntervalIsRejected) {
  env.set("VORL_CHECKPOINT_INTERVAL", "0");
  env.set("VORL_MAX_BRANCHES", "abc");
  const std::string message = panic_message([] { Builder::new_(); });
  EXPECT_EQ(message.rfind("invalid value for `VORL_CHECKPOINT_INTERVAL`", 0), 0u) << message;
}

TEST_F(ModelTest, PreemptionBoundIsNarrowedToEightBits) {
  env.set("VORL_MAX_PREEMPTIONS", "256");
  Captured c = run_captured([] {});
  EXPECT_EQ(c.panic, "invalid value for `VORL_MAX_PREEMPTIONS`: the bound must be at most 255, got 256");
  EXPECT_EQ(c.runs, 0u);
  // The same bound in code or on the builder names where it was set.
  env.unset("VORL_MAX_PREEMPTIONS");
  int runs = 0;
  EXPECT_EQ(panic_message([&] { vorl::model(vorl::Settings{.preemption_bound = 300}, [&runs] { ++runs; }); }),
            "invalid value for `vorl::Settings::preemption_bound`: the bound must be at most 255, got 300");
  Builder b = Builder::new_();
  b.preemption_bound = 256;
  EXPECT_EQ(panic_message([&] { b.check([&runs] { ++runs; }); }),
            "invalid value for `vorl::model_::Builder::preemption_bound`: the bound must be at most 255, got 256");
  EXPECT_EQ(runs, 0);

  env.set("VORL_MAX_PREEMPTIONS", "255");
  c = run_captured([] {});
  EXPECT_EQ(c.panic, "");
  EXPECT_EQ(c.runs, 1u);
}

TEST_F(ModelTest, MoreThreadsThanTheCapacityAreRejected) {
  Builder b = Builder::new_();
  EXPECT_EQ(b.max_threads, rt::THREAD_CAPACITY);
  b.max_threads = rt::THREAD_CAPACITY + 1;
  int runs = 0;
  const std::string cap = std::to_string(rt::THREAD_CAPACITY);
  EXPECT_EQ(panic_message([&] { b.check([&runs] { ++runs; }); }),
            rt::THREAD_CAPACITY == 5 ? std::string("max_threads must be at most 5 (the thread capacity); got 6")
                                     : "max_threads must be at most " + cap + " (the thread capacity); got " +
                                           std::to_string(rt::THREAD_CAPACITY + 1) +
                                           (rt::THREAD_CAPACITY == 64 ? ""
                                                                      : " (configure with -DVORL_MAX_THREADS=N for more)"));
  EXPECT_EQ(runs, 0);
}

TEST_F(ModelTest, ZeroIntervalSetByACallerCountsAsOne) {
  Builder b = Builder::new_();
  b.checkpoint_interval = 0;
  b.max_permutations = 2;
  std::size_t runs = 0;
  b.check([&runs] {
    ++runs;
    racy_load();
  });
  EXPECT_EQ(runs, 1u);
}

TEST_F(ModelTest, PreemptionBound) {
  const std::size_t unbounded = run_captured(racy_load).runs;
  env.set("VORL_MAX_PREEMPTIONS", "0");
  // No thread ever runs out of its default order: thread 0 loads before
  // thread 1 increments, and the load has a single candidate.
  EXPECT_EQ(run_captured(racy_load).runs, 1u);
  env.set("VORL_MAX_PREEMPTIONS", "1");
  const std::size_t one = run_captured(racy_load).runs;
  EXPECT_GT(one, 1u);
  EXPECT_LE(one, unbounded);
}

// Settings given in code apply where the environment is silent; a variable
// that is set wins, so a run can change any test's bounds.
TEST_F(ModelTest, SettingsInCodeYieldToTheEnvironment) {
  const vorl::Settings code{.max_branches = 7,
                            .preemption_bound = 2,
                            .max_permutations = 9,
                            .max_duration = std::chrono::seconds(11),
                            .location = true,
                            .watchdog = std::chrono::seconds(3)};
  Builder b = Builder::new_(code);
  EXPECT_EQ(b.max_branches, 7u);
  EXPECT_EQ(b.preemption_bound, 2u);
  EXPECT_EQ(b.max_permutations, 9u);
  EXPECT_EQ(b.max_duration, std::chrono::seconds(11));
  EXPECT_TRUE(b.location);
  EXPECT_EQ(b.watchdog, std::chrono::seconds(3));

  env.set("VORL_MAX_BRANCHES", "70");
  env.set("VORL_MAX_PREEMPTIONS", "0");
  env.set("VORL_MAX_PERMUTATIONS", "90");
  env.set("VORL_MAX_DURATION", "110");
  env.set("VORL_WATCHDOG", "0");
  b = Builder::new_(code);
  EXPECT_EQ(b.max_branches, 70u);
  EXPECT_EQ(b.preemption_bound, 0u);
  EXPECT_EQ(b.max_permutations, 90u);
  EXPECT_EQ(b.max_duration, std::chrono::seconds(110));
  EXPECT_EQ(b.watchdog, std::chrono::seconds(0));

  // Empty fields leave the environment's values and the defaults alone.
  unsetenv("VORL_MAX_BRANCHES");
  b = Builder::new_(vorl::Settings{});
  EXPECT_EQ(b.max_branches, 1000u);
  EXPECT_EQ(b.preemption_bound, 0u);

  // A bad value in the environment is still an error.
  env.set("VORL_MAX_PREEMPTIONS", "x");
  EXPECT_EQ(panic_message([&] { vorl::model(code, [] {}); }),
            "invalid value for `VORL_MAX_PREEMPTIONS`: invalid digit found in string");
}

// The bound set in code shapes the check: with no preemption the racy load
// has one execution; the environment's bound replaces it.
TEST_F(ModelTest, SettingsInCodeBoundTheCheck) {
  const auto runs_with = [](const vorl::Settings& settings) {
    std::size_t runs = 0;
    vorl::model(settings, [&runs] {
      ++runs;
      racy_load();
    });
    return runs;
  };
  const std::size_t unbounded = run_captured(racy_load).runs;
  EXPECT_EQ(runs_with(vorl::Settings{.preemption_bound = 0}), 1u);
  EXPECT_EQ(runs_with(vorl::Settings{}), unbounded);
  env.set("VORL_MAX_PREEMPTIONS", "1");
  EXPECT_EQ(runs_with(vorl::Settings{.preemption_bound = 0}), run_captured(racy_load).runs);
}

// A read and a write of a counter in two separate critical sections: the
// update is lost only if the other thread runs in between, which takes one
// preemption.
TEST_F(ModelTest, LostUpdateNeedsOnePreemption) {
  const auto body = [] {
    auto counter = std::make_shared<sync::Mutex<int>>(0);
    const auto increment = [](const sync::Mutex<int>& m) {
      int seen = 0;
      {
        auto g = m.lock().unwrap();
        seen = *g;
      }
      auto g = m.lock().unwrap();
      *g = seen + 1;
    };
    auto h = vorl::thread::spawn([counter, increment] { increment(*counter); });
    increment(*counter);
    std::move(h).join();
    VORL_ASSERT_EQ(*counter->lock().unwrap(), 2);
  };
  const std::string lost = "assertion `left == right` failed\n  left: 1\n right: 2";
  struct Row {
    int line;
    const char* bound;  // null: unbounded
    std::string panic;
  };
  const Row rows[] = {
      {__LINE__, "0", ""},
      {__LINE__, "1", lost},
      {__LINE__, "2", lost},
      {__LINE__, nullptr, lost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Env scoped;
    if (row.bound) scoped.set("VORL_MAX_PREEMPTIONS", row.bound);
    EXPECT_EQ(run_captured(body).panic, row.panic);
  }
}

// Every run-time record passes through the log formatting when the filter
// lets it through.
TEST_F(ModelTest, TraceRecords) {
  env.set("VORL_LOG", "trace");
  const Captured c = run_captured([] {
    sync::Arc<sync::Mutex<int>> shared(std::in_place, 0);
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([shared, x] {
      auto guard = shared->lock().unwrap();
      x->fetch_add(1, relaxed);
    });
    {
      auto guard = shared->lock().unwrap();
      x->load(relaxed);
    }
    std::move(h).join();
  });
  ASSERT_EQ(c.panic, "");
  for (const std::string& record : std::vector<std::string>{"vorl::rt::arc: Arc::new", "vorl::rt::arc: Arc::ref_inc", "vorl::rt::arc: Arc::ref_dec",
        "vorl::rt::mutex: Mutex::new", "vorl::rt::mutex: Mutex::is_locked", "vorl::rt::mutex: Mutex::post_acquire",
        "vorl::rt::mutex: Mutex::release_lock", "vorl::rt::notify: Notify::new", "vorl::rt::notify: Notify::wait 1",
        "vorl::rt::notify: Notify::wait 2", "vorl::rt::notify: Notify::notify", "vorl::rt::atomic: Atomic::new",
        "vorl::rt::atomic: Atomic::load", "vorl::rt::atomic: Atomic::rmw", "vorl::rt::object: Object::branch_action",
        "vorl::rt::object: Object::branch_acquire", "vorl::rt: branch switch=", "vorl::rt: synchronize",
        "vorl::rt: spawn thread=Id(1)", "vorl::rt: thread_done: drop locals thread=Id(",
        "vorl::rt: thread_done: terminate thread=Id(", "vorl::rt::execution: ~~~~~~~~ THREAD 1 ~~~~~~~~",
           "vorl::model: Completed in " + std::to_string(c.runs) + " iterations"}) {
    EXPECT_NE(c.output.find(record), std::string::npos) << record;
  }
}

TEST_F(ModelTest, CompletionRecord) {
  // Nothing is logged below the error level by default.
  Captured c = run_captured([] {});
  EXPECT_EQ(c.runs, 1u);
  EXPECT_EQ(c.output, "");

  env.set("VORL_LOG", "info");
  c = run_captured([] {});
  EXPECT_EQ(c.runs, 1u);
  EXPECT_NE(c.output.find("vorl::model: Completed in 1 iterations\n"), std::string::npos) << c.output;

  c = run_captured(racy_load);
  EXPECT_GE(c.runs, 3u);
  EXPECT_NE(c.output.find("Completed in " + std::to_string(c.runs) + " iterations\n"), std::string::npos)
      << c.output;
}

TEST_F(ModelTest, SameBodySameIterationCount) {
  const std::size_t first = run_captured(racy_load).runs;
  const std::size_t second = run_captured(racy_load).runs;
  EXPECT_EQ(first, second);
  EXPECT_GT(first, 1u);
}

// Checks on different OS threads share nothing but the environment: each
// explores exactly what it explores alone, and each log goes to its own
// thread's output.
TEST_F(ModelTest, ChecksOnDifferentThreadsRunApart) {
  env.set("VORL_LOG", "info");
  const std::size_t alone = run_captured(racy_load).runs;
  constexpr int THREADS = 4;
  std::vector<Captured> results(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&results, i] {
      for (int round = 0; round < 20; ++round) {
        // Even threads check the racy body, odd ones a body without a branch point.
        results[i] = i % 2 == 0 ? run_captured(racy_load) : run_captured([] {});
        if (!results[i].panic.empty()) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < THREADS; ++i) {
    const Captured& c = results[i];
    EXPECT_EQ(c.panic, "") << i;
    const std::size_t expected = i % 2 == 0 ? alone : 1;
    EXPECT_EQ(c.runs, expected) << i;
    const std::string completion = "Completed in " + std::to_string(expected) + " iterations\n";
    const std::size_t at = c.output.find(completion);
    ASSERT_NE(at, std::string::npos) << c.output;
    EXPECT_EQ(c.output.find("Completed in ", at + 1), std::string::npos) << c.output;
  }
}

// The check loop looks at its limits only at checkpoint iterations.
TEST_F(ModelTest, LimitsAtCheckpointIterations) {
  env.set("VORL_LOG", "vorl::model=info");
  const std::size_t full = run_captured(racy_load).runs;
  ASSERT_GE(full, 3u);

  struct Row {
    int line;
    std::vector<std::pair<const char*, std::string>> vars;
    std::size_t runs;
    std::size_t iteration_records;
    bool completed;
  };
  const Row rows[] = {
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "1"}, {"VORL_MAX_PERMUTATIONS", "3"}}, 2, 3, false},
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "1"}, {"VORL_MAX_PERMUTATIONS", "0"}}, 0, 1, false},
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "1"}, {"VORL_MAX_DURATION", "0"}}, 0, 1, false},
      // Limits that cannot be reached do not stop the check.
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "1"}, {"VORL_MAX_PERMUTATIONS", "1000"}}, full, full, true},
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "1"}, {"VORL_MAX_DURATION", "10000000000"}}, full, full, true},
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "1"}, {"VORL_MAX_DURATION", "18446744073709551615"}}, full, full,
       true},
      // With the default interval the limit is never examined.
      {__LINE__, {{"VORL_MAX_PERMUTATIONS", "1"}}, full, 0, true},
      {__LINE__, {{"VORL_CHECKPOINT_INTERVAL", "2"}, {"VORL_MAX_PERMUTATIONS", "2"}}, 1, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Env scoped;
    scoped.set("VORL_LOG", "vorl::model=info");
    for (const auto& [name, value] : row.vars) scoped.set(name, value);
    const Captured c = run_captured(racy_load);
    EXPECT_EQ(c.panic, "");
    EXPECT_EQ(c.runs, row.runs);

    // Each checkpoint iteration writes an empty record, the banner and an
    // empty record; nothing else of the loop is at the info level.
    const std::size_t interval = row.vars[0].first == std::string("VORL_CHECKPOINT_INTERVAL")
                                     ? std::stoul(row.vars[0].second)
                                     : 20000;
    std::string expected;
    for (std::size_t n = 1; n <= row.iteration_records; ++n)
      expected += " INFO vorl::model: \n INFO vorl::model:  ================== Iteration " +
                  std::to_string(n * interval) + " ==================\n INFO vorl::model: \n";
    if (row.completed) expected += " INFO vorl::model: Completed in " + std::to_string(row.runs) + " iterations\n";
    EXPECT_EQ(c.output, expected);
  }
}

TEST_F(ModelTest, CheckpointFileHooks) {
  // Builds with checkpoints compiled in read and write the file instead
  // (checkpoint_test.cpp).
  if constexpr (model_::checkpoint::COMPILED) GTEST_SKIP() << "built with checkpoints";
  const std::filesystem::path existing =
      std::filesystem::temp_directory_path() / ("vorl_model_test_checkpoint." + std::to_string(getpid()));
  std::FILE* f = std::fopen(existing.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  const std::string refused = "invalid value for `VORL_CHECKPOINT_FILE`: " + existing.string() +
                                           ": this build has no checkpoints (configure with -DVORL_CHECKPOINT=ON "
                                           "to compile them in)";
  // An existing file is loaded before the first iteration.
  env.set("VORL_CHECKPOINT_FILE", existing.string());
  Captured c = run_captured(racy_load);
  EXPECT_EQ(c.panic, refused);
  EXPECT_EQ(c.runs, 0u);
  std::filesystem::remove(existing);

  // A missing one is written at the first checkpoint iteration.
  env.set("VORL_CHECKPOINT_INTERVAL", "2");
  c = run_captured(racy_load);
  EXPECT_EQ(c.panic, refused);
  EXPECT_EQ(c.runs, 1u);
  EXPECT_FALSE(std::filesystem::exists(existing));

  // A check that completes before the first checkpoint is not affected.
  env.set("VORL_CHECKPOINT_INTERVAL", "20000");
  c = run_captured(racy_load);
  EXPECT_EQ(c.panic, "");
}

TEST_F(ModelTest, BranchLimit) {
  env.set("VORL_MAX_BRANCHES", "1");
  const Captured c = run_captured([] {
    AtomicUsize x(0);
    x.load(relaxed);
    x.load(relaxed);
  });
  EXPECT_EQ(c.panic,
            "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the processor "
            "to make progress, e.g. spin locks.");
}

// The path grows as it is used: the largest limit reserves nothing up front
// and explores as the default does, and a limit beyond what is reserved up
// front still stops the body at exactly that many branch points.
TEST_F(ModelTest, BranchLimitNeedsNoUpFrontMemory) {
  const std::size_t by_default = test::executions(racy_load);
  env.set("VORL_MAX_BRANCHES", "18446744073709551615");
  EXPECT_EQ(test::executions(racy_load), by_default);

  const std::size_t limit = rt::path::Path::RESERVED_BRANCHES + 1000;
  env.set("VORL_MAX_BRANCHES", std::to_string(limit));
  std::size_t reached = 0;
  const Captured c = run_captured([&reached] {
    AtomicUsize x(0);
    for (;;) {
      reached = test::path_pos();
      x.load(relaxed);
    }
  });
  EXPECT_EQ(c.panic,
            "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the processor "
            "to make progress, e.g. spin locks.");
  EXPECT_EQ(reached, limit);
}

TEST_F(ModelTest, BodyThatChangesItsBranchPointsIsNotDeterministic) {
  int runs = 0;
  const std::string message = panic_message([&runs] {
    vorl::model([&runs] {
      ++runs;
      AtomicUsize a(0);
      sync::Mutex<int> m(0);
      if (runs == 1) {
        a.load(relaxed);
      } else {
        auto guard = m.lock().unwrap();
      }
      racy_load();
    });
  });
  EXPECT_EQ(message, "Reached unexpected exploration state. Is the model fully deterministic?");
  EXPECT_EQ(runs, 2);
}

// A counter whose increment reads and then writes separately loses an update
// in some schedule, and the checker finds it.
TEST_F(ModelTest, LostUpdateIsFound) {
  using Counter = sync::atomic::atomic::Atomic<std::size_t>;
  const auto increment = [](const Counter& c) {
    const std::size_t seen = c.load(relaxed);
    c.rmw(relaxed, [seen](std::size_t) { return seen + 1; });
  };
  const Captured c = run_captured([increment] {
    auto counter = std::make_shared<Counter>(0);
    auto h = vorl::thread::spawn([counter, increment] { increment(*counter); });
    increment(*counter);
    std::move(h).join();
    VORL_ASSERT_EQ_MSG(counter->load(relaxed), std::size_t{2}, "lost update");
  });
  EXPECT_EQ(c.panic, "assertion `left == right` failed: lost update\n  left: 1\n right: 2");
}

TEST_F(ModelTest, PrimitivesOutsideAModelAbort) {
  const std::string outside =
      "cannot access Vorl execution state from outside a Vorl model. are you accessing a Vorl synchronization "
      "primitive from outside a Vorl test (a call to `model` or `check`)?";
  const std::function<void()> uses[] = {
      [] { AtomicUsize x(0); },
      [] { sync::Mutex<int> m(0); },
      [] { auto a = sync::Arc<int>::new_(1); },
      [] { vorl::thread::spawn([] {}); },
      [] { rt::execution([](rt::Execution&) {}); },
  };
  for (std::size_t i = 0; i < std::size(uses); ++i) {
    SCOPED_TRACE("use " + std::to_string(i));
    EXPECT_EQ(panic_message(uses[i]), outside);
  }
}

// A std::thread inside a model is no model thread: its use of a primitive
// cannot fail the check, and ends the process naming that misuse.
TEST(ModelDeathTest, APrimitiveOnAStdThreadEndsTheProcessNamingTheMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(vorl::model([] { std::thread([] { AtomicUsize x(0); }).join(); }),
               "vorl: fatal: an uncaught failure ends the process:\n  cannot access Vorl execution state from "
               "outside a Vorl model\\..*\n  panicked at: vorl/src/model_test.cpp:[0-9]+:[0-9]+\n  a model "
               "primitive was used on a thread the model checker does not run: inside a model, start threads with "
               "`vorl::thread::spawn`, not `std::thread`\n");
}

// The abort names the test code's call, not a position inside the checker.
TEST_F(ModelTest, OutsideAModelTheAbortNamesTheCaller) {
  std::uint32_t line = 0;
  try {
    line = __LINE__ + 1;
    AtomicUsize x(0);
    FAIL() << "created an atomic outside a model";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.location.file), "vorl/src/model_test.cpp");
    EXPECT_EQ(p.location.line, line);
  }
}

TEST_F(ModelTest, NestedAccessToTheExecutionAborts) {
  const Captured c = run_captured([] { rt::execution([](rt::Execution&) { rt::execution([](rt::Execution&) {}); }); });
  EXPECT_EQ(c.panic.rfind("already borrowed", 0), 0u) << c.panic;
}

TEST_F(ModelTest, NothingStaysInstalledAfterAFailedCheck) {
  const std::function<void()> failing[] = {
      [] { VORL_ASSERT_EQ(1, 2); },
      [] {
        sync::Mutex<int> m(0);
        auto g = m.lock().unwrap();
        auto again = m.lock().unwrap();
      },
  };
  for (const auto& body : failing) {
    EXPECT_NE(panic_message([&] { vorl::model(body); }), "<no panic>");
    EXPECT_EQ(log::current_collector(), nullptr);
    EXPECT_FALSE(rt::scheduler::STATE::is_set());
    EXPECT_EQ(panic_message([] { AtomicUsize x(0); }).rfind("cannot access Vorl execution state", 0), 0u);
    EXPECT_EQ(run_captured(racy_load).panic, "");
  }
}

}  // namespace
}  // namespace vorl::model_
