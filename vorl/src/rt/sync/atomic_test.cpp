// Tests of the atomic memory model through the user-facing atomics: which
// stores a load may read (coherence, orderings, the seven-store history, the
// strict seq_cst mode), indivisible read-modify-writes, release/acquire
// synchronisation, wrapping, every operation of the std::atomic surface, and
// the unsynchronised-creation reports; with the number of executions each
// small body needs. Litmus programs are in atomic_litmus_test.cpp.
#include "rt/sync/atomic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rt/sync/notify.hpp"
#include "vorl/platform/capture/capture.hpp"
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


// ---------------------------------------------------------------------------
// The std::atomic-shaped surface.

using sync::atomic::Atomic;
using sync::atomic::AtomicBool;
using sync::atomic::AtomicPtr;

template <class T>
class AtomicIntegerTest : public AtomicTest {};
using IntegerTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                      std::uint32_t, std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(AtomicIntegerTest, IntegerTypes);

// Every operation on one thread, at the edges of the type's range: results
// are the previous values (operators: the new ones), arithmetic wraps.
TYPED_TEST(AtomicIntegerTest, OperationsWrapAtTheTypesWidth) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  std::vector<T> got;
  const std::size_t n = executions([&got] {
    Atomic<T> x(L::max());
    got.push_back(x.fetch_add(1));         // max
    got.push_back(x.load());               // min
    got.push_back(x.fetch_sub(1, relaxed));  // min
    got.push_back(x.exchange(T(0x5a)));    // max
    got.push_back(x.fetch_and(T(0x0f)));   // 0x5a
    got.push_back(x.fetch_or(T(0x30)));    // 0x0a
    got.push_back(x.fetch_xor(T(0x3a)));   // 0x3a
    x.store(L::min(), std::memory_order_release);
    got.push_back(x);                      // min
    got.push_back(--x);                    // max
    got.push_back(x++);                    // max
    got.push_back(x += T(2));              // min + 2
    got.push_back(x -= T(3));              // max
    got.push_back(x = T(6));               // 6
    got.push_back(x &= T(3));              // 2
    got.push_back(x |= T(5));              // 7
    got.push_back(x ^= T(1));              // 6
    got.push_back(x--);                    // 6
    got.push_back(++x);                    // 6
  });
  EXPECT_EQ(n, 1u);
  const std::vector<T> want{L::max(), L::min(), L::min(), L::max(), T(0x5a), T(0x0a), T(0x3a), L::min(), L::max(),
                            L::max(), T(L::min() + 2), L::max(), T(6), T(2), T(7), T(6), T(6), T(6)};
  EXPECT_EQ(got, want);
}

// compare_exchange in both forms: on success it stores desired; on failure
// `expected` receives the value read. bool and pointer atomics; pointers
// step by elements.
TEST_F(AtomicTest, CompareExchangeBoolAndPointer) {
  std::vector<long> got;
  long cells[4] = {0, 1, 2, 3};
  const std::size_t n = executions([&got, &cells] {
    AtomicBool flag;
    bool expected = true;
    got.push_back(flag.compare_exchange_strong(expected, true));  // fails: false read
    got.push_back(expected);
    got.push_back(flag.compare_exchange_weak(expected, true, std::memory_order_acq_rel, std::memory_order_acquire));
    got.push_back(expected);
    got.push_back(flag.exchange(false, relaxed));
    got.push_back(flag);

    AtomicPtr<long> p(&cells[0]);
    const auto at = [&cells](long* q) { return static_cast<long>(q - cells); };
    got.push_back(at(p.fetch_add(2)));           // 0, then 2
    got.push_back(at(p.fetch_sub(1, relaxed)));  // 2, then 1
    got.push_back(at(++p));                      // 2
    got.push_back(at(p += 1));                   // 3
    got.push_back(at(p--));                      // 3, then 2
    long* want = &cells[0];
    got.push_back(p.compare_exchange_strong(want, &cells[1]));  // fails
    got.push_back(at(want));                                    // 2
    got.push_back(p.compare_exchange_weak(want, &cells[1], relaxed));
    got.push_back(at(p.load()));
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got, (std::vector<long>{0, 0, 1, 0, 1, 0, 0, 2, 2, 3, 3, 0, 2, 1, 1}));
}

// A store with a load ordering, or a compare_exchange failing with a release
// ordering, aborts at the caller's line.
TEST_F(AtomicTest, InvalidOrderingsAbortAtTheCaller) {
  struct Row {
    std::function<void(const AtomicUsize&)> op;
    int line;  // of the call
    std::string message;
  };
  const std::string store = "invalid memory order for an atomic store: ";
  const std::string store_why =
      " (a store takes memory_order_relaxed, memory_order_release or memory_order_seq_cst)";
  const std::string cas = "invalid failure memory order for an atomic compare_exchange: ";
  const std::string cas_why = " (a failed compare_exchange is a load)";
  std::size_t e = 0;
  constexpr auto sc = std::memory_order_seq_cst;
  constexpr auto rel = std::memory_order_release;
  constexpr auto acq_rel = std::memory_order_acq_rel;
  const Row rows[] = {
      {[](const AtomicUsize& x) { x.store(1, std::memory_order_acquire); }, __LINE__,
       store + "memory_order_acquire" + store_why},
      {[](const AtomicUsize& x) { x.store(1, std::memory_order_acq_rel); }, __LINE__,
       store + "memory_order_acq_rel" + store_why},
      {[](const AtomicUsize& x) { x.store(1, std::memory_order_consume); }, __LINE__,
       store + "memory_order_consume" + store_why},
      {[&e](const AtomicUsize& x) { x.compare_exchange_strong(e, 1, sc, rel); }, __LINE__,
       cas + "memory_order_release" + cas_why},
      {[&e](const AtomicUsize& x) { x.compare_exchange_weak(e, 1, relaxed, acq_rel); }, __LINE__,
       cas + "memory_order_acq_rel" + cas_why},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    try {
      vorl::model([&row] {
        AtomicUsize x(0);
        row.op(x);
      });
      ADD_FAILURE() << "no abort";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message, row.message);
      EXPECT_EQ(p.location.line, static_cast<std::uint32_t>(row.line));
      EXPECT_EQ(std::string(p.location.file), __FILE__);
    }
  }
}

// What each operation posts at its branch point for the reduction: a store
// posts Store, every read-modify-write (a compare_exchange included, whether
// it succeeds or not) Rmw; a fence is not a branch point and posts nothing.
TEST_F(AtomicTest, ActionsPostedAtTheBranchPoint) {
  struct Row {
    int line;
    std::function<void(const AtomicUsize&)> op;
    std::string action;  // "": no branch point
  };
  const Row rows[] = {
      {__LINE__, [](const AtomicUsize& x) { x.load(relaxed); }, "Atomic(Load)"},
      {__LINE__, [](const AtomicUsize& x) { x.store(1); }, "Atomic(Store)"},
      {__LINE__, [](const AtomicUsize& x) { x = 1; }, "Atomic(Store)"},
      {__LINE__, [](const AtomicUsize& x) { x.exchange(1); }, "Atomic(Rmw)"},
      {__LINE__, [](const AtomicUsize& x) { x.fetch_xor(1); }, "Atomic(Rmw)"},
      {__LINE__, [](const AtomicUsize& x) { ++x; }, "Atomic(Rmw)"},
      {__LINE__,
       [](const AtomicUsize& x) {
         std::size_t e = 0;
         x.compare_exchange_strong(e, 1);
       },
       "Atomic(Rmw)"},
      {__LINE__,
       [](const AtomicUsize& x) {
         std::size_t e = 7;
         x.compare_exchange_strong(e, 1);
       },
       "Atomic(Rmw)"},
      {__LINE__, [](const AtomicUsize&) { sync::atomic::fence(std::memory_order_seq_cst); }, ""},
      {__LINE__, [](const AtomicUsize&) { sync::atomic::compiler_fence(std::memory_order_seq_cst); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    std::string posted;
    std::size_t branches = 0;
    executions([&row, &posted, &branches] {
      AtomicUsize x(0);
      const std::size_t before = test::path_pos();
      row.op(x);
      branches = test::path_pos() - before;
      posted.clear();
      rt::execution([&posted](Execution& e) {
        if (const auto& op = e.threads.active_().operation) debug_fmt(posted, op->action);
      });
    });
    EXPECT_EQ(posted, row.action);
    // A scheduling decision, and a load choice for everything that reads.
    EXPECT_EQ(branches, row.action.empty() ? 0u : row.action == "Atomic(Store)" ? 1u : 2u);
  }
}

// Plain stores are writes to the atomic's memory: a store by a thread that
// the creation does not happen before is reported at the store's position
// (also for the assignment operator).
TEST_F(AtomicTest, StoreToAnAtomicWhoseCreationIsNotVisible) {
  env.set("VORL_LOCATION", "1");
  for (const bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "operator=" : "store");
    int store_line = 0;
    const std::string message = test::model_failure([assign, &store_line] {
      auto slot = std::make_shared<std::unique_ptr<AtomicUsize>>();
      auto published = std::make_shared<AtomicUsize>(0);
      auto h = vorl::thread::spawn([slot, published] {
        slot->reset(new AtomicUsize(0));
        published->store(1, relaxed);
      });
      if (published->load(std::memory_order_acquire) == 1) {
        if (assign) {
          store_line = __LINE__ + 1;
          **slot = 5;
        } else {
          store_line = __LINE__ + 1;
          (*slot)->store(5, relaxed);
        }
      }
      std::move(h).join();
    });
    const std::string file = __FILE__;
    EXPECT_EQ(message.rfind("\nCausality violation: Concurrent atomic store and mut accesses.\n", 0), 0u) << message;
    EXPECT_NE(message.find("atomic store: thread #0 @ " + file + ":" + std::to_string(store_line) + ":"),
              std::string::npos)
        << message;
  }
}

// A seq_cst load, or any load after a seq_cst fence, in the strict mode:
// thread 1 makes two stores (values 1 and 2) and ends before thread 0 loads.
// What thread 0 can read.
TEST_F(AtomicTest, StrictSeqCstLoads) {
  constexpr auto sc = std::memory_order_seq_cst;
  constexpr auto acq = std::memory_order_acquire;
  struct Row {
    int line;
    bool strict;
    std::memory_order store;
    bool store_fence;  // thread 1: a seq_cst fence after its stores
    bool load_fence;   // thread 0: a seq_cst fence before its load
    std::memory_order load;
    std::set<std::size_t> readable;
  };
  const Row rows[] = {
      {__LINE__, false, sc, false, false, sc, {0, 2}},
      {__LINE__, true, sc, false, false, sc, {2}},
      {__LINE__, true, sc, false, false, acq, {0, 1, 2}},
      {__LINE__, true, relaxed, true, false, sc, {2}},
      {__LINE__, true, relaxed, false, false, sc, {0, 1, 2}},
      {__LINE__, true, sc, false, true, relaxed, {2}},
      {__LINE__, true, relaxed, true, true, relaxed, {2}},
      {__LINE__, true, relaxed, false, true, relaxed, {0, 1, 2}},
      {__LINE__, false, relaxed, true, true, relaxed, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    env.set("VORL_SEQ_CST", row.strict ? "strict" : "default");
    std::set<std::size_t> read;
    executions([&read, row] {
      AtomicUsize x(0);
      // Read by thread 0 before its fence and load: a branch point that
      // depends on thread 1, where thread 1 may run to its end first. It
      // carries no clock (thread 1 has no release fence before it).
      AtomicUsize ran(0);
      bool done = false;
      auto h = vorl::thread::spawn([&x, &ran, &done, row] {
        x.store(1, row.store);
        x.store(2, row.store);
        ran.store(1, relaxed);
        if (row.store_fence) sync::atomic::fence(sc);
        done = true;
      });
      ran.load(relaxed);
      const bool done_before = done;
      if (row.load_fence) sync::atomic::fence(sc);
      const std::size_t v = x.load(row.load);
      if (done_before) read.insert(v);
      std::move(h).join();
    });
    EXPECT_EQ(read, row.readable);
  }
}

// The strict mode is a setting (VORL_SEQ_CST) and a Builder field.
TEST_F(AtomicTest, SeqCstSetting) {
  const auto store_buffering_both_zero = [] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto y = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([x, y] {
      x->store(1);
      return y->load();
    });
    y->store(1);
    const std::size_t r0 = x->load();
    const std::size_t r1 = std::move(h).join();
    VORL_ASSERT_NE_MSG(r0 + r1, std::size_t{0}, "both loads read 0");
  };
  const std::string both_zero = "assertion `left != right` failed: both loads read 0";
  EXPECT_EQ(test::model_failure(store_buffering_both_zero).rfind(both_zero, 0), 0u);
  model_::Builder builder;
  builder.seq_cst = model_::SeqCst::Strict;
  EXPECT_NO_THROW(builder.check(store_buffering_both_zero));
  env.set("VORL_SEQ_CST", "strict");
  EXPECT_EQ(model_::Builder::new_().seq_cst, model_::SeqCst::Strict);
  EXPECT_EQ(test::model_failure(store_buffering_both_zero), "<no panic>");
  for (const char* bad : {"", "Strict", "strict "}) {
    env.set("VORL_SEQ_CST", bad);
    EXPECT_EQ(test::model_failure([] {}),
              std::string("invalid value for `VORL_SEQ_CST`: expected `default` or `strict`, got `") + bad + "`");
  }
}

// With VORL_MAX_SPURIOUS_CAS=N, a compare_exchange_weak that would succeed
// may also fail spuriously, at most N times per thread and execution, each
// failure a choice of the exploration; the strong form never does. Tries of
// a retry loop on one thread.
TEST_F(AtomicTest, SpuriousWeakCompareExchangeIsBounded) {
  struct Row {
    int line;
    const char* setting;  // nullptr: unset
    bool weak;
    std::set<int> tries;
  };
  const Row rows[] = {
      {__LINE__, nullptr, true, {1}},
      {__LINE__, "0", true, {1}},
      {__LINE__, "2", true, {1, 2, 3}},
      {__LINE__, "2", false, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    if (row.setting) env.set("VORL_MAX_SPURIOUS_CAS", row.setting);
    std::set<int> tries;
    const std::size_t n = executions([&tries, &row] {
      AtomicUsize x(0);
      std::size_t expected = 0;
      int k = 1;
      while (!(row.weak ? x.compare_exchange_weak(expected, 1) : x.compare_exchange_strong(expected, 1))) {
        VORL_ASSERT_EQ(expected, std::size_t{0});
        ++k;
      }
      tries.insert(k);
    });
    EXPECT_EQ(tries, row.tries);
    EXPECT_EQ(n, row.tries.size());
  }
  env.set("VORL_MAX_SPURIOUS_CAS", "-1");
  EXPECT_EQ(test::model_failure([] {}), "invalid value for `VORL_MAX_SPURIOUS_CAS`: invalid digit found in string");
}

// wait blocks while the value is the old one until another thread notifies;
// a wait nobody ends is a deadlock. Waiters: threads 1 (and 2) wait for the
// value to leave 0; thread 0 stores 1 and notifies (or not).
TEST_F(AtomicTest, WaitAndNotify) {
  enum class Notify { None, One, All };
  struct Row {
    int line;
    int waiters;
    Notify notify;
    bool deadlock;  // in some execution
  };
  const Row rows[] = {
      {__LINE__, 1, Notify::None, true},
      {__LINE__, 1, Notify::One, false},
      {__LINE__, 2, Notify::One, true},
      {__LINE__, 2, Notify::All, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    std::set<std::size_t> seen;
    const std::string failure = test::model_failure([&row, &seen] {
      AtomicUsize x(0);
      auto waiter = [&x] {
        x.wait(0);
        return x.load(relaxed);
      };
      auto a = vorl::thread::spawn(waiter);
      std::optional<vorl::thread::JoinHandle<std::size_t>> b;
      if (row.waiters == 2) b.emplace(vorl::thread::spawn(waiter));
      x.store(1, relaxed);
      if (row.notify == Notify::One) x.notify_one();
      if (row.notify == Notify::All) x.notify_all();
      seen.insert(std::move(a).join());
      if (b) seen.insert(std::move(*b).join());
    });
    if (row.deadlock) {
      EXPECT_EQ(failure.rfind("deadlock; threads = [", 0), 0u) << failure;
    } else {
      EXPECT_EQ(failure, "<no panic>");
      EXPECT_EQ(seen, (std::set<std::size_t>{1}));
    }
  }
  // A value that already differs returns at once, after one load.
  EXPECT_EQ(executions([] {
              AtomicUsize x(3);
              x.wait(0);
            }),
            1u);
}

// The failure trace of a lost wake-up: both waiters block, notify_one wakes
// one of them, the other waits for ever.
TEST_F(AtomicTest, WaitAndNotifyInTheFailureTrace) {
  auto buffer = std::make_shared<capture::Buffer>();
  std::string failure;
  {
    capture::Scope scope(buffer);
    failure = test::model_failure([] {
      AtomicUsize x(0);
      auto a = vorl::thread::spawn([&x] { x.wait(0); });
      auto b = vorl::thread::spawn([&x] { x.wait(0); });
      x.store(1, relaxed);
      x.notify_one();
      std::move(a).join();
      std::move(b).join();
    });
  }
  EXPECT_EQ(failure.rfind("deadlock; threads = [", 0), 0u) << failure;
  const std::string& err = buffer->data;
  const auto has = [&err](const std::string& pattern) { return std::regex_search(err, std::regex(pattern)); };
  const std::string atomic = R"(Atomic created at [^ ]+: )";
  EXPECT_TRUE(has(R"(#1  )" + atomic + R"(wait\(0, SeqCst\) -> 0, blocks \(read store 1 of )")) << err;
  EXPECT_TRUE(has(R"(#2  )" + atomic + R"(wait\(0, SeqCst\) -> 0, blocks \(read store 1 of )")) << err;
  EXPECT_TRUE(has(R"(#0  )" + atomic + R"(notify_one\(\) -> woke thread [12] )")) << err;
  EXPECT_TRUE(has(R"(#[12]  )" + atomic + R"(wait\(0, SeqCst\) -> 1, returns \(read store 2 of 2\))")) << err;
}

}  // namespace
}  // namespace vorl::rt::atomic
