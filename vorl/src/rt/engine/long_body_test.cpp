// Long bodies: with VORL_MAX_BRANCHES raised, a body that does more than
// 65,535 operations of one kind (one past what a 16-bit clock counter or
// store count holds) is checked like a short one, with the same number of
// executions. One case per kind of operation that a 16-bit count stopped.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mpsc.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/sync/rwlock.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt {
namespace {

using LongBodyTest = test::EnvTest;

// Operations per case: just past the 16-bit range.
constexpr std::uint64_t N = 70000;
// Room for every case's branch points (at most two per step, and the spawned
// thread's in the last cases).
const vorl::Settings LONG{.max_branches = 4 * N};

void stores() {
  sync::atomic::AtomicU64 a(0);
  for (std::uint64_t i = 1; i <= N; ++i) a.store(i, std::memory_order_release);
  VORL_ASSERT_EQ(a.load(std::memory_order_acquire), N);
}
void loads() {
  sync::atomic::AtomicU64 a(7);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < N; ++i) sum += a.load(std::memory_order_relaxed);
  VORL_ASSERT_EQ(sum, 7 * N);
}
void fetch_adds() {
  sync::atomic::AtomicU64 a(0);
  for (std::uint64_t i = 0; i < N; ++i) a.fetch_add(1, std::memory_order_relaxed);
  VORL_ASSERT_EQ(a.load(std::memory_order_relaxed), N);
}
void compare_exchanges() {
  sync::atomic::AtomicU64 a(0);
  for (std::uint64_t i = 0; i < N; ++i) {
    std::uint64_t expected = i;
    VORL_ASSERT_EQ(a.compare_exchange_strong(expected, i + 1, std::memory_order_acq_rel, std::memory_order_acquire),
                   true);
  }
  VORL_ASSERT_EQ(a.load(std::memory_order_relaxed), N);
}
void mutex_locks() {
  sync::Mutex<std::uint64_t> m(0);
  for (std::uint64_t i = 0; i < N; ++i) ++*m.lock().unwrap();
  VORL_ASSERT_EQ(*m.lock().unwrap(), N);
}
void rwlock_reads_and_writes() {
  sync::RwLock<std::uint64_t> l(0);
  for (std::uint64_t i = 0; i < N / 2; ++i) {
    ++*l.write();
    VORL_ASSERT_EQ(*l.read(), i + 1);
  }
}
// Cell accesses count on the thread's clock but are no branch points.
void cell_accesses() {
  vorl::cell::Cell<std::uint64_t> c(0);
  for (std::uint64_t i = 0; i < N; ++i) c.with_mut([](std::uint64_t& v) { ++v; });
  VORL_ASSERT_EQ(c.with([](const std::uint64_t& v) { return v; }), N);
}
void arc_clones() {
  const auto a = sync::Arc<int>::new_(1);
  for (std::uint64_t i = 0; i < N; ++i) {
    const sync::Arc<int> b = a;  // NOLINT: the clone and its release are the operations
    VORL_ASSERT_EQ(*b, 1);
  }
}
void channel_sends() {
  auto [tx, rx] = sync::mpsc::channel<std::uint64_t>();
  for (std::uint64_t i = 0; i < N; ++i) tx.send(i);
  for (std::uint64_t i = 0; i < N; ++i) VORL_ASSERT_EQ(rx.recv(), i);
}
void condvar_notifies() {
  sync::Condvar cv;
  for (std::uint64_t i = 0; i < N; ++i) cv.notify_one();
}
// A spawned thread's long count reaches the joiner's clock through the join,
// and the joiner's later operations follow it.
void joined_long_thread() {
  sync::atomic::AtomicU64 a(0);
  auto h = vorl::thread::spawn([&a] {
    for (std::uint64_t i = 0; i < N; ++i) a.fetch_add(1, std::memory_order_relaxed);
  });
  std::move(h).join();
  VORL_ASSERT_EQ(a.load(std::memory_order_relaxed), N);
  a.store(0, std::memory_order_relaxed);
}
// Two threads each store past the 16-bit count to one atomic; the main
// thread's stores come after the spawned thread's is joined, so one order.
void two_threads_store() {
  sync::atomic::AtomicU64 a(0);
  auto h = vorl::thread::spawn([&a] {
    for (std::uint64_t i = 0; i < N; ++i) a.store(i, std::memory_order_relaxed);
  });
  std::move(h).join();
  for (std::uint64_t i = 0; i < N; ++i) a.store(N + i, std::memory_order_relaxed);
  VORL_ASSERT_EQ(a.load(std::memory_order_relaxed), 2 * N - 1);
}

TEST_F(LongBodyTest, PastSixteenBitsEachKindOfOperationChecksAsAShortBody) {
  struct Row {
    const char* kind;
    void (*body)();
    std::size_t executions;
  };
  const Row rows[] = {
      {"stores to one atomic", stores, 1},
      {"loads of one atomic", loads, 1},
      {"read-modify-writes", fetch_adds, 1},
      {"compare-exchanges", compare_exchanges, 1},
      {"mutex locks and unlocks", mutex_locks, 1},
      {"rwlock writes and reads", rwlock_reads_and_writes, 1},
      {"cell accesses", cell_accesses, 1},
      {"Arc clones and releases", arc_clones, 1},
      {"channel sends and receives", channel_sends, 1},
      {"condvar notifications", condvar_notifies, 1},
      {"a joined thread's operations", joined_long_thread, 1},
      {"stores to one atomic by two threads in turn", two_threads_store, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    std::size_t runs = 0;
    const std::string failure = test::panic_message([&runs, &row] {
      vorl::model(LONG, [&runs, &row] {
        ++runs;
        row.body();
      });
    });
    EXPECT_EQ(failure, "<no panic>");
    EXPECT_EQ(runs, row.executions);
  }
}

// Without the setting the branch limit stops a long body as before; cell
// accesses, which are no branch points, do not reach it.
TEST_F(LongBodyTest, TheDefaultBranchLimitStillApplies) {
  EXPECT_EQ(test::model_failure(fetch_adds),
            "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the "
            "processor to make progress, e.g. spin locks.");
  EXPECT_EQ(test::executions(cell_accesses), 1u);
}

}  // namespace
}  // namespace vorl::rt
