// Failures around destructors. A deadlock stops the thread that found it
// where it is: destructors on its stack that lock, notify or join (a thread
// pool's) never run in the deadlocked execution. A failure where a throw
// would end the process (inside a destructor, which is implicitly noexcept,
// inside another noexcept function, or a second one while a failure unwinds)
// stops its thread the same way. Either way the check fails with the
// failure's own message, its report shows the trace and a replay token that
// fails alike, and the next check runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt {
namespace {

using test::executions;
using test::model_failure;
using UnwindTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;

// The usual thread pool: workers wait for a stop flag under a lock; the
// destructor locks to set it, wakes them and joins them. `ended` counts the
// destructors that ran to their end.
class Pool {
 public:
  Pool(std::size_t n, int& ended) : ended_(ended) {
    for (std::size_t i = 0; i < n; ++i)
      workers_.push_back(vorl::thread::spawn([s = shared_.clone()] {
        auto stop = s->stop.lock().unwrap();
        while (!*stop) s->wake.wait(stop);
      }));
  }
  ~Pool() {
    *shared_->stop.lock().unwrap() = true;
    shared_->wake.notify_all();
    for (auto& w : workers_) std::move(w).join();
    ++ended_;
  }

 private:
  struct Shared {
    sync::Mutex<bool> stop{false};
    sync::Condvar wake;
  };
  int& ended_;
  sync::Arc<Shared> shared_{std::in_place};
  std::vector<vorl::thread::JoinHandle<std::monostate>> workers_;
};

// A body whose only execution passes; run after a failed check, it shows
// that nothing of the failure stayed behind.
void passes() {
  sync::atomic::AtomicUsize x(0);
  auto t = vorl::thread::spawn([&x] { x.fetch_add(1, relaxed); });
  x.fetch_add(1, relaxed);
  std::move(t).join();
  VORL_ASSERT_EQ(x.load(relaxed), 2u);
}

constexpr const char* THREE_BLOCKED =
    "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None))), (Id(2), "
    "Blocked(Location(None)))]";

TEST_F(UnwindTest, ADeadlockStopsItsThreadBeforeADestructorThatLocks) {
  int ended = 0;
  // Found by thread 0 (a lock it holds), and by a spawned thread whose own
  // stack holds the pool (thread 0 then waits to join it).
  const std::function<void()> bodies[] = {
      [&ended] {
        Pool pool(2, ended);
        sync::Mutex<int> m(0);
        auto first = m.lock().unwrap();
        auto second = m.lock().unwrap();
      },
      [&ended] {
        auto t = vorl::thread::spawn([&ended] {
          Pool pool(1, ended);
          sync::Mutex<int> m(0);
          auto first = m.lock().unwrap();
          auto second = m.lock().unwrap();
        });
        std::move(t).join();
      },
  };
  const std::size_t clean = executions(passes);
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(model_failure(bodies[i]), THREE_BLOCKED);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(executions(passes), clean);
  }
}

// A reference-counted handle written by hand: the last release writes the
// shared value (as a free would), but a relaxed decrement does not order the
// other holder's write before it. The race is found in the destructor.
struct Block {
  sync::atomic::Atomic<int> refs{2};
  vorl::cell::Cell<int> value{0};
};
class Handle {
 public:
  explicit Handle(Block* b) : b_(b) {}
  Handle(Handle&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  static constexpr int FREE_LINE = __LINE__ + 2;
  ~Handle() {
    if (b_ != nullptr && b_->refs.fetch_sub(1, relaxed) == 1) b_->value.with_mut([](int& v) { v = 0; });
  }

 private:
  Block* b_;
};

void race_in_a_destructor() {
  Block block;
  auto t = [&block] {
    Handle mine(&block);
    return vorl::thread::spawn([&block, theirs = Handle(&block)] { block.value.with_mut([](int& v) { v = 1; }); });
  }();
  std::move(t).join();
}

constexpr const char* RACE_FOUND_IN_THREAD_0 =
    "\nCausality violation: Concurrent write access and write access.\n    write: thread #1\n    write: thread #0\n";

// The message of the failure that ends the check of `body`, whatever its
// type, or "<no failure>".
std::string failure_of(const std::function<void()>& body) {
  try {
    vorl::model(body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

[[noreturn, gnu::noinline]] void throw_runtime_error(const char* what) { throw std::runtime_error(what); }

[[gnu::noinline]] void write_cell_nothrow(const vorl::cell::Cell<int>& c) noexcept {
  c.with_mut([](int& v) { v = 3; });
}

// The cases in which a throw would end the process: a destructor, another
// noexcept function, and a second failure while one unwinds (it is reported
// in place of the first, which cannot be recovered once the runtime ended
// its unwinding).
TEST_F(UnwindTest, AFailureThatCannotBeThrownFailsTheCheck) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  const Case cases[] = {
      {"a race in a destructor at scope end", race_in_a_destructor, RACE_FOUND_IN_THREAD_0},
      {"a race in a noexcept function",
       [] {
         vorl::cell::Cell<int> c(0);
         sync::atomic::AtomicUsize written(0);
         auto t = vorl::thread::spawn([&c, &written] {
           c.with_mut([](int& v) { v = 1; });
           written.store(1, relaxed);
         });
         // Sees the write done, but is not ordered after it.
         while (written.load(relaxed) == 0) vorl::thread::yield_now();
         write_cell_nothrow(c);
         std::move(t).join();
       },
       RACE_FOUND_IN_THREAD_0},
      {"an exception out of a noexcept function",
       [] {
         const auto f = []() noexcept { throw_runtime_error("not allowed here"); };
         f();
       },
       "not allowed here"},
      {"a deadlock in a destructor while an assertion unwinds",
       [] {
         sync::Mutex<int> m(0);
         auto held = m.lock().unwrap();
         // Joins a thread that waits for `held`, which goes after it.
         struct JoinOnDrop {
           vorl::thread::JoinHandle<std::monostate> t;
           ~JoinOnDrop() { std::move(t).join(); }
         } joiner{vorl::thread::spawn([&m] { (void)m.lock(); })};
         VORL_ASSERT_EQ(1, 2);
       },
       "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None)))]"},
  };
  const std::size_t clean = executions(passes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.body), c.message);
    EXPECT_EQ(executions(passes), clean);
  }
}

// The report of a failure in a destructor: the failure as thrown, the trace
// up to the destructor's operation, and a token that replays it.
TEST_F(UnwindTest, AFailureInADestructorIsReportedAndReplays) {
  auto buffer = std::make_shared<capture::Buffer>();
  std::string failure;
  {
    capture::Scope scope(buffer);
    failure = model_failure(race_in_a_destructor);
  }
  const std::string& err = buffer->data;
  EXPECT_EQ(failure, RACE_FOUND_IN_THREAD_0);
  // The last step is thread 0's write in the destructor.
  const std::string free_at = std::string(__FILE__) + ":" + std::to_string(Handle::FREE_LINE) + ":";
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n +\d+   #0  Cell[^\n]*: write \(plain\) +at )" + free_at +
                                                R"(\d+\n  the failure was raised inside the checker)")))
      << err;
  std::smatch token;
  ASSERT_TRUE(std::regex_search(err, token, std::regex(R"(\n  replay: VORL_REPLAY=(\S+)\n$)"))) << err;
  env.set("VORL_REPLAY", token[1].str());
  // A replay runs with positions: they name the destructor's write.
  const std::string replayed = model_failure(race_in_a_destructor);
  EXPECT_EQ(replayed.rfind("\nCausality violation: Concurrent write access and write access.\n", 0), 0u) << replayed;
  EXPECT_NE(replayed.find("write: thread #0 @ " + free_at), std::string::npos) << replayed;
}

}  // namespace
}  // namespace vorl::rt
