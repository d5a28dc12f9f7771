// Tests of the standard-shaped atomics: message passing under each ordering,
// compare-exchange over enumerations, floating point and structs narrower
// and wider than 64 bits, floating-point arithmetic, an atomic_flag spin lock
// that waits, atomic_ref over a plain object shared by threads, the free
// functions, and that the wrappers explore exactly what the model atomics
// they wrap explore.
#include "vorl/std/atomic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/thread.hpp"

namespace std_atomic_test {
namespace {

namespace sync = vorl::std_;

using vorl::test::executions;
using vorl::test::model_failure;
using StdAtomicTest = vorl::test::EnvTest;
using Outcome = std::vector<std::uint64_t>;
using Outcomes = std::set<Outcome>;

Outcomes outcomes_of(const std::function<Outcome()>& body) {
  Outcomes seen;
  vorl::model([&seen, &body] { seen.insert(body()); });
  return seen;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Message passing: the writer stores the data (relaxed), then the flag; a
// reader that sees the flag must see the data only when the flag's store
// releases and its load acquires.
TEST_F(StdAtomicTest, MessagePassingNeedsReleaseAndAcquire) {
  struct Row {
    sync::memory_order store, load;
    bool fails;
  };
  const Row rows[] = {
      {sync::memory_order_relaxed, sync::memory_order_relaxed, true},
      {sync::memory_order_release, sync::memory_order_relaxed, true},
      {sync::memory_order_relaxed, sync::memory_order_acquire, true},
      {sync::memory_order_release, sync::memory_order_acquire, false},
      {sync::memory_order_seq_cst, sync::memory_order_seq_cst, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("store " + std::to_string(static_cast<int>(row.store)) + ", load " +
                 std::to_string(static_cast<int>(row.load)));
    const std::string failure = model_failure([row] {
      auto data = std::make_shared<sync::atomic<int>>(0);
      auto flag = std::make_shared<sync::atomic_bool>();
      auto writer = vorl::thread::spawn([=] {
        data->store(42, sync::memory_order_relaxed);
        flag->store(true, row.store);
      });
      if (flag->load(row.load)) VORL_ASSERT_EQ(data->load(sync::memory_order_relaxed), 42);
      std::move(writer).join();
    });
    if (row.fails) {
      EXPECT_TRUE(contains(failure, "assertion `left == right` failed\n  left: 0\n right: 42")) << failure;
    } else {
      EXPECT_EQ(failure, "<no panic>");
    }
  }
}

enum class Phase : std::uint8_t { Idle, Busy, Done };
struct Wide {
  std::uint64_t lo, hi;
  bool operator==(const Wide&) const = default;
};
struct Wider {
  std::uint32_t a[6];
  bool operator==(const Wider&) const = default;
};
struct Narrow {
  std::uint16_t a, b, c;
  bool operator==(const Narrow&) const = default;
};

// Two threads race to replace `init` by `x` and by `y` with a strong
// compare-exchange; then a compare-exchange expecting `init` again fails.
// Encodes: each thread's success, what the loser read, the final value.
template <class T>
Outcomes cas_race(T init, T x, T y) {
  const auto code = [=](const T& v) -> std::uint64_t { return v == init ? 0 : v == x ? 1 : v == y ? 2 : 9; };
  return outcomes_of([=] {
    auto a = std::make_shared<sync::atomic<T>>(init);
    auto race = [a, init](T desired) {
      T expected = init;
      const bool ok = a->compare_exchange_strong(expected, desired);
      return std::pair<bool, T>(ok, expected);
    };
    auto tx = vorl::thread::spawn([=] { return race(x); });
    const auto [ok_y, read_y] = race(y);
    const auto [ok_x, read_x] = std::move(tx).join();
    T again = init;
    VORL_ASSERT_EQ(a->compare_exchange_weak(again, init), false);
    VORL_ASSERT_EQ(code(again), code(a->load()));
    return Outcome{ok_x, ok_y, code(ok_x ? read_y : read_x), code(a->load())};
  });
}

TEST_F(StdAtomicTest, CompareExchangeOverEveryKindOfValue) {
  // x wins and y reads x, or y wins and x reads y.
  const Outcomes expected{{1, 0, 1, 1}, {0, 1, 2, 2}};
  EXPECT_EQ(cas_race(Phase::Idle, Phase::Busy, Phase::Done), expected);
  EXPECT_EQ(cas_race(0.0, 0.5, -0.5), expected);
  EXPECT_EQ(cas_race(Narrow{0, 0, 0}, Narrow{1, 2, 3}, Narrow{1, 2, 4}), expected);
  // The wide ones differ only past their first 8 bytes.
  EXPECT_EQ(cas_race(Wide{0, 0}, Wide{7, 1}, Wide{7, 2}), expected);
  EXPECT_EQ(cas_race(Wider{}, Wider{{1, 1, 1, 1, 1, 1}}, Wider{{1, 1, 1, 1, 1, 2}}), expected);
}

// A wide value a load may read is any of the stores it could read, by its
// representation: a relaxed reader sees the initial one or either store.
TEST_F(StdAtomicTest, WideValuesReadAsAnyVisibleStore) {
  const Outcomes seen = outcomes_of([] {
    auto a = std::make_shared<sync::atomic<Wide>>();
    auto writer = vorl::thread::spawn([a] {
      a->store(Wide{1, 10}, sync::memory_order_relaxed);
      a->store(Wide{2, 20}, sync::memory_order_relaxed);
    });
    const Wide first = a->load(sync::memory_order_relaxed);
    const Wide second = a->load(sync::memory_order_relaxed);
    std::move(writer).join();
    VORL_ASSERT_EQ(first.hi, first.lo * 10);
    VORL_ASSERT_EQ(a->exchange(Wide{3, 30}).lo, std::uint64_t{2});
    return Outcome{first.lo, second.lo};
  });
  EXPECT_EQ(seen, (Outcomes{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}}));
}

TEST_F(StdAtomicTest, FloatingPointAddsAndSubtracts) {
  const Outcomes seen = outcomes_of([] {
    auto a = std::make_shared<sync::atomic<double>>(1.0);
    auto t = vorl::thread::spawn([a] { return a->fetch_add(0.5); });
    const double mine = a->fetch_sub(0.25, sync::memory_order_relaxed);
    const double theirs = std::move(t).join();
    VORL_ASSERT_EQ(a->load() == 1.25, true);
    sync::atomic<float> f;
    VORL_ASSERT_EQ((f += 2.5f) == 2.5f && (f -= 1.0f) == 1.5f && f.load() == 1.5f, true);
    return Outcome{static_cast<std::uint64_t>(mine * 100), static_cast<std::uint64_t>(theirs * 100)};
  });
  EXPECT_EQ(seen, (Outcomes{{100, 75}, {150, 100}}));
}

// A spin lock on an atomic_flag that sleeps in wait() while the flag is set.
struct SpinLock {
  sync::atomic_flag flag = ATOMIC_FLAG_INIT;
  void lock() {
    while (flag.test_and_set(sync::memory_order_acquire)) flag.wait(true, sync::memory_order_relaxed);
  }
  void unlock(bool notify) {
    flag.clear(sync::memory_order_release);
    if (notify) flag.notify_one();
  }
};

TEST_F(StdAtomicTest, AtomicFlagSpinLockWaitsAndIsWoken) {
  const auto body = [](bool notify) {
    return [notify] {
      auto lock = std::make_shared<SpinLock>();
      auto count = std::make_shared<sync::atomic<int>>(0);
      const auto increment = [=] {
        lock->lock();
        VORL_ASSERT_EQ(lock->flag.test(sync::memory_order_relaxed), true);
        // Not indivisible: only the lock keeps increments apart.
        count->store(count->load(sync::memory_order_relaxed) + 1, sync::memory_order_relaxed);
        lock->unlock(notify);
      };
      auto t = vorl::thread::spawn(increment);
      increment();
      std::move(t).join();
      VORL_ASSERT_EQ(count->load(sync::memory_order_relaxed), 2);
      VORL_ASSERT_EQ(lock->flag.test(), false);
    };
  };
  EXPECT_EQ(model_failure(body(true)), "<no panic>");
  // Without the notify a waiter sleeps for ever.
  EXPECT_TRUE(contains(model_failure(body(false)), "deadlock")) << model_failure(body(false));
}

// Threads making their own atomic_ref on one plain int share one model
// atomic: increments never collide, a relaxed message through refs can be
// missed, and stores land in the int. Under the default exploration and
// under the one that tries every interleaving alike.
TEST_F(StdAtomicTest, AtomicRefSharesOnePlainObject) {
  const auto body = [] {
    auto x = std::make_shared<int>(5);
    auto flag = std::make_shared<int>(0);
    auto t = vorl::thread::spawn([x, flag] {
      const int before = sync::atomic_ref<int>(*x).fetch_add(1, sync::memory_order_relaxed);
      sync::atomic_ref<int>(*flag).store(1, sync::memory_order_relaxed);
      return before;
    });
    const int seen_flag = sync::atomic_ref<int>(*flag).load(sync::memory_order_relaxed);
    const sync::atomic_ref<int> rx(*x);
    const int seen_x = rx.load(sync::memory_order_relaxed);
    const int mine = rx.fetch_add(10);
    const int theirs = std::move(t).join();
    VORL_ASSERT_EQ(*x, 16);
    VORL_ASSERT_EQ((mine == 5 && theirs == 15) || (mine == 6 && theirs == 5), true);
    // Written past the refs: the next ref starts from the new value.
    *x = 100;
    VORL_ASSERT_EQ(sync::atomic_ref<int>(*x).load(), 100);
    return Outcome{static_cast<std::uint64_t>(seen_flag), static_cast<std::uint64_t>(seen_x)};
  };
  for (const char* reduction : {"", "every"}) {
    SCOPED_TRACE(std::string("VORL_REDUCTION=") + reduction);
    env.set("VORL_REDUCTION", reduction);
    // Seeing the flag does not imply seeing the increment (all relaxed).
    EXPECT_EQ(outcomes_of(body), (Outcomes{{0, 5}, {0, 6}, {1, 5}, {1, 6}}));
  }
}

TEST_F(StdAtomicTest, AtomicRefCopiesAndOperatorsActOnTheObject) {
  executions([] {
    std::uint16_t v = 7;
    const sync::atomic_ref<std::uint16_t> r(v);
    const sync::atomic_ref<std::uint16_t> copy(r);
    VORL_ASSERT_EQ(++copy, 8);
    VORL_ASSERT_EQ(r |= 0x100, 0x108);
    VORL_ASSERT_EQ(r = 3, 3);
    VORL_ASSERT_EQ(v, 3);
    std::uint16_t expected = 3;
    VORL_ASSERT_EQ(copy.compare_exchange_strong(expected, 9), true);
    VORL_ASSERT_EQ(v, 9);
  });
  static_assert(sync::atomic_ref<std::uint32_t>::required_alignment == 4);
  static_assert(std::is_same_v<sync::atomic_ref<int*>::difference_type, std::ptrdiff_t>);
}

// Every free function against the member it stands for, on one atomic.
TEST_F(StdAtomicTest, FreeFunctionsActLikeTheMembers) {
  struct Row {
    const char* name;
    std::function<long(sync::atomic<long>*)> call;
    long returns, after;
  };
  constexpr auto rlx = sync::memory_order_relaxed;
  const std::vector<Row> rows = {
      {"load", [](auto* a) { return sync::atomic_load(a); }, 12, 12},
      {"load_explicit", [=](auto* a) { return sync::atomic_load_explicit(a, rlx); }, 12, 12},
      {"store", [](auto* a) { return sync::atomic_store(a, 3), 0L; }, 0, 3},
      {"store_explicit", [=](auto* a) { return sync::atomic_store_explicit(a, 3, rlx), 0L; }, 0, 3},
      {"init", [](auto* a) { return sync::atomic_init(a, 4), 0L; }, 0, 4},
      {"exchange", [](auto* a) { return sync::atomic_exchange(a, 5); }, 12, 5},
      {"exchange_explicit", [=](auto* a) { return sync::atomic_exchange_explicit(a, 5, rlx); }, 12, 5},
      {"fetch_add", [](auto* a) { return sync::atomic_fetch_add(a, 2); }, 12, 14},
      {"fetch_add_explicit", [=](auto* a) { return sync::atomic_fetch_add_explicit(a, 2, rlx); }, 12, 14},
      {"fetch_sub", [](auto* a) { return sync::atomic_fetch_sub(a, 2); }, 12, 10},
      {"fetch_sub_explicit", [=](auto* a) { return sync::atomic_fetch_sub_explicit(a, 2, rlx); }, 12, 10},
      {"fetch_and", [](auto* a) { return sync::atomic_fetch_and(a, 6); }, 12, 4},
      {"fetch_and_explicit", [=](auto* a) { return sync::atomic_fetch_and_explicit(a, 6, rlx); }, 12, 4},
      {"fetch_or", [](auto* a) { return sync::atomic_fetch_or(a, 3); }, 12, 15},
      {"fetch_or_explicit", [=](auto* a) { return sync::atomic_fetch_or_explicit(a, 3, rlx); }, 12, 15},
      {"fetch_xor", [](auto* a) { return sync::atomic_fetch_xor(a, 6); }, 12, 10},
      {"fetch_xor_explicit", [=](auto* a) { return sync::atomic_fetch_xor_explicit(a, 6, rlx); }, 12, 10},
      {"compare_exchange_strong hit",
       [](auto* a) {
         long e = 12;
         return sync::atomic_compare_exchange_strong(a, &e, 20) ? e : -1;
       },
       12, 20},
      {"compare_exchange_strong miss",
       [](auto* a) {
         long e = 11;
         return sync::atomic_compare_exchange_strong(a, &e, 20) ? -1 : e;
       },
       12, 12},
      {"compare_exchange_weak_explicit hit",
       [=](auto* a) {
         long e = 12;
         return sync::atomic_compare_exchange_weak_explicit(a, &e, 20, sync::memory_order_acq_rel, rlx) ? e : -1;
       },
       12, 20},
      {"compare_exchange_strong_explicit miss",
       [=](auto* a) {
         long e = 0;
         return sync::atomic_compare_exchange_strong_explicit(a, &e, 20, rlx, rlx) ? -1 : e;
       },
       12, 12},
      {"compare_exchange_weak miss",
       [](auto* a) {
         long e = 0;
         return sync::atomic_compare_exchange_weak(a, &e, 20) ? -1 : e;
       },
       12, 12},
      // The value differs from `old`: returns at once. No waiter: wakes nobody.
      {"wait", [](auto* a) { return sync::atomic_wait(a, 0), 0L; }, 0, 12},
      {"wait_explicit", [=](auto* a) { return sync::atomic_wait_explicit(a, 0, rlx), 0L; }, 0, 12},
      {"notify_one", [](auto* a) { return sync::atomic_notify_one(a), 0L; }, 0, 12},
      {"notify_all", [](auto* a) { return sync::atomic_notify_all(a), 0L; }, 0, 12},
      {"is_lock_free", [](auto* a) { return static_cast<long>(sync::atomic_is_lock_free(a)); }, 1, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    long returned = -2, after = -2;
    EXPECT_EQ(executions([&] {
                sync::atomic_long a(12);
                returned = row.call(&a);
                after = a.load();
              }),
              1u);
    EXPECT_EQ(returned, row.returns);
    EXPECT_EQ(after, row.after);
  }

  std::vector<bool> flags;
  executions([&flags] {
    sync::atomic_flag f;
    flags.push_back(sync::atomic_flag_test(&f));
    flags.push_back(sync::atomic_flag_test_and_set(&f));
    flags.push_back(sync::atomic_flag_test_and_set_explicit(&f, sync::memory_order_acquire));
    flags.push_back(sync::atomic_flag_test_explicit(&f, sync::memory_order_acquire));
    sync::atomic_flag_wait(&f, false);
    sync::atomic_flag_notify_one(&f);
    sync::atomic_flag_clear(&f);
    flags.push_back(sync::atomic_flag_test(&f));
    sync::atomic_flag_wait_explicit(&f, true, sync::memory_order_relaxed);
    sync::atomic_flag_notify_all(&f);
    f.test_and_set();
    sync::atomic_flag_clear_explicit(&f, sync::memory_order_release);
    flags.push_back(f.test());
    sync::atomic_thread_fence(sync::memory_order_seq_cst);
    sync::atomic_signal_fence(sync::memory_order_seq_cst);
  });
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, true, false, false}));
  EXPECT_EQ(sync::kill_dependency(7), 7);
}

// The wrapper adds no branch point: one body through the model atomics and
// through the standard shapes explores the same number of executions.
template <class Counter, class Flag>
void mixed_body() {
  auto c = std::make_shared<Counter>(0);
  auto f = std::make_shared<Flag>(false);
  auto t = vorl::thread::spawn([c, f] {
    c->fetch_add(1, std::memory_order_relaxed);
    std::uint64_t e = 1;
    c->compare_exchange_weak(e, 5, std::memory_order_acq_rel, std::memory_order_relaxed);
    f->store(true, std::memory_order_release);
    f->notify_one();
  });
  c->exchange(3, std::memory_order_acq_rel);
  f->wait(false, std::memory_order_acquire);
  (void)c->load(std::memory_order_relaxed);
  std::move(t).join();
}

TEST_F(StdAtomicTest, WrappersExploreWhatTheModelAtomicsExplore) {
  using vorl::sync::atomic::Atomic;
  const std::size_t native = executions(mixed_body<Atomic<std::uint64_t>, Atomic<bool>>);
  EXPECT_GT(native, 1u);
  EXPECT_EQ(executions(mixed_body<sync::atomic<std::uint64_t>, sync::atomic<bool>>), native);
  EXPECT_EQ(executions(mixed_body<sync::atomic_uint64_t, sync::atomic_bool>), native);
}

TEST_F(StdAtomicTest, OutsideAModelTheUseIsNamed) {
  const std::string message = vorl::test::panic_message([] { sync::atomic<int> a; });
  EXPECT_TRUE(contains(message, "from outside a Vorl model")) << message;
  EXPECT_EQ(vorl::test::panic_message([] { sync::atomic_flag f; }), message);
}

}  // namespace
}  // namespace std_atomic_test
