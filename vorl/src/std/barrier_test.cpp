// The standard barrier shape: code written against std::barrier (its
// completion function deduced or defaulted, its arrival tokens moved into
// wait) compiles unchanged against vorl::std_ and checks as the model barrier
// does.
#include "vorl/std/barrier.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {
namespace {

namespace sync = vorl::std_;
using test::literally;
using test::model_failure;
using StdBarrierTest = test::EnvTest;

static_assert(sync::barrier<>::max() >= std::barrier<>::max());
static_assert(std::is_move_constructible_v<sync::barrier<>::arrival_token>);
static_assert(!std::is_copy_constructible_v<sync::barrier<>> && !std::is_copy_assignable_v<sync::barrier<>>);

// One body for both namespaces: a thread's part in `rounds` phases of a
// barrier whose completion advances a round counter; `step` writes its
// slot for the round, `check` reads the others' after the wait.
template <class Barrier, class Step, class Check>
void take_part(Barrier& b, int rounds, Step step, Check check) {
  for (int round = 0; round < rounds; ++round) {
    step(round);
    auto token = b.arrive();
    b.wait(std::move(token));
    check(round);
    b.arrive_and_wait();
  }
}

TEST_F(StdBarrierTest, StandardCodeRunsUnderTheModel) {
  {
    int completions = 0;
    std::barrier real(1, [&completions]() noexcept { ++completions; });
    take_part(real, 2, [](int) {}, [](int) {});
    EXPECT_EQ(completions, 4);
  }
  std::set<int> ran_completion;
  EXPECT_EQ(model_failure([&ran_completion] {
              struct Shared {
                cell::Cell<int> slots[2] = {cell::Cell<int>(0), cell::Cell<int>(0)};
                cell::Cell<int> phases{0};
              };
              auto s = std::make_shared<Shared>();
              auto ran = std::make_shared<std::vector<std::size_t>>();
              // Any callable type as the completion.
              auto b = std::make_shared<sync::barrier<std::function<void()>>>(2, [s, ran] {
                s->phases.with_mut([](int& p) { ++p; });
                ran->push_back(test::active_thread());
              });
              const auto part = [s, b](int me) {
                take_part(
                    *b, 2, [&](int round) { s->slots[me].with_mut([round](int& v) { v = round + 1; }); },
                    [&](int round) {
                      VORL_ASSERT_EQ(s->slots[1 - me].with([](const int& v) { return v; }), round + 1);
                      VORL_ASSERT_EQ(s->phases.with([](const int& p) { return p; }), 2 * round + 1);
                    });
              };
              auto h = thread::spawn([part] { part(1); });
              part(0);
              std::move(h).join();
              VORL_ASSERT_EQ(ran->size(), std::size_t{4});
              for (const std::size_t t : *ran) ran_completion.insert(static_cast<int>(t));
            }),
            "<no panic>");
  // The completion runs in whichever thread arrives last.
  EXPECT_EQ(ran_completion, (std::set<int>{0, 1}));
}

TEST_F(StdBarrierTest, ClassTemplateArgumentDeductionAndDrop) {
  std::set<int> counts;
  vorl::model([&counts] {
    auto count = std::make_shared<int>(0);
    sync::barrier b(3, [count]() noexcept { ++*count; });
    auto h1 = thread::spawn([&b] { b.arrive_and_drop(); });
    auto h2 = thread::spawn([&b] { b.arrive_and_wait(); b.arrive_and_wait(); });
    b.arrive_and_wait();
    b.arrive_and_wait();
    std::move(h1).join();
    std::move(h2).join();
    counts.insert(*count);
  });
  EXPECT_EQ(counts, (std::set<int>{2}));
}

TEST_F(StdBarrierTest, MisuseNamesTheStandardType) {
  int line = 0;
  const std::string failure = model_failure([&] {
    sync::barrier<> b(1);
    b.arrive_and_wait();
    b.arrive_and_drop();
    line = __LINE__ + 1;
    b.arrive_and_wait();
  });
  const std::string pattern =
      literally("`std::barrier` arrived more times than expected in phase 2: arrive(1) with 0 arrivals left at " +
                std::string(__FILE__) + ":" + std::to_string(line) + ":") +
      "[0-9]+";
  EXPECT_TRUE(std::regex_match(failure, std::regex(pattern))) << failure;
}

}  // namespace
}  // namespace vorl::std_
