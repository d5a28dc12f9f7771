// Litmus programs over the std::atomic-shaped model atomics: each row is a
// small program and the exact set of outcomes (the values its loads return)
// over the whole exploration. An outcome missing from the set is one the
// memory model forbids; one present is reachable in some execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::atomic {
namespace {

using sync::atomic::AtomicU64;
using sync::atomic::fence;
using Outcome = std::vector<std::uint64_t>;
using Outcomes = std::set<Outcome>;
using LitmusTest = test::EnvTest;

constexpr auto rlx = std::memory_order_relaxed;
constexpr auto acq = std::memory_order_acquire;
constexpr auto rel = std::memory_order_release;
constexpr auto sc = std::memory_order_seq_cst;

enum class Mode { Default, Strict };

struct Row {
  const char* name;
  int line;
  Mode mode;
  // Runs inside the model; returns the outcome of one execution.
  std::function<Outcome()> body;
  Outcomes expected;
};

Outcomes outcomes_of(const std::function<Outcome()>& body) {
  Outcomes seen;
  vorl::model([&seen, &body] { seen.insert(body()); });
  return seen;
}

// Each row under the default exploration and under the one that tries every
// interleaving (the reference): both must reach exactly the expected set.
void check_rows(test::Env& env, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " (row at line " + std::to_string(row.line) + ")");
    env.set("VORL_SEQ_CST", row.mode == Mode::Strict ? "strict" : "default");
    for (const char* reduction : {"", "every"}) {
      SCOPED_TRACE(std::string("VORL_REDUCTION=") + reduction);
      env.set("VORL_REDUCTION", reduction);
      EXPECT_EQ(outcomes_of(row.body), row.expected);
    }
  }
}

// Message passing: thread 1 writes data, then the flag; thread 0 reads the
// flag, then the data. Outcome {flag, data}. Stale data after the flag is
// {1, 0}; release/acquire, directly or through fences, forbids it.
Outcome message_passing(std::memory_order store, bool release_fence, std::memory_order load, bool acquire_fence) {
  AtomicU64 data(0);
  AtomicU64 flag(0);
  auto h = vorl::thread::spawn([&] {
    data.store(1, rlx);
    if (release_fence) fence(rel);
    flag.store(1, store);
  });
  const std::uint64_t f = flag.load(load);
  if (acquire_fence) fence(acq);
  const std::uint64_t d = data.load(rlx);
  std::move(h).join();
  return {f, d};
}

// Store buffering: each thread stores to its variable, then loads the
// other's, optionally with a fence in between. Outcome {r0, r1}; {0, 0}
// means both loads missed both stores.
Outcome store_buffering(std::memory_order order, bool with_fence) {
  AtomicU64 x(0);
  AtomicU64 y(0);
  auto h = vorl::thread::spawn([&] {
    x.store(1, order);
    if (with_fence) fence(sc);
    return y.load(order);
  });
  y.store(1, order);
  if (with_fence) fence(sc);
  const std::uint64_t r0 = x.load(order);
  return {r0, std::move(h).join()};
}

// Dekker's mutual exclusion entry: each thread raises its flag and enters
// when the other's is down. Outcome: the number of threads that entered.
Outcome dekker(std::memory_order order) {
  AtomicU64 want0(0);
  AtomicU64 want1(0);
  auto h = vorl::thread::spawn([&]() -> std::uint64_t {
    want1.store(1, order);
    return want0.load(order) == 0 ? 1 : 0;
  });
  want0.store(1, order);
  const std::uint64_t entered = want1.load(order) == 0 ? 1 : 0;
  return {entered + std::move(h).join()};
}

// Independent reads of independent writes: two writers, two readers that
// read both variables in opposite orders. Outcome {r1, r2, r3, r4}.
Outcome iriw(std::memory_order store, std::memory_order load) {
  AtomicU64 x(0);
  AtomicU64 y(0);
  auto wx = vorl::thread::spawn([&] { x.store(1, store); });
  auto wy = vorl::thread::spawn([&] { y.store(1, store); });
  auto ra = vorl::thread::spawn([&] {
    const std::uint64_t a = x.load(load);
    return Outcome{a, y.load(load)};
  });
  const std::uint64_t c = y.load(load);
  const std::uint64_t d = x.load(load);
  Outcome out = std::move(ra).join();
  std::move(wx).join();
  std::move(wy).join();
  out.push_back(c);
  out.push_back(d);
  return out;
}

Outcomes all_pairs() { return {{0, 0}, {0, 1}, {1, 0}, {1, 1}}; }
Outcomes all_pairs_but(const Outcome& forbidden) {
  Outcomes s = all_pairs();
  s.erase(forbidden);
  return s;
}

TEST_F(LitmusTest, MessagePassing) {
  const Outcomes stale = all_pairs();
  const Outcomes fresh = all_pairs_but({1, 0});
  check_rows(env, {
      {"relaxed", __LINE__, Mode::Default, [] { return message_passing(rlx, false, rlx, false); }, stale},
      {"release/acquire", __LINE__, Mode::Default, [] { return message_passing(rel, false, acq, false); }, fresh},
      {"seq_cst", __LINE__, Mode::Default, [] { return message_passing(sc, false, sc, false); }, fresh},
      {"release store, relaxed load", __LINE__, Mode::Default, [] { return message_passing(rel, false, rlx, false); },
       stale},
      {"fences on both sides", __LINE__, Mode::Default, [] { return message_passing(rlx, true, rlx, true); }, fresh},
      {"release fence, acquire load", __LINE__, Mode::Default, [] { return message_passing(rlx, true, acq, false); },
       fresh},
      {"release store, acquire fence", __LINE__, Mode::Default,
       [] { return message_passing(rel, false, rlx, true); }, fresh},
      {"release fence only", __LINE__, Mode::Default, [] { return message_passing(rlx, true, rlx, false); }, stale},
      {"acquire fence only", __LINE__, Mode::Default, [] { return message_passing(rlx, false, rlx, true); }, stale},
  });
}

// Both loads reading 0 needs a total order the loads do not respect: allowed
// for relaxed and release/acquire, forbidden for seq_cst in the strict mode.
// The default mode lets a seq_cst load read the initial value after another
// thread's seq_cst store, so there the program fails as it always did.
TEST_F(LitmusTest, StoreBufferingAndDekker) {
  const Outcomes both_zero = all_pairs();
  const Outcomes no_both_zero = all_pairs_but({0, 0});
  check_rows(env, {
      {"relaxed", __LINE__, Mode::Default, [] { return store_buffering(rlx, false); }, both_zero},
      {"relaxed, strict", __LINE__, Mode::Strict, [] { return store_buffering(rlx, false); }, both_zero},
      {"seq_cst", __LINE__, Mode::Default, [] { return store_buffering(sc, false); }, both_zero},
      {"seq_cst, strict", __LINE__, Mode::Strict, [] { return store_buffering(sc, false); }, no_both_zero},
      {"relaxed + seq_cst fences", __LINE__, Mode::Default, [] { return store_buffering(rlx, true); }, both_zero},
      {"relaxed + seq_cst fences, strict", __LINE__, Mode::Strict, [] { return store_buffering(rlx, true); },
       no_both_zero},
      {"dekker seq_cst", __LINE__, Mode::Default, [] { return dekker(sc); }, {{0}, {1}, {2}}},
      {"dekker seq_cst, strict", __LINE__, Mode::Strict, [] { return dekker(sc); }, {{0}, {1}}},
  });
}

// Loads read only stores already made, so the load-buffering outcome {1, 1}
// (each load reading the other thread's later store) is never produced,
// although C++ allows it for relaxed atomics.
TEST_F(LitmusTest, LoadBufferingIsNotReachable) {
  check_rows(env, {
      {"relaxed", __LINE__, Mode::Default,
       [] {
         AtomicU64 x(0);
         AtomicU64 y(0);
         auto h = vorl::thread::spawn([&] {
           const std::uint64_t r = y.load(rlx);
           x.store(1, rlx);
           return r;
         });
         const std::uint64_t r0 = x.load(rlx);
         y.store(1, rlx);
         return Outcome{r0, std::move(h).join()};
       },
       all_pairs_but({1, 1})},
  });
}

// Coherence: the stores of one atomic have one order that every thread's
// reads and writes respect.
TEST_F(LitmusTest, Coherence) {
  check_rows(env, {
      // read-read: two reads of one thread never go back in modification order.
      {"read-read", __LINE__, Mode::Default,
       [] {
         AtomicU64 x(0);
         auto h = vorl::thread::spawn([&] {
           x.store(1, rlx);
           x.store(2, rlx);
         });
         const std::uint64_t a = x.load(rlx);
         const std::uint64_t b = x.load(rlx);
         std::move(h).join();
         return Outcome{a, b};
       },
       {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}}},
      // read-write: a load never reads a store that comes after the same
      // thread's later store. Outcome {read, final value}.
      {"read-write", __LINE__, Mode::Default,
       [] {
         AtomicU64 x(0);
         auto h = vorl::thread::spawn([&] { x.store(2, rlx); });
         const std::uint64_t r = x.load(rlx);
         x.store(1, rlx);
         std::move(h).join();
         return Outcome{r, x.load(rlx)};
       },
       {{0, 1}, {0, 2}, {2, 1}}},
      // write-read: after its own store, a thread reads it or a later one.
      {"write-read", __LINE__, Mode::Default,
       [] {
         AtomicU64 x(0);
         auto h = vorl::thread::spawn([&] { x.store(2, rlx); });
         x.store(1, rlx);
         const std::uint64_t r = x.load(rlx);
         std::move(h).join();
         return Outcome{r};
       },
       {{1}, {2}}},
      // write-write: two stores of one thread stay in program order; an
      // observer that saw the second never sees the first afterwards.
      {"write-write", __LINE__, Mode::Default,
       [] {
         AtomicU64 x(0);
         auto h = vorl::thread::spawn([&] {
           const std::uint64_t a = x.load(rlx);
           return Outcome{a, x.load(rlx)};
         });
         x.store(1, rlx);
         x.store(2, rlx);
         Outcome out = std::move(h).join();
         out.push_back(x.load(rlx));
         return out;
       },
       {{0, 0, 2}, {0, 1, 2}, {0, 2, 2}, {1, 1, 2}, {1, 2, 2}, {2, 2, 2}}},
  });
}

// With acquire loads the two readers may disagree on the order of the two
// independent writes; with seq_cst in the strict mode they may not.
TEST_F(LitmusTest, IndependentReadsOfIndependentWrites) {
  const auto disagree = [](const Outcome& o) { return o == Outcome{1, 0, 1, 0}; };
  for (const Mode mode : {Mode::Default, Mode::Strict}) {
    env.set("VORL_SEQ_CST", mode == Mode::Strict ? "strict" : "default");
    const Outcomes acquire = outcomes_of([] { return iriw(rel, acq); });
    EXPECT_TRUE(std::any_of(acquire.begin(), acquire.end(), disagree));
    EXPECT_EQ(acquire.size(), 16u);
    const Outcomes seq_cst = outcomes_of([] { return iriw(sc, sc); });
    EXPECT_EQ(std::any_of(seq_cst.begin(), seq_cst.end(), disagree), mode == Mode::Default);
    EXPECT_EQ(seq_cst.size(), mode == Mode::Default ? 16u : 15u);
  }
}

// A release store heads a release sequence that another thread's
// read-modify-write continues: an acquire load of the read-modify-write's
// value synchronises with the release store. A plain store by the other
// thread ends the sequence instead. Outcome {value read, data read (9: not
// read), final value}.
Outcome release_sequence(bool continued) {
  AtomicU64 data(0);
  AtomicU64 x(0);
  auto writer = vorl::thread::spawn([&] {
    data.store(1, rlx);
    x.store(1, rel);
  });
  auto other = vorl::thread::spawn([&] {
    if (continued) {
      std::uint64_t one = 1;
      x.compare_exchange_strong(one, 2, rlx);
    } else {
      x.store(2, rlx);
    }
  });
  const std::uint64_t v = x.load(acq);
  const std::uint64_t d = v == 2 ? data.load(rlx) : 9;
  std::move(writer).join();
  std::move(other).join();
  return {v, d, x.load(rlx)};
}

TEST_F(LitmusTest, ReleaseSequence) {
  check_rows(env, {
      {"continued by a read-modify-write", __LINE__, Mode::Default, [] { return release_sequence(true); },
       {{0, 9, 1}, {0, 9, 2}, {1, 9, 1}, {1, 9, 2}, {2, 1, 2}}},
      // {2, 0, 2}: the plain store came after the release store and its
      // reader did not synchronise. ({2, 0, 1}: it came before.)
      {"broken by a plain store", __LINE__, Mode::Default, [] { return release_sequence(false); },
       {{0, 9, 1}, {0, 9, 2}, {1, 9, 1}, {1, 9, 2}, {2, 0, 1}, {2, 0, 2}, {2, 1, 1}, {2, 1, 2}}},
  });
}

// A failed compare_exchange is a load: it may read an older store, as long as
// that store holds another value than expected; only the latest store can
// make it succeed. Outcome {thread 1's store made before, ok, expected after}.
Outcome cas_after_store(std::uint64_t expected) {
  AtomicU64 x(0);
  // Plain memory: the model threads share one OS thread, and nothing
  // switches between a store and the next line or a compare_exchange and
  // the next line.
  bool made = false;
  auto h = vorl::thread::spawn([&] {
    x.store(1, rlx);
    made = true;
  });
  const bool ok = x.compare_exchange_strong(expected, 2, rlx);
  const bool made_before = made;
  std::move(h).join();
  return {made_before ? 1u : 0u, ok ? 1u : 0u, expected};
}

TEST_F(LitmusTest, FailedCompareExchangeReadsStaleValues) {
  check_rows(env, {
      {"expecting the new value", __LINE__, Mode::Default, [] { return cas_after_store(1); },
       {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}}},
      {"expecting the old value", __LINE__, Mode::Default, [] { return cas_after_store(0); },
       {{0, 1, 0}, {1, 0, 1}}},
  });
}

// ---------------------------------------------------------------------------
// Small lock-free programs: the check passes for the correct ones and finds
// the fault of the broken ones.

// Spin-waits give up after this many tries, so that every execution ends.
constexpr int TRIES = 3;

struct Node {
  std::uint64_t id;
  sync::atomic::AtomicPtr<Node> next;
};

// A lock-free stack whose pop has the ABA fault: between reading the head
// and its successor and the compare_exchange, other pops and pushes can put
// the same head back with another successor.
struct TreiberStack {
  sync::atomic::AtomicPtr<Node> head;
  void push(Node* n) {
    Node* h = head.load(rlx);
    do {
      n->next.store(h, rlx);
    } while (!head.compare_exchange_weak(h, n, rel, rlx));
  }
  Node* pop() {
    Node* h = head.load(acq);
    while (h != nullptr && !head.compare_exchange_weak(h, h->next.load(rlx), acq, acq)) {
    }
    return h;
  }
};

// The same stack over a node table, with a tag in the head that every
// successful compare_exchange increases: a head put back is a new value.
struct TaggedStack {
  Node* nodes;
  AtomicU64 head;  // (tag << 8) | (index + 1), 0 in the index byte: empty
  Node* at(std::uint64_t h) const { return (h & 0xff) == 0 ? nullptr : &nodes[(h & 0xff) - 1]; }
  static std::uint64_t next_tag(std::uint64_t h, std::uint64_t index_plus_one) {
    return (((h >> 8) + 1) << 8) | index_plus_one;
  }
  void push(Node* n) {
    std::uint64_t h = head.load(rlx);
    do {
      n->next.store(at(h), rlx);
    } while (!head.compare_exchange_weak(h, next_tag(h, static_cast<std::uint64_t>(n - nodes) + 1), rel, rlx));
  }
  Node* pop() {
    std::uint64_t h = head.load(acq);
    while (at(h) != nullptr) {
      Node* next = at(h)->next.load(rlx);
      const std::uint64_t index_plus_one = next == nullptr ? 0 : static_cast<std::uint64_t>(next - nodes) + 1;
      if (head.compare_exchange_weak(h, next_tag(h, index_plus_one), acq, acq)) break;
    }
    return at(h);
  }
};

// Thread 1 pops once; thread 0 pops twice and pushes its first node back.
// Afterwards every node is held by exactly one thread or on the stack.
template <class Stack>
void pop_pop_push(Stack& stack, Node* nodes) {
  stack.push(&nodes[1]);
  stack.push(&nodes[0]);
  auto h = vorl::thread::spawn([&stack] { return stack.pop(); });
  Node* first = stack.pop();
  Node* second = stack.pop();
  stack.push(first);
  Node* theirs = std::move(h).join();
  std::uint64_t count[2] = {0, 0};
  for (Node* n = stack.pop(); n != nullptr; n = stack.pop()) ++count[n->id];
  for (Node* n : {second, theirs})
    if (n != nullptr) ++count[n->id];
  VORL_ASSERT_EQ_MSG(count[0], 1u, "node 0 is held twice");
  VORL_ASSERT_EQ_MSG(count[1], 1u, "node 1 is held twice");
}

TEST_F(LitmusTest, TreiberStackAba) {
  EXPECT_EQ(test::model_failure([] {
              Node nodes[2] = {{0, nullptr}, {1, nullptr}};
              TreiberStack stack;
              pop_pop_push(stack, nodes);
            }).rfind("assertion `left == right` failed: node 1 is held twice", 0),
            0u);
  EXPECT_EQ(test::model_failure([] {
              Node nodes[2] = {{0, nullptr}, {1, nullptr}};
              TaggedStack stack{nodes, AtomicU64(0)};
              pop_pop_push(stack, nodes);
            }),
            "<no panic>");
}

// Two threads each take the lock (or give up after TRIES tries) and
// increment a counter inside it with a separate load and store; the counter
// must equal the number of times the lock was taken.
template <class Lock>
void counted_critical_sections() {
  Lock lock;
  AtomicU64 counter(0);
  auto section = [&lock, &counter]() -> std::uint64_t {
    if (!lock.lock()) return 0;
    counter.store(counter.load(rlx) + 1, rlx);
    lock.unlock();
    return 1;
  };
  auto h = vorl::thread::spawn(section);
  const std::uint64_t entered = section() + std::move(h).join();
  VORL_ASSERT_EQ(counter.load(rlx), entered);
}

template <std::memory_order Acquire, std::memory_order Release>
struct ExchangeLock {
  sync::atomic::AtomicBool locked{false};
  bool lock() {
    for (int i = 0; i < TRIES; ++i)
      if (!locked.exchange(true, Acquire)) return true;
    return false;
  }
  void unlock() { locked.store(false, Release); }
};

struct TicketLock {
  AtomicU64 next{0};
  AtomicU64 serving{0};
  std::uint64_t mine = 0;
  bool lock() {
    const std::uint64_t ticket = next.fetch_add(1, rlx);
    for (int i = 0; i < TRIES; ++i) {
      if (serving.load(acq) == ticket) {
        mine = ticket;
        return true;
      }
    }
    return false;
  }
  void unlock() { serving.store(mine + 1, rel); }
};

TEST_F(LitmusTest, Locks) {
  EXPECT_EQ(test::model_failure(counted_critical_sections<ExchangeLock<acq, rel>>), "<no panic>");
  EXPECT_EQ(test::model_failure(counted_critical_sections<ExchangeLock<rlx, rlx>>),
            "assertion `left == right` failed\n  left: 1\n right: 2");
  EXPECT_EQ(test::model_failure(counted_critical_sections<TicketLock>), "<no panic>");
}

}  // namespace
}  // namespace vorl::rt::atomic
