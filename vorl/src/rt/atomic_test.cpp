// Tests of the atomic memory model through the user-facing atomics: which
// stores a load may read (coherence, orderings, the seven-store history),
// indivisible read-modify-writes, release/acquire synchronisation, wrapping,
// and the unsynchronised-creation report; with the number of executions each
// small body needs.
#include "rt/atomic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rt/notify.hpp"
#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::atomic {
namespace {

using sync::atomic::AtomicU64;
using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

using test::executions;
using AtomicTest = test::EnvTest;

bool thread_terminated(std::size_t index) {
  return rt::execution([index](Execution& e) { return e.threads.threads.at(index).is_terminated(); });
}

TEST_F(AtomicTest, SingleThreadReadsItsLatestStore) {
  std::vector<std::size_t> read;
  const std::size_t n = executions([&read] {
    AtomicUsize x(5);
    read.push_back(x.load(relaxed));
    read.push_back(x.fetch_add(2, relaxed));
    read.push_back(x.load(relaxed));
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(read, (std::vector<std::size_t>{5, 5, 7}));
}

TEST_F(AtomicTest, FetchAddWrapsAtTheTypesWidth) {
  std::vector<std::uint64_t> read;
  executions([&read] {
    AtomicU64 x(std::numeric_limits<std::uint64_t>::max());
    read.push_back(x.fetch_add(1, relaxed));
    read.push_back(x.load(relaxed));
    AtomicUsize y(std::numeric_limits<std::size_t>::max() - 1);
    read.push_back(y.fetch_add(3, relaxed));
    read.push_back(y.load(relaxed));
  });
  EXPECT_EQ(read, (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 0,
                                              std::numeric_limits<std::size_t>::max() - 1, 1}));
}

// Read-modify-writes always act on the latest store, in every schedule.
TEST_F(AtomicTest, ConcurrentRelaxedIncrementsNeverCollide) {
  std::set<std::pair<std::size_t, std::size_t>> results;
  const std::size_t n = executions([&results] {
    auto counter = std::make_shared<AtomicUsize>(0);
    auto a = vorl::thread::spawn([counter] { return counter->fetch_add(1, relaxed); });
    auto b = vorl::thread::spawn([counter] { return counter->fetch_add(1, relaxed); });
    const std::size_t ra = std::move(a).join();
    const std::size_t rb = std::move(b).join();
    VORL_ASSERT_EQ(ra + rb, std::size_t{1});
    VORL_ASSERT_EQ(counter->load(relaxed), std::size_t{2});
    results.emplace(ra, rb);
  });
  EXPECT_EQ(results, (std::set<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 0}}));
  EXPECT_EQ(n, 9u);
}

TEST_F(AtomicTest, UnsynchronisedRelaxedLoadReadsOldAndNew) {
  std::multiset<std::size_t> read;
  const std::size_t n = executions([&read] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
    read.insert(x->load(relaxed));
    std::move(h).join();
  });
  // The join's notification adds a second order of the same two accesses.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(read, (std::multiset<std::size_t>{0, 0, 0, 0, 1, 1}));
}

// A release store read by an acquire load carries everything before it.
TEST_F(AtomicTest, MessagePassing) {
  struct Row {
    int line;
    std::memory_order store, load;
    bool stale_possible;
  };
  const Row rows[] = {
      {__LINE__, std::memory_order_release, std::memory_order_acquire, false},
      {__LINE__, std::memory_order_seq_cst, std::memory_order_seq_cst, false},
      {__LINE__, std::memory_order_acq_rel, std::memory_order_acquire, false},
      {__LINE__, std::memory_order_release, std::memory_order_relaxed, true},
      {__LINE__, std::memory_order_relaxed, std::memory_order_acquire, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    std::set<std::size_t> data_seen;
    executions([&data_seen, row] {
      auto data = std::make_shared<AtomicUsize>(0);
      auto flag = std::make_shared<AtomicUsize>(0);
      auto h = vorl::thread::spawn([data, flag, row] {
        data->fetch_add(1, relaxed);
        flag->fetch_add(1, row.store);
      });
      if (flag->load(row.load) == 1) data_seen.insert(data->load(relaxed));
      std::move(h).join();
    });
    EXPECT_EQ(data_seen, (row.stale_possible ? std::set<std::size_t>{0, 1} : std::set<std::size_t>{1}));
  }
}

// Thread 1 makes two read-modify-writes and ends; thread 0 loads without
// having synchronised with it. A sequentially consistent load cannot read the
// first of two sequentially consistent stores, but can still read the initial
// (release) store.
TEST_F(AtomicTest, LoadAfterTwoReadModifyWrites) {
  struct Row {
    int line;
    std::memory_order rmw, load;
    std::set<std::size_t> readable;
  };
  const Row rows[] = {
      {__LINE__, std::memory_order_seq_cst, std::memory_order_seq_cst, {0, 2}},
      {__LINE__, std::memory_order_seq_cst, std::memory_order_acquire, {0, 1, 2}},
      {__LINE__, std::memory_order_seq_cst, std::memory_order_relaxed, {0, 1, 2}},
      {__LINE__, std::memory_order_release, std::memory_order_seq_cst, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    std::set<std::size_t> read;
    executions([&read, row] {
      auto x = std::make_shared<AtomicUsize>(0);
      auto h = vorl::thread::spawn([x, row] {
        x->fetch_add(1, row.rmw);
        x->fetch_add(1, row.rmw);
      });
      // No switch happens between the load and this check.
      const std::size_t v = x->load(row.load);
      if (thread_terminated(1)) read.insert(v);
      std::move(h).join();
    });
    EXPECT_EQ(read, row.readable);
  }
}

// The history keeps seven stores: after the eighth the initial one is gone.
TEST_F(AtomicTest, HistoryHoldsSevenStores) {
  for (const std::size_t increments : {6, 7}) {
    SCOPED_TRACE(std::to_string(increments) + " increments");
    std::set<std::size_t> read;
    executions([&read, increments] {
      auto x = std::make_shared<AtomicUsize>(0);
      auto h = vorl::thread::spawn([x, increments] {
        for (std::size_t i = 0; i < increments; ++i) x->fetch_add(1, relaxed);
      });
      const std::size_t v = x->load(relaxed);
      if (thread_terminated(1)) read.insert(v);
      std::move(h).join();
    });
    std::set<std::size_t> expected;
    for (std::size_t v = increments == 7 ? 1 : 0; v <= increments; ++v) expected.insert(v);
    EXPECT_EQ(read, expected);
  }
}

// A thread that loaded a newer value never reads an older one afterwards.
TEST_F(AtomicTest, LoadsOfOneThreadAreCoherent) {
  std::set<std::pair<std::size_t, std::size_t>> read;
  executions([&read] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([x] {
      x->fetch_add(1, relaxed);
      x->fetch_add(1, relaxed);
    });
    const std::size_t first = x->load(relaxed);
    const std::size_t second = x->load(relaxed);
    VORL_ASSERT_EQ(first <= second, true);
    read.emplace(first, second);
    std::move(h).join();
  });
  EXPECT_TRUE(read.count({2, 2}));
  EXPECT_TRUE(read.count({0, 2}));
}

// A thread that read a store and then yielded reads a newer store if there is
// one; without the yield, an unsynchronised thread may keep reading the old one.
TEST_F(AtomicTest, AfterAYieldAnOlderStoreIsNoLongerReadable) {
  struct Seen {
    bool yielded;
    std::size_t first, second;
  };
  std::vector<Seen> seen;
  executions([&seen] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
    const std::size_t first = x->load(relaxed);
    // A wait that may wake spuriously: the spurious wake-up yields.
    const notify::Notify note = notify::Notify::new_(true, true);
    note.notify(Location::disabled());
    note.wait(Location::disabled());
    const bool yielded = rt::execution([&note](Execution& e) { return get(note.state, e.objects).notified; });
    const std::size_t second = x->load(relaxed);
    if (thread_terminated(1)) seen.push_back(Seen{yielded, first, second});
    std::move(h).join();
  });
  bool stale_without_yield = false;
  bool fresh_after_yield = false;
  for (const Seen& s : seen) {
    if (s.first != 0) continue;
    if (s.yielded) {
      EXPECT_EQ(s.second, 1u);
      fresh_after_yield = true;
    } else {
      stale_without_yield = stale_without_yield || s.second == 0;
    }
  }
  EXPECT_TRUE(fresh_after_yield);
  EXPECT_TRUE(stale_without_yield);
}

// An atomic created by thread 1 and reached by thread 0 through plain memory:
// unless a release/acquire pair orders the creation before thread 0's load,
// the load is reported.
TEST_F(AtomicTest, LoadOfAnAtomicWhoseCreationIsNotVisible) {
  int create_line = 0;
  int load_line = 0;
  const auto body = [&create_line, &load_line](std::memory_order publish, std::memory_order observe) {
    return [&create_line, &load_line, publish, observe] {
      auto slot = std::make_shared<std::unique_ptr<AtomicUsize>>();
      auto published = std::make_shared<AtomicUsize>(0);
      auto h = vorl::thread::spawn([slot, published, publish, &create_line] {
        create_line = __LINE__ + 1;
        slot->reset(new AtomicUsize(0));
        published->fetch_add(1, publish);
      });
      if (published->load(observe) == 1) {
        load_line = __LINE__ + 1;
        (*slot)->load(relaxed);
      }
      std::move(h).join();
    };
  };
  const std::string message = "Causality violation: Concurrent load and mut accesses.";
  EXPECT_NO_THROW(vorl::model(body(std::memory_order_release, std::memory_order_acquire)));
  try {
    vorl::model(body(std::memory_order_relaxed, std::memory_order_acquire));
    ADD_FAILURE() << "no report";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, message + "\n");
  }

  env.set("VORL_LOCATION", "1");
  try {
    vorl::model(body(std::memory_order_release, std::memory_order_relaxed));
    ADD_FAILURE() << "no report";
  } catch (const Panic& p) {
    // Columns differ between compilers; files and lines do not.
    const std::string file = __FILE__;
    const std::string created = "    created: " + file + ":" + std::to_string(create_line) + ":";
    const std::string load = "       load: thread #0 @ " + file + ":" + std::to_string(load_line) + ":";
    EXPECT_EQ(p.message.rfind("\n" + message + "\n" + created, 0), 0u) << p.message;
    EXPECT_NE(p.message.find("\n" + load), std::string::npos) << p.message;
    EXPECT_EQ(std::count(p.message.begin(), p.message.end(), '\n'), 4) << p.message;
    EXPECT_EQ(p.message.back(), '\n');
  }
}

}  // namespace
}  // namespace vorl::rt::atomic
