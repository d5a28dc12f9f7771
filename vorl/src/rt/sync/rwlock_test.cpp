// Tests of the model reader-writer lock: readers share and writers exclude
// in every explored schedule, every thread (the writer included) finishes,
// the tries report what the lock's state allows, and the std::shared_mutex
// face works with the standard guards.
#include "rt/sync/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/rwlock.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::rwlock {
namespace {

using test::executions;
using test::model_failure;
using RwLockTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;

// Two readers and a writer. Plain counters (read and written only by whoever
// holds the lock) track who is inside; a Cell holds the protected value, so
// a read that overlaps the write would be reported.
TEST_F(RwLockTest, ReadersShareWritersExclude) {
  bool readers_overlapped = false;
  std::set<int> values_read;
  const std::size_t n = executions([&] {
    struct Inside {
      int readers = 0;
      int writers = 0;
    };
    sync::RwLock<Inside> lock(Inside{});
    vorl::cell::Cell<int> value(0);
    sync::atomic::AtomicUsize step(0);
    const auto reader = [&] {
      auto g = lock.read();
      auto& in = const_cast<Inside&>(*g);
      ++in.readers;
      step.load(relaxed);  // a branch point while holding the lock
      VORL_ASSERT_EQ(in.writers, 0);
      if (in.readers == 2) readers_overlapped = true;
      values_read.insert(value.with([](const int& v) { return v; }));
      --in.readers;
    };
    auto r1 = vorl::thread::spawn(reader);
    auto r2 = vorl::thread::spawn(reader);
    {
      auto g = lock.write();
      ++g->writers;
      step.load(relaxed);
      VORL_ASSERT_EQ(g->readers, 0);
      value.with_mut([](int& v) { v = 1; });
      --g->writers;
    }
    std::move(r1).join();
    std::move(r2).join();
  });
  EXPECT_TRUE(readers_overlapped);
  EXPECT_EQ(values_read, (std::set<int>{0, 1}));
  EXPECT_GT(n, 1u);
}

// try_read and try_write while the other thread holds the lock across a
// branch point in the given mode: both outcomes explored where they conflict,
// only success where they do not.
TEST_F(RwLockTest, TryOutcomes) {
  struct Row {
    bool holder_writes;
    bool try_write;
    std::set<bool> outcomes;
  };
  const Row rows[] = {
      {false, false, {true}},
      {false, true, {false, true}},
      {true, false, {false, true}},
      {true, true, {false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.holder_writes ? "write" : "read") + " held, try " + (row.try_write ? "write" : "read"));
    std::set<bool> outcomes;
    executions([&row, &outcomes] {
      sync::RwLock<int> lock(0);
      sync::atomic::AtomicUsize x(0);
      auto h = vorl::thread::spawn([&] {
        return row.try_write ? lock.try_write().has_value() : lock.try_read().has_value();
      });
      if (row.holder_writes) {
        auto g = lock.write();
        x.load(relaxed);
      } else {
        auto g = lock.read();
        x.load(relaxed);
      }
      outcomes.insert(std::move(h).join());
    });
    EXPECT_EQ(outcomes, row.outcomes);
  }
}

TEST_F(RwLockTest, SharedMutexFace) {
  EXPECT_EQ(model_failure([] {
              sync::shared_mutex m;
              vorl::cell::Cell<int> v(0);
              auto h = vorl::thread::spawn([&] {
                std::shared_lock<sync::shared_mutex> g(m);
                v.with([](const int&) {});
              });
              {
                std::unique_lock<sync::shared_mutex> g(m);
                v.with_mut([](int& x) { x = 1; });
              }
              std::move(h).join();
            }),
            "<no panic>");
  // A reader that takes the write lock while reading waits for itself.
  EXPECT_EQ(model_failure([] {
              sync::RwLock<int> lock(0);
              auto r = lock.read();
              auto w = lock.write();
            }),
            "deadlock; threads = [(Id(0), Blocked(Location(None)))]");
}

// A guard's destructor never throws, also in a noexcept container's: a
// failed release (here: of a lock from an earlier execution) fails the check
// at the thread's next branch point.
TEST_F(RwLockTest, AFailedReleaseInAGuardsDestructorFailsTheCheck) {
  static_assert(std::is_nothrow_destructible_v<sync::RwLockReadGuard<int>>);
  static_assert(std::is_nothrow_destructible_v<sync::RwLockWriteGuard<int>>);
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    std::unique_ptr<sync::RwLock<int>> lock;
    std::vector<sync::RwLockReadGuard<int>> reads;
    std::vector<sync::RwLockWriteGuard<int>> writes;
    bool after = false;
    const std::string message = model_failure([&] {
      if (!lock) {
        lock.reset(new sync::RwLock<int>(0));
        if (writer) writes.push_back(lock->write());
        else reads.push_back(lock->read());
      } else {
        reads.clear();
        writes.clear();
        sync::atomic::AtomicUsize next(0);
        (void)next.load(std::memory_order_relaxed);
        after = true;
      }
      // At least two executions.
      sync::atomic::AtomicUsize flag(0);
      auto t = vorl::thread::spawn([&flag] { flag.store(1, std::memory_order_relaxed); });
      (void)flag.load(std::memory_order_relaxed);
      std::move(t).join();
    });
    EXPECT_EQ(message.rfind("failed to get object for ref Ref<vorl::rt::rwlock::State>(0): the object was created "
                            "in another execution",
                            0),
              0u)
        << message;
    EXPECT_FALSE(after);
  }
}

}  // namespace
}  // namespace vorl::rt::rwlock
