// Tests of the standard library's mutexes and call_once over the model lock:
// the standard's lock templates drive them unchanged, back-off loops (std::lock
// in opposite orders) stay finite while a real lock-order deadlock is still
// reported, the timed tries give up or wait, the recursive depth, call_once's
// one effective call, and unlocks by a thread that does not hold the lock.
#include "vorl/std/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {
namespace {

using namespace std::chrono_literals;
using test::executions;
using test::model_failure;
using StdMutexTest = test::EnvTest;

// A branch point that another thread's step on the same atomic can race
// with. (A yield would mark the thread as spinning, waiting for news.)
void step() { (void)sync::atomic::AtomicUsize(0).load(std::memory_order_relaxed); }

// Two model threads each run `section` once; it must keep them apart.
struct Pair {
  mutex a, b;
  timed_mutex t;
  recursive_mutex r;
  int inside = 0;  // plain memory: threads in the section now
  int done = 0;
};

void enter(Pair& p) {
  ++p.inside;
  step();  // a branch point inside the section
  VORL_ASSERT_EQ(p.inside, 1);
  --p.inside;
  ++p.done;
}

// Each way of taking the locks that the standard's templates offer keeps the
// section exclusive in every explored schedule, and both threads get in.
TEST_F(StdMutexTest, TheStandardLockTemplatesDriveTheLocks) {
  struct Row {
    const char* name;
    std::function<void(Pair&)> section;
  };
  const std::vector<Row> rows = {
      {"lock_guard", [](Pair& p) { std::lock_guard<mutex> g(p.a); enter(p); }},
      {"unique_lock", [](Pair& p) { std::unique_lock<mutex> g(p.a); enter(p); }},
      {"unique_lock deferred, then locked",
       [](Pair& p) {
         std::unique_lock<mutex> g(p.a, std::defer_lock);
         VORL_ASSERT_EQ(g.owns_lock(), false);
         g.lock();
         enter(p);
       }},
      {"unique_lock try_to_lock until it owns",
       [](Pair& p) {
         std::unique_lock<mutex> g(p.a, std::try_to_lock);
         while (!g.owns_lock()) g.try_lock();
         enter(p);
       }},
      {"unique_lock adopting a lock taken by hand",
       [](Pair& p) {
         p.a.lock();
         std::unique_lock<mutex> g(p.a, std::adopt_lock);
         enter(p);
       }},
      {"unique_lock unlocked early, then lock_guard adopting",
       [](Pair& p) {
         std::unique_lock<mutex> g(p.a);
         g.unlock();
         p.a.lock();
         std::lock_guard<mutex> again(p.a, std::adopt_lock);
         enter(p);
       }},
      {"unique_lock with a timeout until it owns",
       [](Pair& p) {
         std::unique_lock<timed_mutex> g(p.t, 1ms);
         while (!g.owns_lock()) (void)g.try_lock_for(1ms);
         enter(p);
       }},
      {"unique_lock with a deadline until it owns",
       [](Pair& p) {
         std::unique_lock<timed_mutex> g(p.t, std::chrono::steady_clock::now() + 1ms);
         while (!g.owns_lock()) (void)g.try_lock_until(std::chrono::steady_clock::now());
         enter(p);
       }},
      {"scoped_lock of one", [](Pair& p) { std::scoped_lock g(p.a); enter(p); }},
      {"scoped_lock of two", [](Pair& p) { std::scoped_lock g(p.a, p.b); enter(p); }},
      {"scoped_lock of three kinds", [](Pair& p) { std::scoped_lock g(p.r, p.a, p.t); enter(p); }},
      {"std::lock, then adopting guards",
       [](Pair& p) {
         std::lock(p.a, p.b);
         std::lock_guard<mutex> ga(p.a, std::adopt_lock);
         std::lock_guard<mutex> gb(p.b, std::adopt_lock);
         enter(p);
       }},
      {"std::try_lock until both",
       [](Pair& p) {
         while (std::try_lock(p.a, p.b) != -1) {
         }
         enter(p);
         p.a.unlock();
         p.b.unlock();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t n = executions([&row] {
      auto p = std::make_shared<Pair>();
      auto h = vorl::thread::spawn([p, &row] { row.section(*p); });
      row.section(*p);
      std::move(h).join();
      VORL_ASSERT_EQ(p->done, 2);
    });
    EXPECT_GE(n, 2u);
  }
}

// std::lock's back-off loop in opposite orders ends: both threads get both
// locks, in either order, with no deadlock and no branch limit; the same two
// locks taken one by one in opposite orders deadlock.
TEST_F(StdMutexTest, ScopedLockInOppositeOrdersEndsWhileLockGuardsDeadlock) {
  std::set<std::vector<int>> orders;
  executions([&orders] {
    auto p = std::make_shared<Pair>();
    auto order = std::make_shared<std::vector<int>>();
    auto h = vorl::thread::spawn([p, order] {
      std::scoped_lock g(p->b, p->a);
      order->push_back(1);
      enter(*p);
    });
    {
      std::scoped_lock g(p->a, p->b);
      order->push_back(0);
      enter(*p);
    }
    std::move(h).join();
    orders.insert(*order);
  });
  EXPECT_EQ(orders, (std::set<std::vector<int>>{{0, 1}, {1, 0}}));

  const std::string failure = model_failure([] {
    auto p = std::make_shared<Pair>();
    auto h = vorl::thread::spawn([p] {
      std::lock_guard<mutex> gb(p->b);
      std::lock_guard<mutex> ga(p->a);
    });
    {
      std::lock_guard<mutex> ga(p->a);
      std::lock_guard<mutex> gb(p->b);
    }
    std::move(h).join();
  });
  EXPECT_EQ(failure.rfind("deadlock; threads = [", 0), 0u) << failure;
}

// A try on a lock another thread holds: the first fails or succeeds as the
// schedule has it; a try that already failed once waits for the lock, so a
// spinning loop of tries ends after at most one failure per thread.
TEST_F(StdMutexTest, ATryFailsOnceThenWaitsForTheLock) {
  std::set<std::pair<bool, int>> seen;  // (first try took it, failed tries)
  executions([&seen] {
    auto m = std::make_shared<mutex>();
    auto h = vorl::thread::spawn([m] {
      std::lock_guard<mutex> g(*m);
      step();
    });
    int failed = 0;
    while (!m->try_lock()) ++failed;
    seen.insert({failed == 0, failed});
    m->unlock();
    std::move(h).join();
  });
  EXPECT_EQ(seen, (std::set<std::pair<bool, int>>{{true, 0}, {false, 1}}));
}

// try_lock_for on a lock held by another thread either gives up or waits and
// takes it once the holder lets go; both are explored, as is taking it free.
TEST_F(StdMutexTest, TimedTriesGiveUpOrWaitBothExplored) {
  struct Row {
    const char* name;
    std::function<bool(timed_mutex&)> try_for;
    std::function<bool(recursive_timed_mutex&)> try_recursive;
  };
  const std::vector<Row> rows = {
      {"for", [](timed_mutex& m) { return m.try_lock_for(5ms); },
       [](recursive_timed_mutex& m) { return m.try_lock_for(5ms); }},
      {"until", [](timed_mutex& m) { return m.try_lock_until(std::chrono::system_clock::now() + 5ms); },
       [](recursive_timed_mutex& m) { return m.try_lock_until(std::chrono::system_clock::now() + 5ms); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // (took it, the holder was done with it by then)
    std::set<std::pair<bool, bool>> plain, recursive;
    executions([&] {
      auto m = std::make_shared<timed_mutex>();
      auto done = std::make_shared<bool>(false);
      auto h = vorl::thread::spawn([m, done] {
        m->lock();
        step();
        *done = true;
        m->unlock();
      });
      const bool took = row.try_for(*m);
      plain.insert({took, *done});
      if (took) m->unlock();
      std::move(h).join();
    });
    executions([&] {
      auto m = std::make_shared<recursive_timed_mutex>();
      auto done = std::make_shared<bool>(false);
      auto h = vorl::thread::spawn([m, done] {
        m->lock();
        step();
        *done = true;
        m->unlock();
      });
      const bool took = row.try_recursive(*m);
      recursive.insert({took, *done});
      if (took) m->unlock();
      std::move(h).join();
    });
    const std::set<std::pair<bool, bool>> expected{{true, false}, {true, true}, {false, false}};
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(recursive, expected);
  }
}

// A timed try that no thread can end gives up instead of deadlocking: the
// holder waits for the trying thread to finish.
TEST_F(StdMutexTest, ATimedTryNoThreadCanEndGivesUp) {
  std::set<bool> took;
  executions([&took] {
    auto m = std::make_shared<timed_mutex>();
    auto r = std::make_shared<bool>(false);
    m->lock();
    auto h = vorl::thread::spawn([m, r] { *r = m->try_lock_for(1s); });
    std::move(h).join();
    took.insert(*r);
    m->unlock();
  });
  EXPECT_EQ(took, std::set<bool>{false});
  // The untimed lock deadlocks in the same place.
  EXPECT_EQ(model_failure([] {
              auto m = std::make_shared<timed_mutex>();
              m->lock();
              auto h = vorl::thread::spawn([m] { m->lock(); });
              std::move(h).join();
            }).rfind("deadlock; threads = [", 0),
            0u);
}

// Only the outermost lock and unlock of a recursive mutex take and free the
// model lock: another thread gets in only after the last unlock.
TEST_F(StdMutexTest, RecursiveMutexCountsItsDepth) {
  std::set<int> depth_when_entered;
  executions([&depth_when_entered] {
    auto m = std::make_shared<recursive_mutex>();
    auto depth = std::make_shared<int>(0);
    auto h = vorl::thread::spawn([m, depth, &depth_when_entered] {
      std::lock_guard<recursive_mutex> g(*m);
      depth_when_entered.insert(*depth);
    });
    m->lock();
    ++*depth;
    VORL_ASSERT_EQ(m->try_lock(), true);
    ++*depth;
    {
      std::lock_guard<recursive_mutex> g(*m);
      ++*depth;
      step();
      --*depth;
    }
    step();
    --*depth;
    m->unlock();
    step();
    --*depth;
    m->unlock();
    std::move(h).join();
  });
  EXPECT_EQ(depth_when_entered, std::set<int>{0});
}

// Exactly one effective call across three threads, whose effects every
// caller sees on return; a call that throws leaves the flag unset, and a
// later caller makes the effective call.
TEST_F(StdMutexTest, CallOnceRunsOnceAndRetriesAfterAnException) {
  executions([] {
    auto flag = std::make_shared<once_flag>();
    auto calls = std::make_shared<int>(0);
    auto value = std::make_shared<int>(0);
    const auto caller = [flag, calls, value] {
      call_once(*flag, [&](int v) { ++*calls; *value = v; }, 42);
      VORL_ASSERT_EQ(*value, 42);
    };
    auto h1 = vorl::thread::spawn(caller);
    auto h2 = vorl::thread::spawn(caller);
    caller();
    std::move(h1).join();
    std::move(h2).join();
    VORL_ASSERT_EQ(*calls, 1);
  });

  // (thread whose call threw, thread whose call was the effective one)
  std::set<std::pair<int, int>> who;
  executions([&who] {
    auto flag = std::make_shared<once_flag>();
    auto thrower = std::make_shared<int>(-1);
    auto maker = std::make_shared<int>(-1);
    const auto make = [thrower, maker](int me) {
      if (*thrower < 0) {
        *thrower = me;
        throw std::runtime_error("first call fails");
      }
      VORL_ASSERT_EQ(*maker, -1);
      *maker = me;
    };
    const auto caller = [flag, maker, make](int me) {
      try {
        call_once(*flag, make, me);
      } catch (const std::runtime_error&) {
        call_once(*flag, make, me);
      }
      VORL_ASSERT_NE(*maker, -1);
    };
    auto h = vorl::thread::spawn([caller] { caller(1); });
    caller(0);
    std::move(h).join();
    who.insert({*thrower, *maker});
  });
  // Whoever comes first throws; the effective call is the other thread's, or
  // the thrower's own second call when it comes back first.
  EXPECT_EQ(who, (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
}

// An unlock by a thread that does not hold the lock fails the check at its
// next branch point, naming the type and the thread.
TEST_F(StdMutexTest, AnUnlockByAThreadThatDoesNotHoldTheLockFails) {
  struct Row {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"mutex unlocked on another thread",
       [] {
         auto m = std::make_shared<mutex>();
         m->lock();
         auto h = vorl::thread::spawn([m] {
           m->unlock();
           vorl::thread::yield_now();
         });
         std::move(h).join();
       },
       "`vorl::std_::mutex` unlocked by thread #1, which does not hold it"},
      {"timed_mutex unlocked twice",
       [] {
         timed_mutex m;
         m.lock();
         m.unlock();
         m.unlock();
         vorl::thread::yield_now();
       },
       "`vorl::std_::timed_mutex` unlocked by thread #0, which does not hold it"},
      {"recursive_mutex unlocked once more than locked",
       [] {
         recursive_mutex m;
         m.lock();
         m.lock();
         m.unlock();
         m.unlock();
         m.unlock();
         vorl::thread::yield_now();
       },
       "`vorl::std_::recursive_mutex` unlocked by thread #0, which does not hold it"},
      {"recursive_timed_mutex never locked",
       [] {
         recursive_timed_mutex m;
         m.unlock();
         vorl::thread::yield_now();
       },
       "`vorl::std_::recursive_timed_mutex` unlocked by thread #0, which does not hold it"},
      {"unique_lock unlocking a mutex another thread took",
       [] {
         auto m = std::make_shared<mutex>();
         std::unique_lock<mutex> g(*m);
         auto h = vorl::thread::spawn([m] {
           std::unique_lock<mutex> stolen(*m, std::adopt_lock);
         });
         std::move(h).join();
       },
       "`vorl::std_::mutex` unlocked by thread #1, which does not hold it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(model_failure(row.body), row.message);
  }
}

}  // namespace
}  // namespace vorl::std_
