// Tests of the standard library's reader-writer locks: std::shared_lock and
// std::unique_lock drive them, readers share while a writer is alone, the
// timed forms in both modes give up or wait, and unlocks in a mode the caller
// does not hold fail the check.
#include "vorl/std/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/std/mutex.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {
namespace {

using namespace std::chrono_literals;
using test::executions;
using test::model_failure;
using StdSharedMutexTest = test::EnvTest;

// A branch point. (A yield would mark the thread as spinning, waiting for
// news.)
void step() { (void)sync::atomic::AtomicUsize(0).load(std::memory_order_relaxed); }

// Two readers are seen inside together in some schedule; a writer is never
// inside with anyone. Both lock kinds.
template <class M>
void readers_share_writers_alone() {
  bool together = false;
  executions([&together] {
    auto m = std::make_shared<M>();
    auto readers = std::make_shared<int>(0);
    auto writers = std::make_shared<int>(0);
    const auto read = [m, readers, writers, &together] {
      std::shared_lock<M> g(*m);
      ++*readers;
      step();
      together = together || *readers == 2;
      VORL_ASSERT_EQ(*writers, 0);
      --*readers;
    };
    auto r1 = vorl::thread::spawn(read);
    auto r2 = vorl::thread::spawn(read);
    {
      std::unique_lock<M> g(*m);
      ++*writers;
      step();
      VORL_ASSERT_EQ(*readers, 0);
      --*writers;
    }
    std::move(r1).join();
    std::move(r2).join();
  });
  EXPECT_TRUE(together);
}

TEST_F(StdSharedMutexTest, ReadersShareAWriterIsAlone) {
  readers_share_writers_alone<shared_mutex>();
  readers_share_writers_alone<shared_timed_mutex>();
}

// Two writers taking a reader-writer lock and a mutex in opposite orders
// through std::scoped_lock end; the tries back off at most once each.
TEST_F(StdSharedMutexTest, ScopedLockWithAMutexInOppositeOrdersEnds) {
  std::set<std::vector<int>> orders;
  executions([&orders] {
    auto rw = std::make_shared<shared_mutex>();
    auto m = std::make_shared<mutex>();
    auto order = std::make_shared<std::vector<int>>();
    auto h = vorl::thread::spawn([rw, m, order] {
      std::scoped_lock g(*m, *rw);
      order->push_back(1);
    });
    {
      std::scoped_lock g(*rw, *m);
      order->push_back(0);
    }
    std::move(h).join();
    orders.insert(*order);
  });
  EXPECT_EQ(orders, (std::set<std::vector<int>>{{0, 1}, {1, 0}}));
}

// The timed forms of both modes against a writer that holds the lock for a
// while: took it before the writer, waited and took it after, or gave up.
TEST_F(StdSharedMutexTest, TimedFormsGiveUpOrWaitInBothModes) {
  struct Row {
    const char* name;
    std::function<bool(shared_timed_mutex&)> take;
    std::function<void(shared_timed_mutex&)> release;
  };
  const auto soon = [] { return std::chrono::steady_clock::now() + 1ms; };
  const std::vector<Row> rows = {
      {"try_lock_for", [](shared_timed_mutex& m) { return m.try_lock_for(1ms); },
       [](shared_timed_mutex& m) { m.unlock(); }},
      {"try_lock_until", [soon](shared_timed_mutex& m) { return m.try_lock_until(soon()); },
       [](shared_timed_mutex& m) { m.unlock(); }},
      {"try_lock_shared_for", [](shared_timed_mutex& m) { return m.try_lock_shared_for(1ms); },
       [](shared_timed_mutex& m) { m.unlock_shared(); }},
      {"try_lock_shared_until", [soon](shared_timed_mutex& m) { return m.try_lock_shared_until(soon()); },
       [](shared_timed_mutex& m) { m.unlock_shared(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<std::pair<bool, bool>> seen;  // (took it, the writer was done)
    executions([&] {
      auto m = std::make_shared<shared_timed_mutex>();
      auto done = std::make_shared<bool>(false);
      auto h = vorl::thread::spawn([m, done] {
        std::unique_lock<shared_timed_mutex> g(*m);
        step();
        *done = true;
      });
      const bool took = row.take(*m);
      seen.insert({took, *done});
      if (took) row.release(*m);
      std::move(h).join();
    });
    EXPECT_EQ(seen, (std::set<std::pair<bool, bool>>{{true, false}, {true, true}, {false, false}}));
  }
}

// A reader's try spinning against a writer ends: one failure, then a wait.
TEST_F(StdSharedMutexTest, ASharedTryFailsOnceThenWaits) {
  std::set<int> failures;
  executions([&failures] {
    auto m = std::make_shared<shared_mutex>();
    auto h = vorl::thread::spawn([m] {
      std::lock_guard<shared_mutex> g(*m);
      step();
    });
    int failed = 0;
    while (!m->try_lock_shared()) ++failed;
    failures.insert(failed);
    m->unlock_shared();
    std::move(h).join();
  });
  EXPECT_EQ(failures, (std::set<int>{0, 1}));
}

TEST_F(StdSharedMutexTest, AnUnlockInAModeNotHeldFails) {
  struct Row {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"shared_mutex unlocked twice",
       [] {
         shared_mutex m;
         m.lock();
         m.unlock();
         m.unlock();
         vorl::thread::yield_now();
       },
       "`vorl::std_::shared_mutex` unlock by thread #0, which does not hold it for writing"},
      {"shared_timed_mutex unlock_shared while held for writing",
       [] {
         shared_timed_mutex m;
         m.lock();
         m.unlock_shared();
         vorl::thread::yield_now();
       },
       "`vorl::std_::shared_timed_mutex` unlock_shared by thread #0, which does not hold it for reading"},
      {"shared_lock released on another thread",
       [] {
         auto m = std::make_shared<shared_mutex>();
         m->lock_shared();
         auto h = vorl::thread::spawn([m] { std::shared_lock<shared_mutex> g(*m, std::adopt_lock); });
         std::move(h).join();
       },
       "`vorl::std_::shared_mutex` unlock_shared by thread #1, which does not hold it for reading"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(model_failure(row.body), row.message);
  }
}

}  // namespace
}  // namespace vorl::std_
