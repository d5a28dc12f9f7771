// Tests of the model barrier: the completion runs once per phase, after
// every arrival and before every wait returns, over several phases; plain
// memory written before an arrival is visible after the wait; a dropped
// participant shrinks the next phase; arrivals beyond a phase's count fail
// the check; and the same outcomes under every exploration mode.
#include "rt/sync/barrier.hpp"

#include <gtest/gtest.h>

#include <deque>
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

namespace vorl::rt::barrier {
namespace {

using sync::atomic::AtomicUsize;
using test::is_failure_at;
using test::model_failure;
using BarrierTest = test::EnvTest;

std::set<std::string> outcomes(test::Env& env, const char* mode, const std::function<std::string()>& body) {
  env.set("VORL_REDUCTION", mode);
  std::set<std::string> seen;
  vorl::model([&seen, &body] { seen.insert(body()); });
  return seen;
}

// Threads write their own slot of plain memory in each round, then arrive
// and wait; the completion reads every slot (a race fails the check) and
// counts the phases, and after the wait each thread reads its neighbour's
// slot and the count. A second phase per round keeps the next round's
// writes after every read of this one.
void phases(std::size_t threads, std::size_t rounds) {
  struct Completion {
    std::shared_ptr<std::deque<vorl::cell::Cell<std::size_t>>> slots;
    std::shared_ptr<vorl::cell::Cell<std::size_t>> completed;
    void operator()() noexcept {
      const std::size_t first = (*slots)[0].with([](const std::size_t& v) { return v; });
      for (const auto& slot : *slots) VORL_ASSERT_EQ(slot.with([](const std::size_t& v) { return v; }), first);
      completed->with_mut([](std::size_t& v) { ++v; });
    }
  };
  auto slots = std::make_shared<std::deque<vorl::cell::Cell<std::size_t>>>();
  for (std::size_t i = 0; i < threads; ++i) slots->emplace_back(0);
  auto completed = std::make_shared<vorl::cell::Cell<std::size_t>>(0);
  auto b = std::make_shared<sync::Barrier<Completion>>(static_cast<std::ptrdiff_t>(threads),
                                                       Completion{slots, completed});
  const auto work = [=](std::size_t me) {
    for (std::size_t round = 0; round < rounds; ++round) {
      (*slots)[me].with_mut([round](std::size_t& v) { v = round + 1; });
      b->arrive_and_wait();
      VORL_ASSERT_EQ((*slots)[(me + 1) % threads].with([](const std::size_t& v) { return v; }), round + 1);
      VORL_ASSERT_EQ(completed->with([](const std::size_t& v) { return v; }), 2 * round + 1);
      b->arrive_and_wait();
    }
  };
  std::vector<vorl::thread::JoinHandle<std::monostate>> hs;
  for (std::size_t i = 1; i < threads; ++i) hs.push_back(vorl::thread::spawn([work, i] { work(i); }));
  work(0);
  for (auto& h : hs) std::move(h).join();
  VORL_ASSERT_EQ(completed->with([](const std::size_t& v) { return v; }), 2 * rounds);
}

TEST_F(BarrierTest, CompletionRunsOncePerPhaseBetweenArrivalsAndWaits) {
  EXPECT_EQ(model_failure([] { phases(2, 2); }), "<no panic>");
  EXPECT_EQ(model_failure([] { phases(3, 1); }), "<no panic>");
  // An arrival without its wait orders nothing: the read races the write.
  const std::string failure = model_failure([] {
    auto slot = std::make_shared<vorl::cell::Cell<int>>(0);
    auto b = std::make_shared<sync::Barrier<>>(2);
    auto h = vorl::thread::spawn([b, slot] {
      slot->with_mut([](int& v) { v = 1; });
      b->arrive_and_wait();
    });
    static_cast<void>(b->arrive());
    static_cast<void>(slot->with([](const int& v) { return v; }));
    std::move(h).join();
  });
  EXPECT_NE(failure.find("Causality violation: Concurrent "), std::string::npos) << failure;
}

// The completion sees every arrival of its phase: the phase ends on the
// last arrival, in whichever thread that is.
TEST_F(BarrierTest, TheLastArrivalRunsTheCompletion) {
  std::set<std::string> seen;
  vorl::model([&seen] {
    auto who = std::make_shared<std::vector<std::size_t>>();
    auto arrived = std::make_shared<AtomicUsize>(0);
    const auto completion = [who, arrived]() noexcept {
      who->push_back(test::active_thread());
      VORL_ASSERT_EQ(arrived->load(std::memory_order_relaxed), std::size_t{2});
    };
    auto b = std::make_shared<sync::Barrier<decltype(completion)>>(2, completion);
    auto h = vorl::thread::spawn([b, arrived] {
      arrived->fetch_add(1, std::memory_order_relaxed);
      b->arrive_and_wait();
    });
    arrived->fetch_add(1, std::memory_order_relaxed);
    b->arrive_and_wait();
    std::move(h).join();
    VORL_ASSERT_EQ(who->size(), std::size_t{1});
    seen.insert(std::to_string(who->front()));
  });
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1"}));
}

// A dropped participant is not waited for in the next phase; without the
// drop (a plain arrival) the next phase never completes.
TEST_F(BarrierTest, ArriveAndDropShrinksTheNextPhase) {
  for (const bool drop : {true, false}) {
    std::set<std::size_t> phases_seen;
    const std::string failure = model_failure([drop, &phases_seen] {
      auto count = std::make_shared<AtomicUsize>(0);
      const auto completion = [count]() noexcept { count->fetch_add(1, std::memory_order_relaxed); };
      auto b = std::make_shared<sync::Barrier<decltype(completion)>>(2, completion);
      auto h = vorl::thread::spawn([b, drop] {
        if (drop) {
          b->arrive_and_drop();
        } else {
          static_cast<void>(b->arrive());
        }
      });
      b->arrive_and_wait();
      b->arrive_and_wait();
      std::move(h).join();
      phases_seen.insert(count->load(std::memory_order_relaxed));
    });
    if (drop) {
      EXPECT_EQ(failure, "<no panic>");
      EXPECT_EQ(phases_seen, (std::set<std::size_t>{2}));
    } else {
      EXPECT_EQ(failure.rfind("deadlock; threads = [(Id(0), Blocked(Location(None)))", 0), 0u) << failure;
    }
  }
}

// Arrivals beyond what a phase expects fail the check, naming the line.
TEST_F(BarrierTest, TooManyArrivalsFailTheCheck) {
  struct Row {
    std::function<void(int&)> body;
    std::string text;
  };
  const Row rows[] = {
      {[](int& line) {
         sync::Barrier<> b(2);
         static_cast<void>(b.arrive());
         line = __LINE__ + 1;
         static_cast<void>(b.arrive(2));
       },
       "`vorl::sync::Barrier` arrived more times than expected in phase 0: arrive(2) with 1 arrivals left"},
      {[](int& line) {
         sync::Barrier<> b(1);
         line = __LINE__ + 1;
         static_cast<void>(b.arrive(0));
       },
       "`vorl::sync::Barrier` arrived with a count that is not positive: arrive(0)"},
      {[](int& line) {
         sync::Barrier<> b(1);
         b.arrive_and_drop();
         line = __LINE__ + 1;
         b.arrive_and_drop();
       },
       "`vorl::sync::Barrier` arrived more times than expected in phase 1: arrive_and_drop() with 0 arrivals left"},
      {[](int& line) {
         std::function<void()> again;
         const auto completion = [&again]() noexcept { again(); };
         sync::Barrier<decltype(completion)> b(1, completion);
         line = __LINE__ + 1;
         again = [&b] { static_cast<void>(b.arrive()); };
         static_cast<void>(b.arrive());
       },
       "`vorl::sync::Barrier` arrived while the completion of phase 0 runs: more arrivals than expected in that "
       "phase: arrive(1)"},
  };
  for (const Row& row : rows) {
    int line = 0;
    const std::string failure = model_failure([&] { row.body(line); });
    EXPECT_TRUE(is_failure_at(failure, row.text, __FILE__, line)) << failure;
  }
}

TEST_F(BarrierTest, ReductionsSeeTheOutcomesOfEveryInterleaving) {
  const auto body = [] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto seen_by_completion = std::make_shared<std::size_t>(0);
    const auto completion = [x, seen_by_completion]() noexcept {
      *seen_by_completion = x->load(std::memory_order_relaxed);
    };
    auto b = std::make_shared<sync::Barrier<decltype(completion)>>(2, completion);
    auto h = vorl::thread::spawn([b, x] {
      x->fetch_add(1, std::memory_order_relaxed);
      auto token = b->arrive();
      x->fetch_add(10, std::memory_order_relaxed);
      b->wait(std::move(token));
      return x->load(std::memory_order_relaxed);
    });
    x->fetch_add(100, std::memory_order_relaxed);
    b->arrive_and_wait();
    const std::size_t mine = x->load(std::memory_order_relaxed);
    const std::size_t theirs = std::move(h).join();
    return std::to_string(*seen_by_completion) + "," + std::to_string(mine) + "," + std::to_string(theirs);
  };
  const std::set<std::string> every = outcomes(env, "every", body);
  EXPECT_GE(every.size(), 3u);
  for (const char* mode : {"", "sleep", "source"}) EXPECT_EQ(outcomes(env, mode, body), every) << mode;

  for (const char* mode : {"", "every", "sleep", "source"}) {
    env.set("VORL_REDUCTION", mode);
    // One participant per phase and two threads arriving: fails only where
    // one arrival comes while the other's completion runs.
    const std::string failure = model_failure([] {
      auto x = std::make_shared<AtomicUsize>(0);
      const auto completion = [x]() noexcept { x->fetch_add(1, std::memory_order_relaxed); };
      auto b = std::make_shared<sync::Barrier<decltype(completion)>>(1, completion);
      auto h = vorl::thread::spawn([b] { static_cast<void>(b->arrive()); });
      static_cast<void>(b->arrive());
      std::move(h).join();
    });
    EXPECT_NE(failure.find("arrived while the completion of phase"), std::string::npos) << mode << ": " << failure;
  }
}

}  // namespace
}  // namespace vorl::rt::barrier
