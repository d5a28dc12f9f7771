// The standard latch shape: code written against std::latch compiles
// unchanged against vorl::std_ and checks as the model latch does.
#include "vorl/std/latch.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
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
using StdLatchTest = test::EnvTest;

// Checks that one function template runs on both the platform's std::latch and the model latch,
// then that misuse of the model latch is reported. The real latch is driven on a single thread,
// the model latch by three spawned threads inside model_failure, which hands back the failure text
// to compare. The compile-time checks come first: a count that fits std::latch must fit here too,
// and neither copying nor assigning is allowed.
static_assert(sync::latch::max() >= std::latch::max());
static_assert(!std::is_copy_constructible_v<sync::latch> && !std::is_copy_assignable_v<sync::latch>);

// One body for both namespaces: `workers` fill their slots and count down
// once each (the last one with arrive_and_wait); the caller waits and sums.
template <class Latch, class Spawn, class Read>
int fill_and_sum(Latch& done, int workers, Spawn spawn, Read read) {
  spawn();
  // The slots may be read only after this returns, since each worker writes its slot before
  // counting down.
  done.wait();
  int sum = 0;
  for (int i = 0; i < workers; ++i) sum += read(i);
  // The count never goes back up, so a latch that has been waited on still reads as open.
  VORL_ASSERT_EQ(done.try_wait(), true);
  return sum;
}

TEST_F(StdLatchTest, StandardCodeRunsUnderTheModel) {
  {
    // Spawn runs inline here, so the count is already 0 when the wait starts and one thread is
    // enough.
    std::latch real(1);
    int value = 0;
    EXPECT_EQ(fill_and_sum(
                  real, 1,
                  [&] {
                    value = 3;
                    real.count_down();
                  },
                  [&](int) { return value; }),
              3);
  }
  EXPECT_EQ(model_failure([] {
              struct Shared {
                sync::latch done{3};
                cell::Cell<int> slots[3] = {cell::Cell<int>(0), cell::Cell<int>(0), cell::Cell<int>(0)};
              };
              auto s = std::make_shared<Shared>();
              // Declared outside the spawning lambda so that the handles outlive it and can be
              // joined below.
              std::vector<thread::JoinHandle<std::monostate>> hs;
              const int sum = fill_and_sum(
                  s->done, 3,
                  [&] {
                    for (int i = 0; i < 3; ++i) {
                      hs.push_back(thread::spawn([s, i] {
                        // Slots become 1, 2 and 3, which gives the sum of 6 checked below.
                        s->slots[i].with_mut([i](int& v) { v = i + 1; });
                        if (i == 2) {
                          s->done.arrive_and_wait();
                        } else {
                          s->done.count_down();
                        }
                      }));
                    }
                  },
                  [&](int i) { return s->slots[i].with([](const int& v) { return v; }); });
              VORL_ASSERT_EQ(sum, 6);
              for (auto& h : hs) std::move(h).join();
            }),
            "<no panic>");
}

TEST_F(StdLatchTest, MisuseNamesTheStandardType) {
  int line = 0;
  const std::string failure = model_failure([&] {
    sync::latch l(2);
    // Must stay directly above the failing call, whose line the expected message names.
    line = __LINE__ + 1;
    l.arrive_and_wait(3);
  });
  // The message reports the arrive_and_wait(3) call as count_down(3); only the column after the
  // line number is left open.
  const std::string pattern =
      literally("`std::latch` counted down below zero: count_down(3) with 2 left at " + std::string(__FILE__) + ":" +
                std::to_string(line) + ":") +
      "[0-9]+";
  EXPECT_TRUE(std::regex_match(failure, std::regex(pattern))) << failure;
  EXPECT_EQ(model_failure([] {
              sync::latch l(1);
              // Nobody counts down from 1, so the only thread blocks forever.
              l.wait();
            }),
            "deadlock; threads = [(Id(0), Blocked(Location(None)))]");
}

}  // namespace
}  // namespace vorl::std_
