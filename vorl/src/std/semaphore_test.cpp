// The standard semaphore shapes: code written against std::counting_semaphore
// and std::binary_semaphore compiles unchanged against vorl::std_, with the
// standard's durations and deadlines, and checks as the model semaphore does.
#include "vorl/std/semaphore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <semaphore>
#include <set>
#include <string>
#include <type_traits>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {
namespace {

namespace sync = vorl::std_;
using namespace std::chrono_literals;
using test::is_failure_at;
using test::model_failure;
using StdSemaphoreTest = test::EnvTest;

static_assert(sync::counting_semaphore<5>::max() == 5);
static_assert(sync::binary_semaphore::max() == 1);
static_assert(std::is_same_v<sync::binary_semaphore, sync::counting_semaphore<1>>);
static_assert(sync::counting_semaphore<>::max() >= std::counting_semaphore<>::max());
static_assert(!std::is_copy_constructible_v<sync::binary_semaphore> && !std::is_copy_assignable_v<sync::binary_semaphore>);

// One body for both namespaces: waits for a hand-off signalled on a binary
// semaphore, first with a timed try on one of the standard time types, then
// without a timeout if that timed out. Returns whether the try succeeded.
template <class Binary>
bool hand_off(Binary& ready, bool until) {
  const bool quick =
      until ? ready.try_acquire_until(std::chrono::steady_clock::now() + 1ms) : ready.try_acquire_for(1ms);
  if (!quick) ready.acquire();
  return quick;
}

TEST_F(StdSemaphoreTest, StandardCodeRunsUnderTheModel) {
  // The same template against the standard type, on one real thread.
  std::binary_semaphore real(1);
  EXPECT_TRUE(hand_off(real, false));

  for (const bool until : {false, true}) {
    std::set<std::string> seen;
    vorl::model([until, &seen] {
      struct Shared {
        sync::binary_semaphore ready{0};
        cell::Cell<int> slot{0};
      };
      auto s = std::make_shared<Shared>();
      auto h = thread::spawn([s] {
        s->slot.with_mut([](int& v) { v = 42; });
        s->ready.release();
      });
      // In time or after the timeout, the slot reads what the releasing
      // thread wrote.
      const bool quick = hand_off(s->ready, until);
      VORL_ASSERT_EQ(s->slot.with([](const int& v) { return v; }), 42);
      std::move(h).join();
      seen.insert(quick ? "acquired in time" : "timed out");
    });
    EXPECT_EQ(seen, (std::set<std::string>{"acquired in time", "timed out"})) << until;
  }
}

// A counting semaphore of two permits lets two of three threads in at once
// and no more.
TEST_F(StdSemaphoreTest, CountingSemaphoreBoundsTheThreadsInside) {
  std::set<int> most;
  vorl::model([&most] {
    struct Shared {
      sync::counting_semaphore<2> room{2};
      cell::Cell<int> high{0};
      int inside = 0;  // guarded by `gate`
      sync::binary_semaphore gate{1};
    };
    auto s = std::make_shared<Shared>();
    const auto visit = [s] {
      s->room.acquire();
      s->gate.acquire();
      ++s->inside;
      s->high.with_mut([s](int& h) { h = std::max(h, s->inside); });
      s->gate.release();
      s->gate.acquire();
      --s->inside;
      s->gate.release();
      s->room.release();
    };
    auto a = thread::spawn(visit);
    auto b = thread::spawn(visit);
    visit();
    std::move(a).join();
    std::move(b).join();
    const int high = s->high.with([](const int& h) { return h; });
    VORL_ASSERT_EQ(high <= 2, true);
    most.insert(high);
  });
  EXPECT_EQ(most, (std::set<int>{1, 2}));
}

TEST_F(StdSemaphoreTest, ReleasingPastTheMaximumNamesTheStandardType) {
  struct Row {
    bool binary;
    std::string text;
  };
  const Row rows[] = {
      {true, "`std::binary_semaphore` released past its maximum: release(1) with 1 of at most 1 permits available"},
      {false, "`std::counting_semaphore` released past its maximum: release(3) with 2 of at most 4 permits available"},
  };
  for (const Row& row : rows) {
    int line = 0;
    const std::string failure = model_failure([&] {
      if (row.binary) {
        sync::binary_semaphore s(1);
        line = __LINE__ + 1;
        s.release();
      } else {
        sync::counting_semaphore<4> s(2);
        line = __LINE__ + 1;
        s.release(3);
      }
    });
    EXPECT_TRUE(is_failure_at(failure, row.text, __FILE__, line)) << failure;
  }
}

}  // namespace
}  // namespace vorl::std_
