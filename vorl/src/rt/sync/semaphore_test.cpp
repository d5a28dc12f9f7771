// Tests of the model semaphore: how many acquirers pass on a number of
// permits, a bounded buffer on two semaphores and the faults that break it,
// both outcomes of a try, the timed try's timeout, mutual exclusion with one
// permit, the checks of the count, and the same outcomes under every
// exploration mode.
#include "rt/sync/semaphore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/semaphore.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::semaphore {
namespace {

using sync::Semaphore;
using sync::atomic::AtomicBool;
using sync::atomic::AtomicUsize;
using test::model_failure;
using test::is_failure_at;
using SemaphoreTest = test::EnvTest;

// The outcomes `body` returns over the check, with VORL_REDUCTION at `mode`.
std::set<std::string> outcomes(test::Env& env, const char* mode, const std::function<std::string()>& body) {
  env.set("VORL_REDUCTION", mode);
  std::set<std::string> seen;
  vorl::model([&seen, &body] { seen.insert(body()); });
  return seen;
}

// N permits, N + 1 acquirers: at most N pass before the release, every
// number from 0 to N does in some schedule, and all pass after it.
TEST_F(SemaphoreTest, PermitsBoundHowManyPassBeforeARelease) {
  for (const std::size_t permits : {1u, 2u}) {
    std::set<std::size_t> early_counts;
    vorl::model([permits, &early_counts] {
      struct Shared {
        explicit Shared(std::size_t n) : sem(static_cast<std::ptrdiff_t>(n)) {}
        Semaphore sem;
        AtomicBool released{false};
        std::size_t early = 0;  // plain: counted, not checked, by the model
      };
      auto s = std::make_shared<Shared>(permits);
      std::vector<vorl::thread::JoinHandle<std::monostate>> hs;
      for (std::size_t i = 0; i <= permits; ++i) {
        hs.push_back(vorl::thread::spawn([s] {
          s->sem.acquire();
          if (!s->released.load(std::memory_order_relaxed)) ++s->early;
        }));
      }
      s->released.store(true, std::memory_order_relaxed);
      s->sem.release();
      // Every acquirer passes once the release is made.
      for (auto& h : hs) std::move(h).join();
      VORL_ASSERT_EQ(s->early <= permits, true);
      early_counts.insert(s->early);
    });
    std::set<std::size_t> expected;
    for (std::size_t k = 0; k <= permits; ++k) expected.insert(k);
    EXPECT_EQ(early_counts, expected) << permits << " permits";
  }
}

// A ring of two slots between a producer and a consumer: `slots` counts the
// free slots, `items` the full ones. Each fault leaves out or moves one
// release.
enum class Fault { None, NoSlotRelease, NoItemRelease, ItemReleasedBeforeWrite };

void bounded_buffer(Fault fault) {
  struct Shared {
    Semaphore slots{2};
    Semaphore items{0};
    vorl::cell::Cell<std::size_t> ring[2] = {vorl::cell::Cell<std::size_t>(0), vorl::cell::Cell<std::size_t>(0)};
  };
  constexpr std::size_t N = 3;
  auto s = std::make_shared<Shared>();
  auto producer = vorl::thread::spawn([s, fault] {
    for (std::size_t i = 0; i < N; ++i) {
      s->slots.acquire();
      if (fault == Fault::ItemReleasedBeforeWrite) s->items.release();
      s->ring[i % 2].with_mut([i](std::size_t& v) { v = i + 1; });
      if (fault == Fault::None || fault == Fault::NoSlotRelease) s->items.release();
      if (fault == Fault::NoItemRelease && i == 0) s->items.release();
    }
  });
  for (std::size_t i = 0; i < N; ++i) {
    s->items.acquire();
    const std::size_t v = s->ring[i % 2].with([](const std::size_t& x) { return x; });
    VORL_ASSERT_EQ(v, i + 1);
    if (fault != Fault::NoSlotRelease) s->slots.release();
  }
  std::move(producer).join();
}

TEST_F(SemaphoreTest, BoundedBufferPassesAndEachMissingReleaseFails) {
  EXPECT_EQ(model_failure([] { bounded_buffer(Fault::None); }), "<no panic>");
  struct Row {
    Fault fault;
    const char* failure;  // the start of the report
  };
  const Row rows[] = {
      {Fault::NoSlotRelease, "deadlock; threads = ["},
      {Fault::NoItemRelease, "deadlock; threads = ["},
      {Fault::ItemReleasedBeforeWrite, "Causality violation: Concurrent "},
  };
  for (const Row& row : rows) {
    const std::string failure = model_failure([&row] { bounded_buffer(row.fault); });
    EXPECT_NE(failure.find(row.failure), std::string::npos) << static_cast<int>(row.fault) << ": " << failure;
  }
}

// A try sees both outcomes where a release can come first, and of two tries
// on one permit exactly one succeeds.
TEST_F(SemaphoreTest, TryAcquireSeesBothOutcomes) {
  std::set<bool> raced;
  vorl::model([&raced] {
    auto s = std::make_shared<Semaphore>(0);
    auto h = vorl::thread::spawn([s] { s->release(); });
    raced.insert(s->try_acquire());
    std::move(h).join();
  });
  EXPECT_EQ(raced, (std::set<bool>{false, true}));

  std::set<std::string> pairs;
  vorl::model([&pairs] {
    auto s = std::make_shared<Semaphore>(1);
    auto h = vorl::thread::spawn([s] { return s->try_acquire(); });
    const bool mine = s->try_acquire();
    const bool theirs = std::move(h).join();
    pairs.insert(std::to_string(mine) + std::to_string(theirs));
  });
  EXPECT_EQ(pairs, (std::set<std::string>{"01", "10"}));
}

// The timed try: a free permit is taken; with none, it may time out even
// where a release comes later, and a wait no release can end times out
// rather than deadlocking. The untimed acquisition deadlocks there.
TEST_F(SemaphoreTest, TimedTryExploresTheTimeout) {
  struct Row {
    std::ptrdiff_t permits;
    bool releaser;
    std::set<bool> outcomes;
  };
  const Row rows[] = {
      {1, false, {true}},
      {0, false, {false}},
      {0, true, {false, true}},
  };
  for (const Row& row : rows) {
    std::set<bool> seen;
    vorl::model([&row, &seen] {
      auto s = std::make_shared<Semaphore>(row.permits);
      std::optional<vorl::thread::JoinHandle<std::monostate>> h;
      if (row.releaser) h = vorl::thread::spawn([s] { s->release(); });
      seen.insert(s->try_acquire_timed());
      if (h) std::move(*h).join();
    });
    EXPECT_EQ(seen, row.outcomes) << row.permits << " permits, releaser " << row.releaser;
  }
  EXPECT_EQ(model_failure([] {
              Semaphore s(0);
              s.acquire();
            }),
            "deadlock; threads = [(Id(0), Blocked(Location(None)))]");
}

// A waiter whose wait a release ends takes the permit; one that waits for a
// second release nobody makes times out.
TEST_F(SemaphoreTest, TimedWaitersTakeWhatIsReleasedAndTimeOutOtherwise) {
  std::set<std::string> seen;
  vorl::model([&seen] {
    auto s = std::make_shared<Semaphore>(0);
    auto h = vorl::thread::spawn([s] { return s->try_acquire_timed(); });
    const bool mine = s->try_acquire_timed();
    s->release();
    const bool theirs = std::move(h).join();
    seen.insert(std::to_string(mine) + std::to_string(theirs));
  });
  // The main thread's try comes before its own release: it can only time
  // out; the other thread takes the permit or times out.
  EXPECT_EQ(seen, (std::set<std::string>{"00", "01"}));
}

// One permit as a lock: the sections never overlap; without the
// acquisition in one thread they do.
TEST_F(SemaphoreTest, OnePermitIsALock) {
  for (const bool skip_acquire : {false, true}) {
    const std::string failure = model_failure([skip_acquire] {
      struct Shared {
        Semaphore sem{1, 1};
        vorl::cell::Cell<int> value{0};
      };
      auto s = std::make_shared<Shared>();
      auto h = vorl::thread::spawn([s, skip_acquire] {
        if (!skip_acquire) s->sem.acquire();
        s->value.with_mut([](int& v) { ++v; });
        if (!skip_acquire) s->sem.release();
      });
      s->sem.acquire();
      s->value.with_mut([](int& v) { ++v; });
      s->sem.release();
      std::move(h).join();
      VORL_ASSERT_EQ(s->value.with([](const int& v) { return v; }), 2);
    });
    if (skip_acquire) {
      EXPECT_NE(failure.find("Causality violation: Concurrent "), std::string::npos) << failure;
    } else {
      EXPECT_EQ(failure, "<no panic>");
    }
  }
}

// The count's checks name the caller's line.
TEST_F(SemaphoreTest, CountOutsideItsRangeFailsTheCheck) {
  struct Row {
    std::function<void(int&)> body;
    std::string text;
  };
  const Row rows[] = {
      {[](int& line) {
         Semaphore s(1, 2);
         line = __LINE__ + 1;
         s.release(2);
       },
       "`vorl::sync::Semaphore` released past its maximum: release(2) with 1 of at most 2 permits available"},
      {[](int& line) {
         Semaphore s(0);
         line = __LINE__ + 1;
         s.release(-1);
       },
       "`vorl::sync::Semaphore` released a negative number of permits: release(-1)"},
      {[](int& line) {
         line = __LINE__ + 1;
         Semaphore s(3, 2);
       },
       "`vorl::sync::Semaphore` created with 3 permits, outside 0 to its maximum 2"},
      {[](int& line) {
         line = __LINE__ + 1;
         Semaphore s(-1);
       },
       "`vorl::sync::Semaphore` created with -1 permits, outside 0 to its maximum " +
           std::to_string(Semaphore::MAX)},
  };
  for (const Row& row : rows) {
    int line = 0;
    const std::string failure = model_failure([&] { row.body(line); });
    EXPECT_TRUE(is_failure_at(failure, row.text, __FILE__, line)) << failure;
  }
}

// Sleep and source sets see what every interleaving sees, and a faulty
// body fails under each of them.
TEST_F(SemaphoreTest, ReductionsSeeTheOutcomesOfEveryInterleaving) {
  const auto body = [] {
    struct Shared {
      Semaphore sem{0};
      AtomicUsize x{0};
    };
    auto s = std::make_shared<Shared>();
    auto a = vorl::thread::spawn([s] {
      s->x.store(1, std::memory_order_relaxed);
      s->sem.release();
      s->x.store(2, std::memory_order_relaxed);
    });
    auto b = vorl::thread::spawn([s] {
      const bool got = s->sem.try_acquire_timed();
      return std::to_string(got) + std::to_string(s->x.load(std::memory_order_relaxed));
    });
    const bool mine = s->sem.try_acquire();
    const std::string theirs = std::move(b).join();
    std::move(a).join();
    return std::to_string(mine) + theirs;
  };
  const std::set<std::string> every = outcomes(env, "every", body);
  EXPECT_GE(every.size(), 4u);
  for (const char* mode : {"", "sleep", "source"}) EXPECT_EQ(outcomes(env, mode, body), every) << mode;

  for (const char* mode : {"", "every", "sleep", "source"}) {
    env.set("VORL_REDUCTION", mode);
    // Claims that the other thread's try never finds the permit: false only
    // where the release comes between the main thread's try and its own.
    const std::string failure = model_failure([] {
      auto s = std::make_shared<Semaphore>(0);
      auto h = vorl::thread::spawn([s] { s->release(); });
      auto t = vorl::thread::spawn([s] { return s->try_acquire(); });
      const bool mine = s->try_acquire();
      const bool theirs = std::move(t).join();
      std::move(h).join();
      VORL_ASSERT_EQ(mine || !theirs, true);
    });
    EXPECT_NE(failure, "<no panic>") << mode;
  }
}

}  // namespace
}  // namespace vorl::rt::semaphore
