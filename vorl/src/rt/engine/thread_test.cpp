// Tests of model threads: spawn is not a branch point, join returns the value
// and carries the joined thread's writes, unjoined threads still finish, the
// thread limit, current-thread locals, and a failure in one thread ending the
// whole check while another is suspended.
#include "rt/engine/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/hint.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::thread {
namespace {

using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

using test::active_thread;
using test::executions;
using test::model_failure;
using test::path_pos;
using ThreadTest = test::EnvTest;

template <class F>
auto with_execution(F f) {
  return rt::execution([&f](Execution& e) { return f(e); });
}

TEST_F(ThreadTest, SpawnIsNotABranchPoint) {
  std::vector<std::string> values;
  const std::size_t n = executions([&values] {
    auto ran = std::make_shared<bool>(false);
    const std::size_t before = path_pos();
    auto h = vorl::thread::spawn([ran] {
      *ran = true;
      return std::string("result");
    });
    auto v = vorl::thread::spawn([] {});
    VORL_ASSERT_EQ(path_pos(), before);
    VORL_ASSERT_EQ(*ran, false);
    VORL_ASSERT_EQ(with_execution([](Execution& e) {
                     return e.threads.threads.size() == 3 && e.threads.threads[1].is_runnable() &&
                            e.threads.threads[2].is_runnable() && *e.threads.active == 0;
                   }),
                   true);
    values.push_back(std::move(h).join());
    [[maybe_unused]] const std::monostate nothing = std::move(v).join();
    VORL_ASSERT_EQ(*ran, true);
  });
  EXPECT_EQ(values, std::vector<std::string>(n, "result"));
}

// Everything the joined thread did happens before the joiner's continuation.
TEST_F(ThreadTest, JoinCarriesTheJoinedThreadsWrites) {
  std::multiset<std::size_t> read;
  const std::size_t n = executions([&read] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
    std::move(h).join();
    read.insert(x->load(relaxed));
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(read, std::multiset<std::size_t>{1});
}

TEST_F(ThreadTest, JoinOfAFinishedThreadPassesOneBranchPoint) {
  std::set<std::size_t> finished_first;
  executions([&finished_first] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
    x->load(relaxed);  // thread 1 may run to its end here
    const bool done = with_execution([](Execution& e) { return e.threads.threads[1].is_terminated(); });
    const std::size_t before = path_pos();
    std::move(h).join();
    if (done) finished_first.insert(path_pos() - before);
  });
  EXPECT_EQ(finished_first, std::set<std::size_t>{1});
}

TEST_F(ThreadTest, UnjoinedThreadStillRunsToItsEnd) {
  std::size_t ran = 0;
  const std::size_t n = executions([&ran] {
    auto x = std::make_shared<AtomicUsize>(0);
    vorl::thread::spawn([x, &ran] {
      x->fetch_add(1, relaxed);
      ++ran;
    });
    x->load(relaxed);
  });
  EXPECT_EQ(ran, n);
  EXPECT_EQ(n, 4u);
}

// Five by default; the build's VORL_MAX_THREADS otherwise, whose message
// names the option.
TEST_F(ThreadTest, FiveThreadsAtMost) {
  const auto spawn_n = [](std::size_t count) {
    return [count] {
      std::vector<vorl::thread::JoinHandle<std::monostate>> handles;
      for (std::size_t i = 0; i < count; ++i) handles.push_back(vorl::thread::spawn([] {}));
      for (auto& h : handles) std::move(h).join();
    };
  };
  if constexpr (THREAD_CAPACITY == 5) {
    EXPECT_EQ(model_failure(spawn_n(4)), "<no panic>");
    EXPECT_EQ(model_failure(spawn_n(5)), "too many threads: an execution may have at most 5 threads, the body's own included and ended threads counted; this spawn would make 6");
  } else {
    // Every order of the joins of more threads is too many executions:
    // source sets leave a few.
    env.set("VORL_REDUCTION", "source");
    EXPECT_EQ(model_failure(spawn_n(THREAD_CAPACITY - 1)), "<no panic>");
    const std::string cap = std::to_string(THREAD_CAPACITY);
    EXPECT_EQ(model_failure(spawn_n(THREAD_CAPACITY)),
              "too many threads: an execution may have at most " + cap +
                  " threads, the body's own included and ended threads counted; this spawn would make " +
                  std::to_string(THREAD_CAPACITY + 1) +
                  (THREAD_CAPACITY == 64 ? "" : " (configure with -DVORL_MAX_THREADS=N for more)"));
  }
}

// A build with a larger thread limit (VORL_MAX_THREADS) runs a body of 7 or
// 15 spawned threads and finds a bug that needs the last-spawned one to run
// before thread 0 reads: the trace names that thread, and the failure's
// replay token runs the failing execution again.
TEST_F(ThreadTest, ManySpawnedThreadsFindAPlantedBug) {
  if constexpr (THREAD_CAPACITY < 8) {
    GTEST_SKIP() << "needs a build of VORL_MAX_THREADS=8 or more";
  }
  // Every order of the independent threads is too many executions: source
  // sets leave the orders of the racing store and load, and the sampling
  // searches run a few.
  const std::pair<const char*, const char*> modes[] = {
      {"VORL_REDUCTION", "source"}, {"VORL_STRATEGY", "random"}, {"VORL_STRATEGY", "pct"}};
  for (const auto& [setting, mode] : modes)
  for (const std::size_t spawned : {std::size_t{7}, std::size_t{15}}) {
    if (spawned >= THREAD_CAPACITY) continue;
    SCOPED_TRACE(std::string(mode) + ", " + std::to_string(spawned) + " spawned");
    env.unset("VORL_REDUCTION");
    env.unset("VORL_STRATEGY");
    env.set(setting, mode);
    const auto body = [spawned] {
      // Each thread writes its own atomic, the last-spawned one the atomic
      // thread 0 reads before it joins.
      std::vector<std::shared_ptr<AtomicUsize>> own;
      for (std::size_t i = 0; i <= spawned; ++i) own.push_back(std::make_shared<AtomicUsize>(0));
      std::vector<vorl::thread::JoinHandle<std::monostate>> handles;
      for (std::size_t i = 1; i <= spawned; ++i)
        handles.push_back(vorl::thread::spawn([mine = own[i], i] { mine->store(i, relaxed); }));
      VORL_ASSERT_EQ(own[spawned]->load(relaxed), 0u);
      for (auto& h : handles) std::move(h).join();
      for (std::size_t i = 1; i <= spawned; ++i) VORL_ASSERT_EQ(own[i]->load(relaxed), i);
    };
    const std::string failed = "assertion `left == right` failed\n  left: " + std::to_string(spawned) + "\n right: 0";
    std::string failure;
    const std::string report = test::process_stderr([&] { failure = model_failure(body); });
    EXPECT_EQ(failure, failed) << spawned;
    const std::string own = "#" + std::to_string(spawned) + "  ";
    EXPECT_NE(report.find(own), std::string::npos) << report;
    EXPECT_NE(report.find("#" + std::to_string(spawned) + " spawned at"), std::string::npos) << report;
    const std::size_t token_at = report.find("VORL_REPLAY=");
    ASSERT_NE(token_at, std::string::npos) << report;
    const std::size_t from = token_at + std::string("VORL_REPLAY=").size();
    env.set("VORL_REPLAY", report.substr(from, report.find('\n', from) - from));
    env.unset("VORL_STRATEGY");
    std::string again;
    test::process_stderr([&] { again = model_failure(body); });
    EXPECT_EQ(again, failed) << spawned;
    env.unset("VORL_REPLAY");
  }
}

// Thread 0 is suspended in its join when thread 1 fails: the failure ends the
// check and thread 0 never continues.
TEST_F(ThreadTest, FailureInAnotherThreadEndsTheCheck) {
  bool continued = false;
  EXPECT_EQ(model_failure([&continued] {
              auto h = vorl::thread::spawn([] { VORL_ASSERT_EQ_MSG(1, 2, "in thread 1"); });
              std::move(h).join();
              continued = true;
            }),
            "assertion `left == right` failed: in thread 1\n  left: 1\n right: 2");
  EXPECT_FALSE(continued);
}

// Spawned threads keep their own handle as a thread-local value; the body's
// thread has none. The key outlives the value at the thread's end.
TEST_F(ThreadTest, CurrentThreadLocal) {
  std::vector<std::string> seen;
  executions([&seen] {
    const auto describe = [](std::size_t index) {
      return with_execution([index](Execution& e) {
        const Thread& t = e.threads.threads.at(index);
        std::string out = std::to_string(t.locals.size());
        for (std::size_t i = 0; i < t.locals.size(); ++i) out += t.locals[i].second.value ? "+" : "-";
        return out;
      });
    };
    auto h = vorl::thread::spawn([describe] {
      const std::size_t me = active_thread();
      const auto* handle = with_execution([me](Execution& e) {
        return e.threads.threads.at(me).locals[0].second.value.template get<vorl::thread::Thread>();
      });
      VORL_ASSERT_EQ(handle->id.id.id, me);
      return describe(me);
    });
    seen.push_back(describe(0));
    seen.push_back(std::move(h).join());
    seen.push_back(describe(1));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1+", "1-"}));
}

// A name given at the spawn reaches the thread's own handle and the join
// handle, in every execution, whether it is absent, short or long.
TEST_F(ThreadTest, SpawnedThreadCarriesItsName) {
  const std::optional<std::string> names[] = {std::nullopt, "worker", std::string(100, 'w')};
  for (const std::optional<std::string>& name : names) {
    SCOPED_TRACE(name ? name->substr(0, 10) : "no name");
    std::vector<std::optional<std::string>> seen;
    executions([&] {
      auto h = vorl::thread::spawn_internal(
          [] {
            const std::size_t me = active_thread();
            return with_execution([me](Execution& e) {
              return e.threads.threads.at(me).locals[0].second.value.template get<vorl::thread::Thread>()->name;
            });
          },
          name, std::nullopt, Location::disabled());
      EXPECT_EQ(h.thread().name, name);
      seen.push_back(std::move(h).join());
    });
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>(seen.size(), name)));
    EXPECT_FALSE(seen.empty());
  }
}

// Counts its live copies; its bytes and its address show whether it was moved
// intact to a properly aligned place. Every model thread of a check runs on
// the test's OS thread.
template <std::size_t Align, std::size_t Size>
struct alignas(Align) Tracked {
  static inline int live = 0;
  std::array<unsigned char, Size> bytes;
  Tracked() {
    bytes.fill(0x5a);
    ++live;
  }
  Tracked(const Tracked& other) : bytes(other.bytes) { ++live; }
  Tracked(Tracked&& other) noexcept : bytes(other.bytes) { ++live; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --live; }
  bool intact() const {
    return reinterpret_cast<std::uintptr_t>(this) % Align == 0 &&
           std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0x5a; });
  }
};

// What a spawned thread's body captures and what it returns are destroyed
// exactly once in every execution: whether the value is joined, left behind
// by a dropped handle or by a copied one, or never made because the check
// failed before the thread ran. Bodies and values larger or more aligned than
// usual arrive intact.
TEST_F(ThreadTest, BodiesAndValuesAreDestroyedExactlyOnce) {
  const auto check = []<class T>(T*) {
    const auto body = [] { return [t = T()] { VORL_ASSERT_EQ(t.intact(), true); return T(); }; };
    struct Case {
      const char* name;
      std::function<void()> run;
      const char* failure;
    };
    const Case cases[] = {
        {"joined",
         [&body] {
           auto h = vorl::thread::spawn(body());
           const T value = std::move(h).join();
           VORL_ASSERT_EQ(value.intact(), true);
         },
         "<no panic>"},
        {"handle dropped", [&body] { vorl::thread::spawn(body()); }, "<no panic>"},
        {"handle copied",
         [&body] {
           auto h = vorl::thread::spawn(body());
           auto copy = h;
           std::move(h).join();
           VORL_ASSERT_EQ(copy.thread().id == h.thread().id, true);
         },
         "<no panic>"},
        {"never ran",
         [&body] {
           vorl::thread::spawn(body());
           VORL_ASSERT_EQ_MSG(1, 2, "before the thread runs");
         },
         "assertion `left == right` failed: before the thread runs\n  left: 1\n right: 2"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(sizeof(T)) + " bytes");
      EXPECT_EQ(model_failure(c.run), c.failure);
      EXPECT_EQ(T::live, 0);
    }
  };
  check(static_cast<Tracked<alignof(int), 4>*>(nullptr));
  check(static_cast<Tracked<64, 4096>*>(nullptr));
}

// A spin-wait on a release/acquire flag finishes within the default branch
// limit when its loop yields; without the hint the spinning thread is
// explored turn after turn until the limit, whose report names the hint.
TEST_F(ThreadTest, SpinWaitOnAFlag) {
  for (const bool hint : {true, false}) {
    SCOPED_TRACE(hint ? "spin_loop" : "no hint");
    const std::string failure = model_failure([hint] {
      vorl::cell::Cell<int> data(0);
      AtomicUsize ready(0);
      auto h = vorl::thread::spawn([&] {
        data.with_mut([](int& v) { v = 42; });
        ready.fetch_add(1, std::memory_order_release);
      });
      while (ready.load(std::memory_order_acquire) == 0)
        if (hint) vorl::hint::spin_loop();
      VORL_ASSERT_EQ(data.with([](const int& v) { return v; }), 42);
      std::move(h).join();
    });
    EXPECT_EQ(failure, hint ? "<no panic>"
                            : "Model exceeded maximum number of branches. This is often caused by an algorithm "
                              "requiring the processor to make progress, e.g. spin locks. Thread #0 made most of "
                              "them without a yield while thread #1 could run: if it waits for another thread in a "
                              "loop, call `vorl::hint::spin_loop()` in every turn of the loop.");
  }
}

// A spin lock built from a compare-and-swap and yield_now keeps two threads'
// plain increments apart in every explored schedule.
TEST_F(ThreadTest, SpinLockIsExplorable) {
  std::set<int> totals;
  const std::size_t n = executions([&totals] {
    sync::atomic::atomic::Atomic<std::size_t> locked(0);
    vorl::cell::Cell<int> counter(0);
    const auto add = [&] {
      while (!locked.try_rmw(std::memory_order_acquire, relaxed, [](std::size_t v) -> std::optional<std::size_t> {
                      if (v != 0) return std::nullopt;
                      return 1;
                    }).ok)
        vorl::thread::yield_now();
      counter.with_mut([](int& v) { ++v; });
      locked.rmw(std::memory_order_release, [](std::size_t) { return std::size_t{0}; });
    };
    auto h = vorl::thread::spawn(add);
    add();
    std::move(h).join();
    totals.insert(counter.with([](const int& v) { return v; }));
  });
  EXPECT_EQ(totals, std::set<int>{2});
  EXPECT_GT(n, 1u);
}

}  // namespace
}  // namespace vorl::rt::thread
