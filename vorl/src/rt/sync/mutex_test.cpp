// Tests of the model lock and the notification: mutual exclusion in every
// explored schedule, both orders of acquisition, happens-before from one
// holder to the next, what a release does to waiting threads, pending and
// spurious notifications, and the deadlock reports with and without source
// locations.
#include "rt/sync/mutex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rt/sync/notify.hpp"
#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::mutex {
namespace {

using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

using test::active_thread;
using test::executions;
using test::model_failure;
using test::path_pos;
using MutexTest = test::EnvTest;

// Replaces the digits after every "col: " with "_": the two compilers report
// different columns for the same call.
std::string mask_columns(std::string text) {
  for (std::size_t at = text.find("col: "); at != std::string::npos; at = text.find("col: ", at + 1)) {
    std::size_t end = at + 5;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at + 5, end - (at + 5), "_");
  }
  return text;
}

std::string blocked_at(int line) {
  return "Blocked(Location(Some(Location { file: \"" + std::string(__FILE__) + "\", line: " + std::to_string(line) +
         ", col: _ })))";
}

struct Shared {
  sync::Mutex<std::size_t> m{0};
  AtomicUsize x{0};
  std::size_t inside = 0;  // plain memory: how many threads are in the section
};

TEST_F(MutexTest, OneHolderAtATimeAndBothOrdersExplored) {
  std::set<std::vector<std::size_t>> orders;
  const std::size_t n = executions([&orders] {
    auto s = std::make_shared<Shared>();
    auto order = std::make_shared<std::vector<std::size_t>>();
    const auto section = [](Shared& s, std::vector<std::size_t>& order, std::size_t me) {
      auto guard = s.m.lock().unwrap();
      ++s.inside;
      order.push_back(me);
      s.x.load(relaxed);  // a branch point inside the section
      VORL_ASSERT_EQ(s.inside, std::size_t{1});
      --s.inside;
    };
    auto h = vorl::thread::spawn([s, order, section] { section(*s, *order, 1); });
    section(*s, *order, 0);
    std::move(h).join();
    orders.insert(*order);
  });
  EXPECT_EQ(orders, (std::set<std::vector<std::size_t>>{{0, 1}, {1, 0}}));
  EXPECT_EQ(n, 4u);
}

// A relaxed load in the section sees the previous holder's store: the lock
// orders the sections by happens-before.
TEST_F(MutexTest, NextHolderSeesThePreviousHoldersWrites) {
  std::set<std::size_t> first;
  executions([&first] {
    auto s = std::make_shared<Shared>();
    const auto section = [](Shared& s, std::size_t me) {
      auto guard = s.m.lock().unwrap();
      VORL_ASSERT_EQ(s.x.load(relaxed), *guard);
      s.x.fetch_add(1, relaxed);
      if (++*guard == 1) return me;
      return std::size_t{99};
    };
    auto h = vorl::thread::spawn([s, section] { return section(*s, 1); });
    const std::size_t mine = section(*s, 0);
    const std::size_t theirs = std::move(h).join();
    first.insert(std::min(mine, theirs));
  });
  EXPECT_EQ(first, (std::set<std::size_t>{0, 1}));
}

// The releasing thread keeps running; the waiter becomes runnable and runs
// only when a later scheduling decision picks it.
TEST_F(MutexTest, ReleaseMakesTheWaiterRunnableWithoutSwitching) {
  std::size_t observed = 0;
  executions([&observed] {
    auto s = std::make_shared<Shared>();
    auto taken = std::make_shared<bool>(false);
    std::optional<sync::MutexGuard<std::size_t>> guard(s->m.lock().unwrap());
    auto h = vorl::thread::spawn([s, taken] {
      s->x.fetch_add(1, relaxed);
      auto g = s->m.lock().unwrap();
      *taken = true;
    });
    // Dependent on thread 1's increment: thread 1 may run here, up to the lock.
    s->x.load(relaxed);
    const auto state_of_1 = [] {
      return rt::execution([](Execution& e) {
        std::string out;
        thread::debug_fmt(out, e.threads.threads.at(1).state);
        return out;
      });
    };
    const bool waiting = state_of_1() == "Blocked(Location(None))";
    guard.reset();
    if (waiting) {
      ++observed;
      VORL_ASSERT_EQ(state_of_1(), std::string("Runnable { unparked: false }"));
      VORL_ASSERT_EQ(active_thread(), std::size_t{0});
      VORL_ASSERT_EQ(*taken, false);
    }
    std::move(h).join();
    VORL_ASSERT_EQ(*taken, true);
  });
  EXPECT_GT(observed, 0u);
}

// A notification given before the wait stays pending: the wait does not block
// and passes one branch point.
TEST_F(MutexTest, NotifyBeforeWaitIsRemembered) {
  std::vector<std::size_t> branch_points;
  executions([&branch_points] {
    const notify::Notify n = notify::Notify::new_(true, false);
    n.notify(Location::disabled());
    const std::size_t before = path_pos();
    n.wait(Location::disabled());
    branch_points.push_back(path_pos() - before);
    VORL_ASSERT_EQ(rt::execution([&n](Execution& e) { return get(n.state, e.objects).notified; }), false);
  });
  EXPECT_EQ(branch_points, std::vector<std::size_t>{1});
}

// The first wait on a notification that may wake spuriously is explored both
// ways; the spurious wake-up leaves the notification pending, and the object
// does not wake spuriously again in the same execution.
TEST_F(MutexTest, SpuriousWakeUpIsExploredOncePerObject) {
  std::vector<bool> pending_after_first_wait;
  const std::size_t n = executions([&pending_after_first_wait] {
    const notify::Notify note = notify::Notify::new_(true, true);
    const auto pending = [&note] {
      return rt::execution([&note](Execution& e) { return get(note.state, e.objects).notified; });
    };
    note.notify(Location::disabled());
    note.wait(Location::disabled());
    pending_after_first_wait.push_back(pending());
    if (pending()) {
      note.wait(Location::disabled());
      VORL_ASSERT_EQ(pending(), false);
    }
  });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(pending_after_first_wait, (std::vector<bool>{false, true}));
}

TEST_F(MutexTest, LockingALockOneHoldsIsADeadlock) {
  int line = 0;
  const auto body = [&line] {
    sync::Mutex<int> m(0);
    auto guard = m.lock().unwrap();
    line = __LINE__ + 1;
    auto again = m.lock().unwrap();
  };
  EXPECT_EQ(model_failure(body), "deadlock; threads = [(Id(0), Blocked(Location(None)))]");

  env.set("VORL_LOCATION", "");
  EXPECT_EQ(mask_columns(model_failure(body)), "deadlock; threads = [(Id(0), " + blocked_at(line) + ")]");
}

// Thread 0 holds the lock and joins thread 1, which waits for that lock.
TEST_F(MutexTest, JoiningAThreadThatWaitsForAHeldLockIsADeadlock) {
  int join_line = 0;
  int lock_line = 0;
  const auto body = [&join_line, &lock_line] {
    auto m = std::make_shared<sync::Mutex<int>>(0);
    auto guard = m->lock().unwrap();
    auto h = vorl::thread::spawn([m, &lock_line] {
      lock_line = __LINE__ + 1;
      auto g = m->lock().unwrap();
    });
    join_line = __LINE__ + 1;
    std::move(h).join();
  };
  EXPECT_EQ(model_failure(body),
            "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None)))]");

  env.set("VORL_LOCATION", "0");
  EXPECT_EQ(mask_columns(model_failure(body)),
            "deadlock; threads = [(Id(0), " + blocked_at(join_line) + "), (Id(1), " + blocked_at(lock_line) + ")]");
}

// try_lock: while thread 0 holds the lock across a branch point (its own
// try, which fails without blocking), thread 1's try is explored both failing
// (inside the hold) and succeeding; with no branch point inside the hold,
// the hold is never observed.
TEST_F(MutexTest, TryLockOutcomes) {
  for (const bool branch_inside : {true, false}) {
    SCOPED_TRACE(branch_inside ? "branch point inside the hold" : "no branch point inside the hold");
    std::set<bool> taken;
    executions([&taken, branch_inside] {
      Shared s;
      auto h = vorl::thread::spawn([&s] { return s.m.try_lock().has_value(); });
      {
        auto g = s.m.lock().unwrap();
        if (branch_inside) VORL_ASSERT_EQ(s.m.try_lock().has_value(), false);
      }
      taken.insert(std::move(h).join());
    });
    EXPECT_EQ(taken, branch_inside ? (std::set<bool>{false, true}) : (std::set<bool>{true}));
  }
}

// A successful try acquires: the holder's writes before its release are
// visible, and the lock stays exclusive while the try's guard lives.
TEST_F(MutexTest, SuccessfulTryLockSynchronises) {
  executions([] {
    Shared s;
    auto h = vorl::thread::spawn([&s] {
      auto g = s.m.lock().unwrap();
      s.x.fetch_add(1, relaxed);
      *g = 1;
    });
    if (auto g = s.m.try_lock()) {
      ++s.inside;
      VORL_ASSERT_EQ(s.x.load(relaxed), **g);
      --s.inside;
    }
    std::move(h).join();
  });
}

}  // namespace
}  // namespace vorl::rt::mutex
