// Tests of the registry and proof that the model-checked tests have teeth:
// the same bodies run against faulty registries and a faulty counter fail
// with the expected assertion; the table's positions match this library's
// source file.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "registry.hpp"
#include "scenarios.hpp"
#include "rt/engine/rt.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"

namespace {

using vorl::sync::Mutex;

// Releases the lock between lookup and insertion: two makers can both run.
template <class K, class V>
class SplitRegistry {
 public:
  SplitRegistry() : map_(std::unordered_map<K, V>{}) {}
  template <class Make>
  V get_or_create(const K& k, Make make) const {
    {
      // This guard lives only to the end of the inner block. A lookup that misses therefore gives
      // up the lock before make runs.
      auto guard = map_.lock().unwrap();
      if (auto it = guard->find(k); it != guard->end()) return it->second;
    }
    // No lock is held here. When both threads have missed the same key, both arrive and both call
    // make, which gives the count of 2 in the expected failure.
    V v = make();
    auto guard = map_.lock().unwrap();
    // A second creator overwrites the first one's value instead of keeping it. The returned copy
    // is taken while the guard still holds the lock.
    return guard->insert_or_assign(k, v).first->second;
  }

 private:
  Mutex<std::unordered_map<K, V>> map_;
};

// Ignores the key: one slot shared by every key.
template <class K, class V>
class OneSlotRegistry {
 public:
  OneSlotRegistry() : slot_(std::optional<V>{}) {}
  template <class Make>
  V get_or_create(const K&, Make make) const {
    auto guard = slot_.lock().unwrap();
    // The first maker to run fills the slot for good, and later callers get its value whatever key
    // they pass. If the maker aborts, the assignment never happens and the slot stays empty.
    if (!*guard) *guard = make();
    return **guard;
  }

 private:
  Mutex<std::optional<V>> slot_;
};

// fetch_add as a separate load and store.
class SplitCounter {
 public:
  explicit SplitCounter(std::uint64_t v) : inner_(v) {}
  std::uint64_t fetch_add(std::uint64_t v, std::memory_order order) const {
    const std::uint64_t old = inner_.load(order);
    // The closure ignores the value it is handed and writes one computed from the earlier load.
    // Two threads that both loaded 0 with v = 1 both store 1 and both return 0, so one increment
    // is lost.
    inner_.rmw(order, [old, v](std::uint64_t) { return old + v; });
    return old;
  }

 private:
  vorl::sync::atomic::atomic::Atomic<std::uint64_t> inner_;
};

using U8Registry = ostrel::Registry<std::uint8_t, std::uint32_t>;

// Runs the body under the environment's settings and turns the result into a string: the message
// of the exception that ended the check, or "(passed)" when every explored execution succeeded.
// Tests can then compare either result with one EXPECT_EQ.
std::string failure_of(void (*body)()) {
  try {
    vorl::model(body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(passed)";
}

TEST(FaultyVariants, SplitCriticalSectionRunsMakeTwice) {
  EXPECT_EQ(failure_of(ostrel::scenarios::same_key_interns_exactly_once<SplitRegistry<std::uint8_t, std::uint32_t>>),
            "assertion `left == right` failed: make ran more than once for the same key → the shared resource "
            "would be duplicated\n  left: 2\n right: 1");
}

// Both sides are 0 because each thread's load can see the counter's initial value, even when the
// other thread has already stored 1.
TEST(FaultyVariants, SplitFetchAddHandsOutOneIdTwice) {
  EXPECT_EQ(failure_of(ostrel::scenarios::atomic_ids_are_unique<SplitCounter>),
            "assertion `left != right` failed: two concurrent fetch_add returned the same id\n  left: 0\n right: 0");
}

// The slot keeps the value of whichever maker ran first, so the thread that came second sees the
// wrong one. Which assertion fails depends on the schedule explored first, so both orders are
// accepted.
TEST(FaultyVariants, RegistryIgnoringTheKeyMixesValues) {
  const std::string failure =
      failure_of(ostrel::scenarios::distinct_keys_are_independent<OneSlotRegistry<std::uint8_t, std::uint32_t>>);
  EXPECT_TRUE(failure == "assertion `left == right` failed\n  left: 11\n right: 22" ||
              failure == "assertion `left == right` failed\n  left: 22\n right: 11")
      << failure;
}

// A failing check writes the failing execution step by step, once, with a
// replay token; replaying the token fails the same way in one execution.
TEST(FaultyVariants, TraceShowsTheFailingExecutionAndItsTokenReplaysIt) {
  struct Row {
    const char* name;
    void (*body)();
    const char* step;  // a step that the failing interleaving must show
  };
  // The step texts are searched for as substrings, so they depend on the trace's exact wording.
  // The mutex ones stop at the file name, which lets code in this file move to other lines.
  const Row rows[] = {
      {"split critical section",
       ostrel::scenarios::same_key_interns_exactly_once<SplitRegistry<std::uint8_t, std::uint32_t>>,
       "#0  Mutex created at concurrency/src/lib_test.cpp"},
      {"load-then-store counter", ostrel::scenarios::atomic_ids_are_unique<SplitCounter>,
       "load(Relaxed) -> 0 (read store 1 of 2; not the latest)"},
      {"key-ignoring registry",
       ostrel::scenarios::distinct_keys_are_independent<OneSlotRegistry<std::uint8_t, std::uint32_t>>,
       "#1  Mutex created at concurrency/src/lib_test.cpp"},
  };
  // The test reads the trace, so an inherited setting such as "off" must not suppress it.
  unsetenv("VORL_TRACE");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Runs one check of the row and returns its failure message with everything captured. The
    // caller's counter goes up before each body call, so the failing execution is counted too.
    const auto run = [&row](std::size_t& executions) {
      auto buffer = std::make_shared<vorl::capture::Buffer>();
      std::string failure;
      {
        vorl::capture::Scope scope(buffer);
        try {
          vorl::model([&] {
            ++executions;
            row.body();
          });
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      // The buffer is read only after the capture scope has closed.
      return std::make_pair(failure, buffer->data);
    };
    std::size_t checked = 0;
    const auto [failure, report] = run(checked);
    // An empty string means that the check passed. There would then be no report to take apart, so
    // the test stops here.
    ASSERT_NE(failure, "");
    // The body ran once per explored execution, then once more for the trace.
    EXPECT_EQ(report.find("vorl: the check failed at iteration " + std::to_string(checked - 1) + "\n"), 0u)
        << report;
    // The search starts at 1 to skip the headline at position 0. Another match would mean that a
    // second report was written.
    EXPECT_EQ(report.find("vorl: ", 1), std::string::npos) << report;
    EXPECT_NE(report.find(row.step), std::string::npos) << report;
    const std::string key = "\n  replay: VORL_REPLAY=";
    const std::size_t at = report.find(key);
    ASSERT_NE(at, std::string::npos) << report;
    // The token runs from the end of the key to just before the report's last character, so the
    // replay line has to come last. The key is 23 characters long: with at = 100 and a report of
    // 134, the token starts at 123 and has 134 - 1 - 100 - 23 = 10 characters.
    const std::string token = report.substr(at + key.size(), report.size() - 1 - at - key.size());

    setenv("VORL_REPLAY", token.c_str(), 1);
    std::size_t replayed = 0;
    const auto [again, replay_report] = run(replayed);
    // Cleared before the expectations, with no early return in between, so that later checks in
    // this process do not replay this token.
    unsetenv("VORL_REPLAY");
    EXPECT_EQ(again, failure);
    // Unlike the first check, a replay needs no extra run of the body to produce its trace.
    EXPECT_EQ(replayed, 1u);
    // Only the part from the steps heading onward is compared. If the heading is missing, substr
    // throws and the test fails.
    const auto steps = [](const std::string& r) { return r.substr(r.find("  steps")); };
    EXPECT_EQ(steps(replay_report), steps(report));
  }
}

// The control for the tests above: the same scenarios pass with the correct types, so the failures
// come from the planted faults and not from the scenarios.
TEST(FaultyVariants, CorrectVersionsPass) {
  EXPECT_EQ(failure_of(ostrel::scenarios::same_key_interns_exactly_once<U8Registry>), "(passed)");
  EXPECT_EQ(failure_of(ostrel::scenarios::distinct_keys_are_independent<U8Registry>), "(passed)");
  EXPECT_EQ(failure_of(ostrel::scenarios::atomic_ids_are_unique<vorl::sync::atomic::AtomicU64>), "(passed)");
}

TEST(Registry, CreatesOncePerKeyAndHandsOutCopies) {
  vorl::model([] {
    // Created inside the body, so every execution starts with an empty registry, and because a
    // registry cannot be created outside a model.
    U8Registry reg;
    int made = 0;
    EXPECT_EQ(reg.get_or_create(1, [&] { ++made; return 42u; }), 42u);
    EXPECT_EQ(reg.get_or_create(1, [&] { ++made; return 43u; }), 42u);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(reg.get_or_create(2, [] { return 20u; }), 20u);
    EXPECT_EQ(reg.get_or_create(3, [] { return 10u; }), 10u);
    // Key 2 still gives 20 after key 3 was added, and the maker that would return 0 is not used.
    EXPECT_EQ(reg.get_or_create(2, [] { return 0u; }), 20u);
  });
}

TEST(Registry, AbortingMakerLeavesNoEntry) {
  vorl::model([] {
    U8Registry reg;
    // The lambda spells out its return type because a body without a return statement would deduce
    // void.
    EXPECT_THROW(reg.get_or_create(5, []() -> std::uint32_t { vorl::panic("maker failed"); }), vorl::Panic);
    // The lock was released while the abort unwound, and nothing was stored.
    EXPECT_EQ(reg.get_or_create(5, [] { return 9u; }), 9u);
  });
}

TEST(Registry, UsedOutsideAModelAborts) {
  try {
    U8Registry reg;
    FAIL() << "created a registry outside a model";
  } catch (const vorl::Panic& p) {
    // rfind with position 0 matches only at the start, so this checks the message's prefix and
    // leaves the rest free.
    EXPECT_EQ(std::string(p.what()).rfind("cannot access Vorl execution state from outside a Vorl model.", 0), 0u);
  }
}

// The table names the line and column of each test function's name in lib.cpp.
TEST(TestTable, PositionsMatchTheSourceFile) {
  std::ifstream in(OSTREL_LIB_CPP);
  ASSERT_TRUE(in) << OSTREL_LIB_CPP;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const auto table = vorl_tests::tests();
  // Stops here on a wrong size, since the loop indexes expected with the table's positions.
  ASSERT_EQ(table.size(), 3u);
  const char* expected[] = {"vorl_tests::atomic_ids_are_unique", "vorl_tests::distinct_keys_are_independent",
                            "vorl_tests::same_key_interns_exactly_once"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& d = table[i]->desc;
    EXPECT_EQ(d.name, expected[i]);
    EXPECT_EQ(d.source_file, "concurrency/src/lib.cpp");
    const std::string fn(d.name.substr(d.name.rfind(':') + 1));
    ASSERT_LE(d.start_line, lines.size());
    EXPECT_EQ(lines[d.start_line - 1].substr(d.start_col - 1, fn.size()), fn) << d.name;
    EXPECT_EQ(d.end_line, d.start_line);
    EXPECT_EQ(d.end_col, d.start_col + fn.size());
    EXPECT_FALSE(d.ignore);
    EXPECT_EQ(d.test_type, vorl::runner::TestType::UnitTest);
  }
  // The loop would accept a function and its table entry moved together; these literals would not,
  // so a deliberate move has to change them as well.
  EXPECT_EQ(table[0]->desc.start_line, 101u);
  EXPECT_EQ(table[1]->desc.start_line, 86u);
  EXPECT_EQ(table[2]->desc.start_line, 56u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The opt-in reductions (VORL_REDUCTION) on the product's model-checked
// bodies: the faulty variants fail in every mode with the same report, and
// the correct bodies see the outcomes of every interleaving.

using vorl::model_::Builder;
using vorl::model_::Reduction;

// The counterpart of failure_of for a chosen reduction. The trace is turned off because callers
// compare only the message.
std::string failure_in(Reduction mode, void (*body)()) {
  Builder b = Builder::new_();
  b.reduction = mode;
  b.trace = false;
  try {
    b.check(body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(passed)";
}

TEST(FaultyVariants, FailInEveryReductionMode) {
  for (Reduction mode : {Reduction::Sleep, Reduction::Source, Reduction::Every}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(failure_in(mode, ostrel::scenarios::same_key_interns_exactly_once<SplitRegistry<std::uint8_t, std::uint32_t>>),
              failure_of(ostrel::scenarios::same_key_interns_exactly_once<SplitRegistry<std::uint8_t, std::uint32_t>>));
    EXPECT_EQ(failure_in(mode, ostrel::scenarios::atomic_ids_are_unique<SplitCounter>),
              failure_of(ostrel::scenarios::atomic_ids_are_unique<SplitCounter>));
    // Checked against both messages and not against failure_of, because a reduction may reach the
    // other failing order first.
    const std::string mixed =
        failure_in(mode, ostrel::scenarios::distinct_keys_are_independent<OneSlotRegistry<std::uint8_t, std::uint32_t>>);
    EXPECT_TRUE(mixed == "assertion `left == right` failed\n  left: 11\n right: 22" ||
                mixed == "assertion `left == right` failed\n  left: 22\n right: 11")
        << mixed;
    EXPECT_EQ(failure_in(mode, ostrel::scenarios::atomic_ids_are_unique<vorl::sync::atomic::AtomicU64>), "(passed)");
  }
}

// What each model thread saw in the current execution, in its own order.
std::vector<std::string> seen_by_thread;

void note(const std::string& what) {
  const std::size_t t = vorl::rt::execution([](vorl::rt::Execution& e) { return *e.threads.active; });
  // Threads may note in any order after the clear. If thread 2 comes first, the vector grows to 3
  // and entries 0 and 1 stay empty until those threads note something.
  if (t >= seen_by_thread.size()) seen_by_thread.resize(t + 1);
  seen_by_thread[t] += what + " ";
}

// The correct counter and registry, noting what each call returned.
class NotingCounter {
 public:
  explicit NotingCounter(std::uint64_t v) : inner_(v) {}
  std::uint64_t fetch_add(std::uint64_t v, std::memory_order order) const {
    const std::uint64_t old = inner_.fetch_add(v, order);
    note("id " + std::to_string(old));
    return old;
  }

 private:
  vorl::sync::atomic::AtomicU64 inner_;
};

// Notes a creation and a result separately, which shows which thread's maker ran. For key 7 with
// value 100, the creating thread records "made 7 7=100 " and the other "7=100 ".
class NotingRegistry {
 public:
  template <class Make>
  std::uint32_t get_or_create(const std::uint8_t& k, Make make) const {
    const std::uint32_t v = inner_.get_or_create(k, [&] {
      note("made " + std::to_string(k));
      return make();
    });
    note(std::to_string(k) + "=" + std::to_string(v));
    return v;
  }

 private:
  U8Registry inner_;
};

// Collects the distinct outcomes over all executions of a check. Notes are kept per thread, so
// executions that differ only in how the threads' calls interleaved collapse into one string.
// Entries "", "id 0 " and "id 1 " become "| id 0 | id 1 | ".
std::set<std::string> outcomes_in(Reduction mode, void (*body)()) {
  std::set<std::string> out;
  Builder b = Builder::new_();
  b.reduction = mode;
  b.check([&out, body] {
    // The notes are global and would otherwise carry over from the previous execution.
    seen_by_thread.clear();
    body();
    std::string all;
    for (const std::string& s : seen_by_thread) all += s + "| ";
    out.insert(all);
  });
  return out;
}

TEST(ReductionModes, ScenariosSeeTheOutcomesOfEveryInterleaving) {
  void (*const bodies[])() = {
      ostrel::scenarios::atomic_ids_are_unique<NotingCounter>,
      ostrel::scenarios::distinct_keys_are_independent<NotingRegistry>,
      ostrel::scenarios::same_key_interns_exactly_once<NotingRegistry>,
  };
  for (auto body : bodies) {
    const std::set<std::string> every = outcomes_in(Reduction::Every, body);
    // Without this, modes that all recorded nothing would compare equal and the test would pass.
    EXPECT_FALSE(every.empty());
    EXPECT_EQ(outcomes_in(Reduction::None, body), every);
    // Sets are compared, not execution counts: a reduction may skip interleavings but must not
    // lose an outcome or add one.
    EXPECT_EQ(outcomes_in(Reduction::Sleep, body), every);
    EXPECT_EQ(outcomes_in(Reduction::Source, body), every);
  }
}

}  // namespace
