// Tests of the std-shaped threads: arguments as std::thread passes them,
// joining and ids, detached threads, the failures of misuse, jthread's stop
// on destruction, spin loops through this_thread, and the native spawn with
// arguments.
#include "vorl/std/thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"

// Fails the check, naming the condition, unless it holds.
#define MODEL_TRUE(cond) VORL_ASSERT_EQ_MSG(static_cast<bool>(cond), true, #cond)

namespace vorl::std_ {
namespace {

using test::executions;
using test::model_failure;
using StdThreadTest = test::EnvTest;
using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

// The position `line` of this file, as failures print it.
std::string here(int line) { return std::string(__FILE__) + ":" + std::to_string(line) + ":"; }

// Arguments are decay-copied by the constructing thread and given to the
// callable as rvalues: a later change of the original is not seen, std::ref
// shares the object, a move-only argument arrives. The native spawn does the
// same and returns the callable's value.
TEST_F(StdThreadTest, ArgumentsAreDecayCopiedAndPassedAsRvalues) {
  const std::size_t runs = executions([] {
    int original = 1;
    int shared = 0;
    int copy_seen = 0;
    int moved_seen = 0;
    thread by_value([&copy_seen](int v) { copy_seen = v; }, original);
    thread by_ref([](int& r) { r = 7; }, std::ref(shared));
    thread move_only([&moved_seen](std::unique_ptr<int> p) { moved_seen = *p; }, std::make_unique<int>(5));
    original = 2;
    by_value.join();
    by_ref.join();
    move_only.join();
    VORL_ASSERT_EQ(copy_seen, 1);
    VORL_ASSERT_EQ(shared, 7);
    VORL_ASSERT_EQ(moved_seen, 5);

    const std::string text = "ab";
    auto h = vorl::thread::spawn([](std::string s, const std::string& suffix) { return s + suffix; }, text,
                                 std::string("c"));
    VORL_ASSERT_EQ(std::move(h).join(), std::string("abc"));
  });
  // Three threads, each a single step apart from the body's: more than one
  // order is explored.
  EXPECT_GT(runs, 1u);
}

// Each running thread has its own id, which the thread itself sees through
// this_thread::get_id(); a thread that is not joinable has the default id.
// Ids order, hash and print.
TEST_F(StdThreadTest, JoinableAndIds) {
  vorl::model([] {
    const thread::id main = this_thread::get_id();
    thread::id seen_a;
    thread::id seen_b;
    thread a([&seen_a] { seen_a = this_thread::get_id(); });
    thread b([&seen_b] { seen_b = this_thread::get_id(); });
    const thread::id id_a = a.get_id();
    const thread::id id_b = b.get_id();
    MODEL_TRUE(a.joinable() && b.joinable());
    MODEL_TRUE(id_a != id_b && id_a != main && id_b != main);
    MODEL_TRUE(id_a != thread::id() && main != thread::id());
    MODEL_TRUE(main < id_a && id_a < id_b);
    const std::unordered_set<thread::id> ids{main, id_a, id_b, thread::id()};
    VORL_ASSERT_EQ(ids.size(), 4u);
    std::ostringstream out;
    out << main << ' ' << id_a << ' ' << id_b << ' ' << thread::id();
    VORL_ASSERT_EQ(out.str(), std::string("0 1 2 thread::id of a non-executing thread"));

    // Moves and swaps carry the thread with them.
    thread moved(std::move(a));
    MODEL_TRUE(!a.joinable() && a.get_id() == thread::id());
    MODEL_TRUE(moved.get_id() == id_a);
    swap(moved, b);
    MODEL_TRUE(moved.get_id() == id_b && b.get_id() == id_a);
    a = std::move(b);
    MODEL_TRUE(a.get_id() == id_a && !b.joinable());

    a.join();
    moved.join();
    MODEL_TRUE(!a.joinable() && a.get_id() == thread::id());
    MODEL_TRUE(seen_a == id_a && seen_b == id_b);
  });
}

// A detached thread runs to its end in every execution, and its steps
// interleave with the body's like any other thread's: the body sees its
// store in some executions and not in others. One that can never end is a
// deadlock.
TEST_F(StdThreadTest, DetachedThreadsAreExploredAndEnd) {
  std::size_t ended = 0;
  std::set<std::size_t> seen;
  const std::size_t runs = executions([&] {
    auto x = std::make_shared<AtomicUsize>(0);
    thread t([x, &ended] {
      x->store(1, relaxed);
      ++ended;
    });
    t.detach();
    MODEL_TRUE(!t.joinable());
    seen.insert(x->load(relaxed));
  });
  EXPECT_EQ(ended, runs);
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1}));

  // The objects outlive the failed execution, whose threads are abandoned.
  std::optional<sync::Mutex<bool>> flag;
  std::optional<sync::Condvar> never;
  const std::string failure = model_failure([&flag, &never] {
    flag.emplace(false);
    never.emplace();
    thread([&flag, &never] {
      auto set = flag->lock().unwrap();
      while (!*set) never->wait(set);
    }).detach();
  });
  EXPECT_EQ(failure.rfind("deadlock; threads = [(Id(0), Terminated), (Id(1), Blocked(", 0), 0u) << failure;
}

// Misuse the standard answers with std::terminate or std::system_error fails
// the check with a message that names it, and the position where it can.
TEST_F(StdThreadTest, MisuseFailsTheCheck) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  const int started_line = __LINE__ + 4;
  const Case cases[] = {
      {"destroyed while joinable",
       [] {
         thread t([] {});
       },
       "a `std::thread` was destroyed while joinable (the standard calls std::terminate): join or detach it "
       "first; it was started at " +
           here(started_line)},
      {"destroyed while joinable, started with arguments", [] { thread t([](int) {}, 1); },
       "a `std::thread` was destroyed while joinable (the standard calls std::terminate): join or detach it first"},
      {"assigned to while joinable",
       [] {
         thread t([](int) {}, 1);
         t = thread([](int) {}, 2);
         t.join();
       },
       "a `std::thread` was assigned to while joinable (the standard calls std::terminate): join or detach it "
       "first"},
      {"join of a default thread", [] { thread().join(); },
       "join of a `std::thread` that is not joinable (the standard throws std::system_error) at " +
           here(__LINE__ - 2)},
      {"joined twice",
       [] {
         thread t([] {});
         t.join();
         t.join();
       },
       "join of a `std::thread` that is not joinable (the standard throws std::system_error) at " +
           here(__LINE__ - 3)},
      {"detach of a joined jthread",
       [] {
         jthread t([] {});
         t.join();
         t.detach();
       },
       "detach of a `std::jthread` that is not joinable (the standard throws std::system_error) at " +
           here(__LINE__ - 3)},
      {"joined by itself",
       [] {
         thread t;
         t = thread([&t] { t.join(); });
         t.join();
       },
       "a `std::thread` joined by its own thread (the standard throws std::system_error) at " +
           here(__LINE__ - 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = model_failure(c.body);
    // Columns differ between compilers.
    EXPECT_EQ(failure.substr(0, c.message.size()), c.message);
    EXPECT_EQ(failure.find('\n'), std::string::npos);
  }

  // Outside a model, the constructor names its caller.
  const int line = __LINE__ + 2;
  try {
    thread t([] {});
    ADD_FAILURE() << "no failure";
    t.detach();
  } catch (const Panic& p) {
    EXPECT_EQ(p.location.line, static_cast<std::uint32_t>(line));
    EXPECT_NE(p.message.find("outside a Vorl model"), std::string::npos) << p.message;
  }
}

// A jthread's destructor requests a stop and joins: a worker that waits for
// the stop in a spin loop ends, with or without arguments after its token,
// and its effects are seen after the destructor. A jthread whose callable
// takes no token is just joined.
TEST_F(StdThreadTest, JthreadStopsAndJoinsOnDestruction) {
  vorl::model([] {
    vorl::cell::Cell<int> result(0);
    {
      jthread worker(
          [&result](stop_token st, int value) {
            while (!st.stop_requested()) this_thread::yield();
            result.with_mut([value](int& v) { v = value; });
          },
          3);
      MODEL_TRUE(worker.joinable());
      MODEL_TRUE(worker.get_stop_token().stop_possible());
    }
    VORL_ASSERT_EQ(result.with([](const int& v) { return v; }), 3);

    bool ran = false;
    {
      jthread plain([&ran] { ran = true; });
      MODEL_TRUE(!plain.get_stop_token().stop_requested());
    }
    MODEL_TRUE(ran);

    jthread stopped([](stop_token st) {
      while (!st.stop_requested()) this_thread::yield();
    });
    stop_source source = stopped.get_stop_source();
    MODEL_TRUE(stopped.request_stop());
    MODEL_TRUE(!source.request_stop());
    stopped.join();
    MODEL_TRUE(source.stop_requested() && !stopped.joinable());

    jthread empty;
    MODEL_TRUE(!empty.joinable() && !empty.get_stop_source().stop_possible());
    empty = jthread([](stop_token st) {
      while (!st.stop_requested()) this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The assignment stops and joins the thread it replaces.
    empty = jthread();
    MODEL_TRUE(!empty.joinable());
  });
}

// Spin loops through this_thread end: a flag set by another thread is waited
// for with yield(), sleep_for() or sleep_until() within the default limits.
TEST_F(StdThreadTest, SpinLoopsThroughThisThreadAreFinite) {
  const std::function<void()> waits[] = {
      [] { this_thread::yield(); },
      [] { this_thread::sleep_for(std::chrono::milliseconds(10)); },
      [] { this_thread::sleep_until(std::chrono::steady_clock::now()); },
  };
  for (const auto& wait : waits) {
    const std::string failure = model_failure([&wait] {
      vorl::cell::Cell<int> data(0);
      AtomicUsize ready(0);
      thread t([&] {
        data.with_mut([](int& v) { v = 42; });
        ready.store(1, std::memory_order_release);
      });
      while (ready.load(std::memory_order_acquire) == 0) wait();
      VORL_ASSERT_EQ(data.with([](const int& v) { return v; }), 42);
      t.join();
    });
    EXPECT_EQ(failure, "<no panic>");
  }
}

// hardware_concurrency() is fixed, and a pool of that many workers fits the
// model's thread limit with room to spare.
TEST_F(StdThreadTest, HardwareConcurrency) {
  EXPECT_EQ(thread::hardware_concurrency(), 2u);
  EXPECT_EQ(jthread::hardware_concurrency(), thread::hardware_concurrency());
  const std::string failure = model_failure([] {
    AtomicUsize done(0);
    std::vector<thread> pool;
    for (unsigned i = 0; i < thread::hardware_concurrency() + 2; ++i)
      pool.emplace_back([&done] { done.fetch_add(1, relaxed); });
    for (auto& t : pool) t.join();
    VORL_ASSERT_EQ(done.load(relaxed), std::size_t{thread::hardware_concurrency() + 2});
  });
  EXPECT_EQ(failure, "<no panic>");
}

}  // namespace
}  // namespace vorl::std_
