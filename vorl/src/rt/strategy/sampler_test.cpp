// Tests of the sampling searches: the sampler's draws, the bugs each search
// finds, what a passing search states, reproducibility from the seed, the
// replay of a sampled failure under the exhaustive search, and the settings
// it refuses.
#include "rt/strategy/sampler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/hint.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::strategy {
namespace {

using sync::atomic::AtomicUsize;
using model_::Strategy;
using SampleTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

TEST(Sampler, ChangePointsAreDistinctStepsWithinTheLongestExecution) {
  for (const std::uint64_t depth : {1u, 2u, 3u, 5u}) {
    Sampler s(Kind::Pct, 7, depth);
    s.begin(1);
    // `longest` is still 0 here, so there are no steps to draw from, whatever the depth.
    EXPECT_TRUE(s.change_points().empty()) << "nothing is measured before the first execution";
    // Set by hand because this test never calls `end`; it stays 3 for the 48 executions that
    // follow.
    s.longest = 3;
    for (std::uint64_t i = 2; i < 50; ++i) {
      s.begin(i);
      const std::vector<std::size_t>& c = s.change_points();
      // Depth d asks for d - 1 change points, but 3 steps hold only 3 distinct ones: depth 5 asks
      // for 4 and gets min(4, 3) = 3, depth 3 gets 2 and depth 1 none.
      ASSERT_EQ(c.size(), std::min<std::size_t>(depth - 1, 3)) << depth;
      EXPECT_EQ(std::set<std::size_t>(c.begin(), c.end()).size(), c.size());
      for (const std::size_t step : c) EXPECT_TRUE(step >= 1 && step <= 3) << step;
    }
  }
}

// The thread chosen at each of `steps` decisions where threads 0-2 can all
// run (a marker of Yield for the thread in `yields` at step `yield_at`).
std::vector<std::size_t> pct_choices(Sampler& s, std::size_t steps, std::size_t yields = 9, std::size_t yield_at = 0) {
  std::vector<std::size_t> out;
  for (std::size_t step = 1; step <= steps; ++step) {
    // The markers are rebuilt at each step because `thread` writes its choice into them. Thread 0
    // is offered as the active one every time, whoever ran last, so a lasting preference can only
    // come from the sampler's own priorities.
    std::array<path::Thread, THREAD_CAPACITY> m{};
    m[0] = path::Thread::Active;
    m[1] = m[2] = path::Thread::Skip;
    // Steps count from 1, so the default `yield_at` of 0 never matches and the default index 9 is
    // never used. For thread 0 the Yield marker replaces Active.
    if (step == yield_at) m[yields] = path::Thread::Yield;
    s.thread(m, 0);
    // THREAD_CAPACITY is no valid index, so it stands for "no thread was made active" if the scan
    // below finds none.
    std::size_t active = THREAD_CAPACITY;
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
      if (m[i] == path::Thread::Active) active = i;
    out.push_back(active);
  }
  return out;
}

TEST(Sampler, PctRunsTheHighestPriorityThreadUntilItDrops) {
  for (std::uint64_t i = 2; i < 40; ++i) {
    Sampler s(Kind::Pct, 1234, 2);
    // Must come before `begin`, which draws the change points from the steps up to `longest`.
    // Depth 2 then gives exactly one change point, somewhere in 1 to 12.
    s.longest = 12;
    s.begin(i);
    const std::size_t at = s.change_points().at(0);
    const std::vector<std::size_t> c = pct_choices(s, 12);
    // One thread runs up to the change point; another from there on.
    for (std::size_t k = 1; k < 12; ++k) {
      // c[k] is the choice at step k + 1. With the change at step 5, c[4] must differ from c[3]
      // and every other neighbouring pair must match. A change at step 1 comes before the first
      // choice, so no switch is expected at all.
      if (k + 1 == at) EXPECT_NE(c[k], c[k - 1]) << "step " << k + 1;
      else EXPECT_EQ(c[k], c[k - 1]) << "step " << k + 1;
    }
  }
  // A thread that yields drops below the others for good.
  Sampler s(Kind::Pct, 99, 1);
  // Depth 1 draws no change points, so in this execution only a yield can lower a priority.
  s.begin(1);
  const std::size_t first = pct_choices(s, 1).front();
  // There is no `begin` between the two calls, so this continues the same execution with the same
  // priorities. The yield is marked at the first of these six decisions only; the other five offer
  // `first` as runnable again and must still pass it over.
  const std::vector<std::size_t> after = pct_choices(s, 6, first, 1);
  for (const std::size_t t : after) EXPECT_NE(t, first);
}

TEST(Sampler, TheBoundAndTheExecutionsItAsksFor) {
  // 5 * 200^2 = 200000, the same probability as the last value in the loop below. The next two
  // cases cover k = 0, which counts as 1 and gives 1/4, and d = 1, where k drops out and leaves
  // 1/n = 1/3.
  EXPECT_DOUBLE_EQ(found_probability(5, 200, 3), 1.0 / (5.0 * 200 * 200));
  EXPECT_DOUBLE_EQ(found_probability(4, 0, 2), 1.0 / 4);
  EXPECT_DOUBLE_EQ(found_probability(3, 90, 1), 1.0 / 3);
  for (const double p : {0.5, 0.01, 1.0 / 200000}) {
    // The result must be the smallest sufficient count, so r meets the limit and r - 1 does not.
    // For p = 0.5, five executions miss with 0.5^5 = 0.03125, while four miss with 0.0625, so r is
    // 5.
    const std::uint64_t r = runs_for(p, 0.05);
    EXPECT_LE(missed_probability(p, r), 0.05) << p;
    EXPECT_GT(missed_probability(p, r - 1), 0.05) << p;
  }
  EXPECT_EQ(runs_for(1.0, 0.05), 1u);
  EXPECT_EQ(missed_probability(1.0, 3), 0.0);
}

// The outcome of one search. `failure` is "<no panic>" when the search passed, and `executions`
// counts the times the body was entered, a failing execution included.
struct Sampled {
  std::string failure;
  std::string report;  // the failure's report (the test's captured output)
  std::string err;     // the process's standard error
  std::size_t executions = 0;
};

Sampled run(const Settings& settings, const std::function<void()>& body) {
  auto buffer = std::make_shared<capture::Buffer>();
  Sampled out;
  // The nesting matters: the failure is turned into a string innermost, so it ends neither the
  // capture scope nor the stderr redirection early, and both texts can be read afterwards.
  out.err = test::process_stderr([&] {
    capture::Scope scope(buffer);
    out.failure = test::panic_message([&] {
      vorl::model(settings, [&] {
        // Counted before the body runs, so an execution whose body fails is counted too.
        ++out.executions;
        body();
      });
    });
  });
  out.report = buffer->data;
  return out;
}

// Two unsynchronised read-modify-writes: one increment is lost when the
// second thread's load comes between the first's load and store.
void lost_update() {
  auto x = std::make_shared<AtomicUsize>(0);
  // The failing order is: both threads load 0, both store 1, and the final load sees 1 where 2 is
  // expected.
  auto t = vorl::thread::spawn([x] { x->store(x->load(relaxed) + 1, relaxed); });
  x->store(x->load(relaxed) + 1, relaxed);
  std::move(t).join();
  VORL_ASSERT_EQ(x->load(relaxed), 2u);
}

// Data published through a flag. With a relaxed store and load, the reader
// may see the flag and still read the data's initial value, a stale read no
// interleaving alone shows; with release and acquire it cannot.
template <std::memory_order Store, std::memory_order Load>
void publication() {
  auto data = std::make_shared<AtomicUsize>(0);
  auto flag = std::make_shared<AtomicUsize>(0);
  auto t = vorl::thread::spawn([data, flag] {
    data->store(42, relaxed);
    flag->store(1, Store);
  });
  // Executions in which the flag still reads 0 check nothing. The bug shows when the flag reads 1
  // and the data its initial 0, hence "left: 0, right: 42" in the table of expected failures.
  if (flag->load(Load) == 1) VORL_ASSERT_EQ(data->load(relaxed), 42u);
  std::move(t).join();
}
constexpr auto relaxed_publication = publication<relaxed, relaxed>;
constexpr auto acquire_publication = publication<release, acquire>;

// Three threads add under a lock; one waits for the others in a spin loop.
void locked_sum_with_spin() {
  auto m = std::make_shared<sync::Mutex<std::size_t>>(0);
  auto done = std::make_shared<AtomicUsize>(0);
  std::vector<vorl::thread::JoinHandle<std::monostate>> ts;
  for (int k = 0; k < 2; ++k)
    ts.push_back(vorl::thread::spawn([m, done] {
      for (int j = 0; j < 3; ++j) *m->lock().unwrap() += 1;
      // Comes after the thread's three adds, so a reader that acquires the value 2 has both
      // threads' adds behind it.
      done->fetch_add(1, release);
    }));
  while (done->load(acquire) != 2) vorl::hint::spin_loop();
  // Checked before the joins: leaving the spin loop already implies that both spawned threads
  // finished adding, 2 * 3 = 6.
  VORL_ASSERT_EQ(*m->lock().unwrap(), 6u);
  for (auto& t : ts) std::move(t).join();
}

TEST_F(SampleTest, EachSearchFindsTheBugsAndPassesTheCorrectBodies) {
  struct Row {
    const char* name;
    void (*body)();
    std::string failure;  // empty: passes
  };
  const std::vector<Row> rows = {
      {"lost update", lost_update, "assertion `left == right` failed\n  left: 1\n right: 2"},
      {"relaxed publication", relaxed_publication, "assertion `left == right` failed\n  left: 0\n right: 42"},
      {"acquire publication", acquire_publication, ""},
      {"locked sum with a spin loop", locked_sum_with_spin, ""},
  };
  for (const Strategy strategy : {Strategy::Random, Strategy::Pct}) {
    for (const Row& row : rows) {
      // Depth 2 gives pct one priority change per execution. That is enough for the lost update:
      // the first thread drops between its load and its store, and the other runs its whole update
      // in the gap.
      const Sampled r = run(Settings{.strategy = strategy, .runs = 2000, .seed = 11, .pct_depth = 2}, row.body);
      SCOPED_TRACE(std::string(row.name) + (strategy == Strategy::Pct ? " (pct)" : " (random)"));
      if (row.failure.empty()) {
        EXPECT_EQ(r.failure, "<no panic>") << r.report;
        // A passing search must use up all its runs, whereas a failure ends the search early,
        // which the other branch checks.
        EXPECT_EQ(r.executions, 2000u);
      } else {
        EXPECT_EQ(r.failure, row.failure);
        EXPECT_LT(r.executions, 2000u);
        // The report must name the strategy, runs and seed, the settings needed to repeat the
        // search.
        EXPECT_NE(r.report.find("VORL_STRATEGY=" + std::string(strategy == Strategy::Pct ? "pct" : "random") +
                                " VORL_RUNS=2000 VORL_SEED=11"),
                  std::string::npos)
            << r.report;
      }
    }
  }
}

TEST_F(SampleTest, APassingSearchSaysWhatItChecked) {
  const Sampled pct = run(Settings{.strategy = Strategy::Pct, .runs = 300, .seed = 5}, acquire_publication);
  ASSERT_EQ(pct.failure, "<no panic>");
  // The longest execution is captured rather than hard-coded, and the figures expected below are
  // computed from it.
  const std::regex first("vorl: pct search passed 300 executions \\(seed 5, 2 threads, longest execution (\\d+) steps\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pct.err, m, first)) << pct.err;
  const std::size_t k = std::stoul(m[1]);
  // No depth was set, so the default of 3 applies. If k were 10, p would be 1/(2 * 10^2) = 0.005,
  // and 598 executions would bring the chance of a miss to 5%.
  const double p = found_probability(2, k, 3);
  EXPECT_NE(pct.err.find("vorl: one execution finds a bug of depth at most 3 with probability at least 1/(2*" +
                         std::to_string(k) + "^2) = "),
            std::string::npos)
      << pct.err;
  EXPECT_NE(pct.err.find("(" + std::to_string(runs_for(p, 0.05)) + " executions bring that to 5%)"),
            std::string::npos)
      << pct.err;

  const Sampled random = run(Settings{.strategy = Strategy::Random, .runs = 10, .seed = 5}, acquire_publication);
  // The whole output has to match, so a random search prints this one line and no probability
  // bound, unlike pct.
  EXPECT_TRUE(std::regex_match(random.err, std::regex("vorl: random search passed 10 executions \\(seed 5, 2 "
                                                      "threads, longest execution \\d+ steps\\)\n")))
      << random.err;

  // The same in records of the target vorl::model.
  env.set("VORL_LOG", "vorl::model=info");
  const Sampled logged = run(Settings{.strategy = Strategy::Pct, .runs = 300, .seed = 5}, acquire_publication);
  // Strategy, runs and seed are those of the first search, so the longest execution must again be
  // `k`.
  EXPECT_NE(logged.report.find("sampled strategy=pct executions=300 result=passed seed=5 threads=2 longest=" +
                               std::to_string(k)),
            std::string::npos)
      << logged.report;
  EXPECT_NE(logged.report.find("guarantee depth=3 found_probability="), std::string::npos) << logged.report;
  env.unset("VORL_LOG");

  // Cut by a limit, it states the same for the executions it made.
  env.set("VORL_MAX_PERMUTATIONS", "41");
  const Sampled cut = run(Settings{.strategy = Strategy::Pct, .runs = 300, .seed = 5, .pct_depth = 1}, acquire_publication);
  // The search stops on reaching the limit of 41 without running that execution, which leaves 40.
  EXPECT_EQ(cut.executions, 40u);
  EXPECT_NE(cut.err.find("vorl: pct search stopped after 40 executions of 300, because of `VORL_MAX_PERMUTATIONS`, "
                         "with no failure (seed 5, 2 threads"),
            std::string::npos)
      << cut.err;
  // At depth 1 the bound is 1/n whatever the longest execution, here 1/2 for two threads.
  EXPECT_NE(cut.err.find("with probability at least 1/2 = 0.5; 40 executions miss it with probability at most"),
            std::string::npos)
      << cut.err;

  // With no seed, one is drawn and printed.
  const Sampled drawn = run(Settings{.strategy = Strategy::Random, .runs = 3}, acquire_publication);
  // The limit of 41 is still set, but 3 runs stay below it. The drawn seed varies, so only its
  // digits are matched.
  EXPECT_TRUE(std::regex_search(drawn.err, std::regex("passed 3 executions \\(seed \\d+, "))) << drawn.err;
}

// Each execution writes the order in which three threads ran their stores.
std::vector<std::string> orders(const Settings& settings) {
  std::vector<std::string> out;
  // `out` lives outside the model and gathers one string per execution, while the mutex and its
  // string are made afresh inside each.
  vorl::model(settings, [&out] {
    auto order = std::make_shared<sync::Mutex<std::string>>(std::string());
    std::vector<vorl::thread::JoinHandle<std::monostate>> ts;
    for (char c : {'a', 'b'})
      ts.push_back(vorl::thread::spawn([order, c] { *order->lock().unwrap() += c; }));
    *order->lock().unwrap() += 'm';
    for (auto& t : ts) std::move(t).join();
    // Read after the joins, so all three letters are present and 3! = 6 orders are possible.
    out.push_back(*order->lock().unwrap());
  });
  return out;
}

TEST_F(SampleTest, TheSeedFixesTheExecutionsAndTheirOrder) {
  for (const Strategy strategy : {Strategy::Random, Strategy::Pct}) {
    const Settings a{.strategy = strategy, .runs = 600, .seed = 99, .pct_depth = 2};
    const Settings b{.strategy = strategy, .runs = 600, .seed = 100, .pct_depth = 2};
    std::vector<std::string> first, again, other;
    test::process_stderr([&] {
      first = orders(a);
      again = orders(a);
      other = orders(b);
    });
    // Comparing vectors checks the sequence too: execution i must give the same order both times.
    EXPECT_EQ(again, first);
    EXPECT_NE(other, first);
    // Every one of the six orders of three threads comes up, none rarely.
    std::map<std::string, int> seen;
    for (const std::string& o : first) ++seen[o];
    EXPECT_EQ(seen.size(), 6u);
    // An even spread would give each order 600 / 6 = 100 executions. The threshold of 30 leaves
    // room for uneven sampling, and the fixed seed keeps the counts the same from run to run.
    for (const auto& [order, n] : seen) EXPECT_GT(n, 30) << order;
  }
}

TEST_F(SampleTest, ASampledFailureReplaysUnderTheExhaustiveSearch) {
  const Sampled found = run(Settings{.strategy = Strategy::Pct, .runs = 5000, .seed = 3}, relaxed_publication);
  ASSERT_EQ(found.failure, "assertion `left == right` failed\n  left: 0\n right: 42");
  const std::string key = "replay: VORL_REPLAY=";
  const std::size_t at = found.report.rfind(key);
  ASSERT_NE(at, std::string::npos) << found.report;
  // The token runs from the end of the key to the end of that line. Without a newline the length
  // would be huge, and `substr` would take the rest of the report.
  const std::string token = found.report.substr(at + key.size(), found.report.find('\n', at) - at - key.size());
  env.set("VORL_REPLAY", token);
  // Default settings carry no strategy or seed, so the token alone picks the execution. It must
  // reproduce the failure at once, in a single execution.
  const Sampled again = run(Settings{}, relaxed_publication);
  EXPECT_EQ(again.failure, found.failure);
  EXPECT_EQ(again.executions, 1u);
}

// More preemptions than a bound may count: the count stops at the largest
// bound instead of overflowing.
TEST_F(SampleTest, LongBodiesWithManySwitchesRun) {
  // Two threads make 600 atomic adds each, and random picks evenly between them while both can
  // run, so one execution has several hundred switches.
  const Sampled r = run(Settings{.max_branches = 5000, .strategy = Strategy::Random, .runs = 3, .seed = 1}, [] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto t = vorl::thread::spawn([x] {
      for (int j = 0; j < 600; ++j) x->fetch_add(1, relaxed);
    });
    for (int j = 0; j < 600; ++j) x->fetch_add(1, relaxed);
    std::move(t).join();
    // Each `fetch_add` is one indivisible step, so no interleaving loses an increment, unlike the
    // separate load and store in `lost_update`.
    VORL_ASSERT_EQ(x->load(relaxed), 1200u);
  });
  EXPECT_EQ(r.failure, "<no panic>") << r.report;
}

TEST_F(SampleTest, SettingsThatDoNotApplyAreRefused) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string message;
  };
  const std::string pct = "invalid value for `VORL_STRATEGY`: `pct` cannot be combined with ";
  const std::vector<Row> rows = {
      {{{"VORL_STRATEGY", "dfs"}}, "invalid value for `VORL_STRATEGY`: expected `exhaustive`, `random` or `pct`, got `dfs`"},
      {{{"VORL_RUNS", "0"}}, "invalid value for `VORL_RUNS`: the number of executions must be at least 1"},
      {{{"VORL_RUNS", "ten"}}, "invalid value for `VORL_RUNS`: invalid digit found in string"},
      {{{"VORL_SEED", "-1"}}, "invalid value for `VORL_SEED`: invalid digit found in string"},
      {{{"VORL_PCT_DEPTH", "0"}}, "invalid value for `VORL_PCT_DEPTH`: the depth must be between 1 and 64, got 0"},
      {{{"VORL_PCT_DEPTH", "65"}}, "invalid value for `VORL_PCT_DEPTH`: the depth must be between 1 and 64, got 65"},
      {{{"VORL_STRATEGY", "pct"}, {"VORL_MAX_PREEMPTIONS", "2"}},
       pct + "`VORL_MAX_PREEMPTIONS`: the preemption bound applies to the exhaustive search only"},
      {{{"VORL_STRATEGY", "random"}, {"VORL_REDUCTION", "source"}},
       "invalid value for `VORL_STRATEGY`: `random` cannot be combined with `VORL_REDUCTION`: the reductions apply "
       "to the exhaustive search only"},
      {{{"VORL_STRATEGY", "pct"}, {"VORL_CHECKPOINT_FILE", "/tmp/vorl-never-written"}},
       pct + "`VORL_CHECKPOINT_FILE`: checkpoints save and resume the exhaustive search only"},
  };
  for (const Row& row : rows) {
    // Each row needs to start without the previous row's variables; a leftover VORL_RUNS=ten, for
    // example, could be reported in place of the bad seed.
    test::Env scoped;
    for (const auto& [name, value] : row.vars) scoped.set(name, value);
    EXPECT_EQ(test::model_failure([] {}), row.message) << row.vars.front().second;
  }
  // The same through the settings in code.
  EXPECT_EQ(test::panic_message(
                [] { vorl::model(Settings{.preemption_bound = 1, .strategy = Strategy::Pct}, [] {}); }),
            pct + "`VORL_MAX_PREEMPTIONS`: the preemption bound applies to the exhaustive search only");
  EXPECT_EQ(test::panic_message([] { vorl::model(Settings{.strategy = Strategy::Random, .runs = 0}, [] {}); }),
            "invalid value for `VORL_RUNS`: the number of executions must be at least 1");
}

}  // namespace
}  // namespace vorl::rt::strategy
