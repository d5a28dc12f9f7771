// Tests of the model shared pointer: the last release synchronises with the
// earlier ones, clones and releases are branch points, adoption requires a
// unique handle, leaks are reported after the execution (with and without the
// allocation's location), and a deadlock while pointers are alive.
#include "rt/sync/arc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::arc {
namespace {

using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

using test::active_thread;
using test::executions;
using test::model_failure;
using test::path_pos;
using ArcTest = test::EnvTest;

// Pointers deliberately never released stay reachable from here (never
// destroyed, so still reachable at exit), so that the leak checker of the
// sanitizer build does not count them.
std::vector<void*>& kept() {
  static auto* k = new std::vector<void*>;
  return *k;
}
template <class T>
void leak(sync::Arc<T> a) {
  kept().push_back(new sync::Arc<T>(std::move(a)));
}

// Records, when the shared value is destroyed, which thread did it and what a
// relaxed load of `x` returns there.
struct Witness {
  using Seen = std::set<std::pair<std::size_t, std::size_t>>;
  Witness(std::shared_ptr<AtomicUsize> x_, std::shared_ptr<Seen> seen_) : x(std::move(x_)), seen(std::move(seen_)) {}
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  ~Witness() noexcept(false) { seen->emplace(active_thread(), x->load(relaxed)); }

  std::shared_ptr<AtomicUsize> x;
  std::shared_ptr<Seen> seen;
};

TEST_F(ArcTest, LastReleaseSeesEverythingBeforeTheOtherReleases) {
  auto seen = std::make_shared<std::set<std::pair<std::size_t, std::size_t>>>();
  const std::size_t n = executions([seen] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto h = [&] {
      sync::Arc<Witness> a(std::in_place, x, seen);
      return vorl::thread::spawn([mine = a.clone(), x] { x->fetch_add(1, relaxed); });
    }();
    std::move(h).join();
  });
  // Either thread may release last; the value is destroyed after thread 1's
  // increment in every schedule.
  EXPECT_EQ(*seen, (std::set<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(n, 4u);
}

TEST_F(ArcTest, EachCloneAndReleaseIsOneBranchPoint) {
  std::vector<std::size_t> branch_points;
  executions([&branch_points] {
    auto a = sync::Arc<int>::new_(1);
    const std::size_t before = path_pos();
    {
      auto b = a.clone();
      const std::size_t cloned = path_pos();
      branch_points.push_back(cloned - before);
    }
    branch_points.push_back(path_pos() - before);
    VORL_ASSERT_EQ(*a, 1);
  });
  EXPECT_EQ(branch_points, (std::vector<std::size_t>{1, 2}));
}

TEST_F(ArcTest, AdoptingASharedHandleAbortsBeforeCreatingAnything) {
  std::vector<std::string> messages;
  std::vector<std::size_t> objects;
  executions([&messages, &objects] {
    const auto count = [] { return rt::execution([](Execution& e) { return e.objects.len(); }); };
    auto handle = std::make_shared<int>(1);
    const std::shared_ptr<int> other = handle;
    const std::size_t before = count();
    try {
      sync::Arc<int>::from_std(std::move(handle));
    } catch (const Panic& p) {
      messages.push_back(p.message);
    }
    objects.push_back(count() - before);
  });
  EXPECT_EQ(messages, std::vector<std::string>{"Arc provided to `from_std` is not unique"});
  EXPECT_EQ(objects, std::vector<std::size_t>{0});
}

// Counts its live copies; the address shows whether it sits where its
// alignment wants it.
struct alignas(64) Aligned {
  static inline int live = 0;
  int value;
  explicit Aligned(int v) : value(v) { ++live; }
  Aligned(const Aligned& other) : value(other.value) { ++live; }
  Aligned& operator=(const Aligned&) = delete;
  ~Aligned() { --live; }
};

// Whose constructor aborts.
struct Refuses {
  explicit Refuses(int) { panic("refused to be built"); }
};

// A value is destroyed once, by the last release, in either form of creation,
// and sits at its own alignment; a constructor that aborts leaves no pointer
// and no model object behind.
TEST_F(ArcTest, ValuesAreBuiltAlignedAndDestroyedOnce) {
  std::vector<int> live_after_release;
  executions([&live_after_release] {
    auto a = sync::Arc<Aligned>::new_(Aligned(1));
    sync::Arc<Aligned> b(std::in_place, 2);
    VORL_ASSERT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % 64 + reinterpret_cast<std::uintptr_t>(b.get()) % 64,
                   0u);
    VORL_ASSERT_EQ(a->value + 10 * b->value, 21);
    auto t = vorl::thread::spawn([c = b.clone()] { VORL_ASSERT_EQ(c->value, 2); });
    b = a.clone();
    std::move(t).join();
    live_after_release.push_back(Aligned::live);
  });
  EXPECT_EQ(live_after_release, std::vector<int>(live_after_release.size(), 1));
  EXPECT_FALSE(live_after_release.empty());
  EXPECT_EQ(Aligned::live, 0);

  std::vector<std::size_t> objects;
  EXPECT_EQ(model_failure([&objects] {
              const std::size_t before = rt::execution([](Execution& e) { return e.objects.len(); });
              try {
                sync::Arc<Refuses> r(std::in_place, 1);
              } catch (const Panic&) {
                objects.push_back(rt::execution([](Execution& e) { return e.objects.len(); }) - before);
                throw;
              }
            }),
            "refused to be built");
  EXPECT_EQ(objects, std::vector<std::size_t>(objects.size(), 0));
  EXPECT_FALSE(objects.empty());
}

TEST_F(ArcTest, LeakReports) {
  int line = 0;
  const auto one_leak = [&line] {
    AtomicUsize first(0);
    line = __LINE__ + 1;
    auto a = sync::Arc<int>::new_(7);
    leak(a.clone());
  };
  EXPECT_EQ(model_failure(one_leak), "Arc leaked.\n  Index: 1");

  // Only the pointer with the lower store index is reported.
  EXPECT_EQ(model_failure([] {
              auto a = sync::Arc<int>::new_(1);
              auto b = sync::Arc<int>::new_(2);
              leak(b.clone());
              leak(a.clone());
            }),
            "Arc leaked.\n  Index: 0");

  // With locations, the report names the line that created the pointer, in
  // either form of creation.
  env.set("VORL_LOCATION", "1");
  const auto built_in_place = [&line] {
    AtomicUsize first(0);
    line = __LINE__ + 1;
    sync::Arc<int> a(std::in_place, 7);
    leak(a.clone());
  };
  for (const auto& body : {std::function<void()>(one_leak), std::function<void()>(built_in_place)}) {
    const std::string report = model_failure(body);
    const std::string allocated = "Arc leaked.\n  Allocated: " + std::string(__FILE__) + ":" + std::to_string(line) + ":";
    EXPECT_EQ(report.rfind(allocated, 0), 0u) << report;
    const std::size_t column_end = report.find('\n', allocated.size());
    ASSERT_NE(column_end, std::string::npos) << report;
    EXPECT_EQ(report.substr(column_end), "\n      Index: 1") << report;
  }
}

TEST_F(ArcTest, DeadlockWhileHoldingClones) {
  EXPECT_EQ(model_failure([] {
              sync::Arc<sync::Mutex<int>> a(std::in_place, 0);
              auto b = a.clone();
              auto guard = a->lock().unwrap();
              auto again = b->lock().unwrap();
            }),
            "deadlock; threads = [(Id(0), Blocked(Location(None)))]");
  // Nothing of the failed check is left behind.
  EXPECT_EQ(executions([] {
              auto a = sync::Arc<int>::new_(1);
              auto b = a.clone();
            }),
            1u);
}

// Standard containers destroy their elements in noexcept destructors: a
// release there that fails (here: on the branch limit) must not end the
// process. The failure, with its usual message, comes at the thread's next
// branch point or at the end of its body, and nothing after that point runs.
TEST_F(ArcTest, AFailedReleaseInAContainerFailsAtTheNextBranchPoint) {
  env.set("VORL_MAX_BRANCHES", "5");
  const std::string limit =
      "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the processor "
      "to make progress, e.g. spin locks.";
  struct Case {
    const char* name;
    std::function<void(bool& after)> body;
  };
  const Case cases[] = {
      {"vector, end of the body",
       [](bool&) {
         auto a = sync::Arc<int>::new_(1);
         std::vector<sync::Arc<int>> v;
         for (int i = 0; i < 4; ++i) v.push_back(a.clone());
       }},
      {"optional, then a branch point",
       [](bool& after) {
         auto a = sync::Arc<int>::new_(1);
         std::vector<std::optional<sync::Arc<int>>> v;
         for (int i = 0; i < 4; ++i) v.emplace_back(a.clone());
         v.clear();
         auto b = sync::Arc<int>::new_(2);
         auto c = b.clone();
         after = true;
       }},
      {"vector, end of a spawned thread",
       [](bool&) {
         auto a = sync::Arc<int>::new_(1);
         std::vector<sync::Arc<int>> v;
         for (int i = 0; i < 3; ++i) v.push_back(a.clone());
         std::move(vorl::thread::spawn([v = std::move(v)] {})).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool after = false;
    EXPECT_EQ(model_failure([&] { c.body(after); }), limit);
    EXPECT_FALSE(after);
  }
}

}  // namespace
}  // namespace vorl::rt::arc
