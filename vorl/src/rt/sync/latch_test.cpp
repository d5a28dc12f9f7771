// Tests of the model latch: a wait sees the effect of every count_down, a
// missing count_down deadlocks, try_wait's outcomes, the checks of the
// count, and the same outcomes under every exploration mode.
#include "rt/sync/latch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/barrier.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::latch {
namespace {

using sync::Latch;
using sync::atomic::AtomicUsize;
using test::is_failure_at;
using test::model_failure;
using LatchTest = test::EnvTest;

std::set<std::string> outcomes(test::Env& env, const char* mode, const std::function<std::string()>& body) {
  env.set("VORL_REDUCTION", mode);
  std::set<std::string> seen;
  vorl::model([&seen, &body] { seen.insert(body()); });
  return seen;
}

// Workers write plain memory, then count down; the waiter reads it all
// after wait() (a race would fail the check). With one count_down short,
// the wait deadlocks; with the workers' wait in arrive_and_wait, so do they.
TEST_F(LatchTest, WaitSeesEveryCountDownAndAMissingOneDeadlocks) {
  struct Row {
    std::size_t workers;
    std::size_t count;
    bool arrive_and_wait;
    const char* failure;  // the start of the report, or "<no panic>"
  };
  const Row rows[] = {
      {2, 2, false, "<no panic>"},
      {3, 3, true, "<no panic>"},
      {2, 3, false, "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Terminated)"},
      {2, 3, true, "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None)))"},
  };
  for (const Row& row : rows) {
    const std::string failure = model_failure([&row] {
      struct Shared {
        explicit Shared(std::size_t n) : done(static_cast<std::ptrdiff_t>(n)) {}
        Latch done;
        vorl::cell::Cell<std::size_t> slots[3] = {vorl::cell::Cell<std::size_t>(0), vorl::cell::Cell<std::size_t>(0),
                                            vorl::cell::Cell<std::size_t>(0)};
      };
      auto s = std::make_shared<Shared>(row.count);
      std::vector<vorl::thread::JoinHandle<std::monostate>> hs;
      for (std::size_t i = 0; i < row.workers; ++i) {
        hs.push_back(vorl::thread::spawn([s, i, &row] {
          s->slots[i].with_mut([i](std::size_t& v) { v = i + 1; });
          if (row.arrive_and_wait) {
            s->done.arrive_and_wait();
          } else {
            s->done.count_down();
          }
        }));
      }
      s->done.wait();
      for (std::size_t i = 0; i < row.workers; ++i)
        VORL_ASSERT_EQ(s->slots[i].with([](const std::size_t& v) { return v; }), i + 1);
      for (auto& h : hs) std::move(h).join();
    });
    EXPECT_EQ(failure.rfind(row.failure, 0), 0u) << row.workers << "/" << row.count << ": " << failure;
  }
}

// try_wait sees the latch open or not, as the count_down comes first or
// not, and an open latch's try_wait orders the writes before it.
TEST_F(LatchTest, TryWaitSeesBothOutcomes) {
  std::set<std::string> seen;
  vorl::model([&seen] {
    struct Shared {
      Latch done{1};
      vorl::cell::Cell<int> value{0};
    };
    auto s = std::make_shared<Shared>();
    auto h = vorl::thread::spawn([s] {
      s->value.with_mut([](int& v) { v = 7; });
      s->done.count_down();
    });
    const bool open = s->done.try_wait();
    seen.insert(open ? std::to_string(s->value.with([](const int& v) { return v; })) : "closed");
    std::move(h).join();
  });
  EXPECT_EQ(seen, (std::set<std::string>{"7", "closed"}));
}

TEST_F(LatchTest, CountingBelowZeroFailsTheCheck) {
  struct Row {
    std::function<void(int&)> body;
    std::string text;
  };
  const Row rows[] = {
      {[](int& line) {
         Latch l(1);
         line = __LINE__ + 1;
         l.count_down(2);
       },
       "`vorl::sync::Latch` counted down below zero: count_down(2) with 1 left"},
      {[](int& line) {
         Latch l(1);
         l.count_down();
         line = __LINE__ + 1;
         l.count_down();
       },
       "`vorl::sync::Latch` counted down below zero: count_down(1) with 0 left"},
      {[](int& line) {
         Latch l(1);
         line = __LINE__ + 1;
         l.count_down(-1);
       },
       "`vorl::sync::Latch` counted down by a negative amount: count_down(-1)"},
      {[](int& line) {
         line = __LINE__ + 1;
         Latch l(-2);
       },
       "`vorl::sync::Latch` created with a negative count: -2"},
  };
  for (const Row& row : rows) {
    int line = 0;
    const std::string failure = model_failure([&] { row.body(line); });
    EXPECT_TRUE(is_failure_at(failure, row.text, __FILE__, line)) << failure;
  }
}

TEST_F(LatchTest, ReductionsSeeTheOutcomesOfEveryInterleaving) {
  const auto body = [] {
    struct Shared {
      Latch gate{2};
      AtomicUsize x{0};
    };
    auto s = std::make_shared<Shared>();
    auto a = vorl::thread::spawn([s] {
      s->x.fetch_add(1, std::memory_order_relaxed);
      s->gate.count_down();
    });
    auto b = vorl::thread::spawn([s] {
      const bool open = s->gate.try_wait();
      s->gate.count_down();
      return std::to_string(open) + std::to_string(s->x.load(std::memory_order_relaxed));
    });
    const bool open = s->gate.try_wait();
    s->gate.wait();
    const std::string theirs = std::move(b).join();
    std::move(a).join();
    return std::to_string(open) + theirs + std::to_string(s->x.load(std::memory_order_relaxed));
  };
  const std::set<std::string> every = outcomes(env, "every", body);
  EXPECT_GE(every.size(), 3u);
  for (const char* mode : {"", "sleep", "source"}) EXPECT_EQ(outcomes(env, mode, body), every) << mode;

  for (const char* mode : {"", "every", "sleep", "source"}) {
    env.set("VORL_REDUCTION", mode);
    // Claims the latch is closed when the other thread's try comes: false
    // only where both count_downs come first.
    const std::string failure = model_failure([] {
      auto l = std::make_shared<Latch>(2);
      auto a = vorl::thread::spawn([l] { l->count_down(); });
      auto b = vorl::thread::spawn([l] { return l->try_wait(); });
      l->count_down();
      const bool open = std::move(b).join();
      std::move(a).join();
      VORL_ASSERT_EQ(open, false);
    });
    EXPECT_NE(failure, "<no panic>") << mode;
  }
}

}  // namespace
}  // namespace vorl::rt::latch
