// Tests of the standard library's condition variables: a wait without a
// re-check of its condition is found (a spurious wake-up), the predicate and
// while-loop forms pass, timed waits end by a notification or by their
// timeout, and condition_variable_any waits with locks of other kinds.
#include "vorl/std/condition_variable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/std/shared_mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::std_ {
namespace {

using namespace std::chrono_literals;
using test::executions;
using test::model_failure;
using StdCondvarTest = test::EnvTest;

// A flag set under a mutex and waited for by the body thread.
struct Signal {
  mutex m;
  condition_variable cv;
  condition_variable_any any;
  shared_mutex sm;
  bool ready = false;
};

// The waiting side of each row runs against a thread that sets `ready`
// under the lock and notifies. A row whose wait does not re-check `ready`
// fails on a spurious wake-up; the others pass.
TEST_F(StdCondvarTest, AWaitWithoutARecheckIsFoundTheLoopsPass) {
  struct Row {
    const char* name;
    bool notify_all;
    bool via_any;  // notify `any` rather than `cv`
    std::function<void(Signal&)> wait;
    bool fails;
  };
  const std::vector<Row> rows = {
      {"if, then wait", false, false,
       [](Signal& s) {
         std::unique_lock<mutex> g(s.m);
         if (!s.ready) s.cv.wait(g);
         VORL_ASSERT_EQ(s.ready, true);
       },
       true},
      {"while loop", false, false,
       [](Signal& s) {
         std::unique_lock<mutex> g(s.m);
         while (!s.ready) s.cv.wait(g);
         VORL_ASSERT_EQ(s.ready, true);
       },
       false},
      {"predicate, notify_all", true, false,
       [](Signal& s) {
         std::unique_lock<mutex> g(s.m);
         s.cv.wait(g, [&] { return s.ready; });
         VORL_ASSERT_EQ(s.ready, true);
       },
       false},
      {"any: if, then wait", false, true,
       [](Signal& s) {
         std::unique_lock<mutex> g(s.m);
         if (!s.ready) s.any.wait(g);
         VORL_ASSERT_EQ(s.ready, true);
       },
       true},
      {"any: predicate with the mutex itself", false, true,
       [](Signal& s) {
         s.m.lock();
         s.any.wait(s.m, [&] { return s.ready; });
         VORL_ASSERT_EQ(s.ready, true);
         s.m.unlock();
       },
       false},
      {"any: predicate under a shared_lock", false, true,
       [](Signal& s) {
         std::shared_lock<shared_mutex> g(s.sm);
         s.any.wait(g, [&] { return s.ready; });
         VORL_ASSERT_EQ(s.ready, true);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string failure = model_failure([&row] {
      auto s = std::make_shared<Signal>();
      auto h = vorl::thread::spawn([s, &row] {
        {
          // The shared_lock row reads `ready` under the reader-writer lock.
          std::unique_lock<shared_mutex> w(s->sm);
          std::lock_guard<mutex> g(s->m);
          s->ready = true;
        }
        if (row.via_any)
          row.notify_all ? s->any.notify_all() : s->any.notify_one();
        else
          row.notify_all ? s->cv.notify_all() : s->cv.notify_one();
      });
      row.wait(*s);
      std::move(h).join();
    });
    if (row.fails)
      EXPECT_NE(failure.find("assertion `left == right` failed"), std::string::npos) << failure;
    else
      EXPECT_EQ(failure, "<no panic>");
  }
}

// A timed wait ends by the notification or by its timeout: both outcomes
// are explored where the notifier has not run yet, and the predicate forms
// return the predicate's value.
TEST_F(StdCondvarTest, TimedWaitsEndByNotificationOrTimeout) {
  struct Row {
    const char* name;
    std::function<bool(Signal&, std::unique_lock<mutex>&)> wait;  // true: no timeout
  };
  const auto deadline = [] { return std::chrono::steady_clock::now() + 1ms; };
  const std::vector<Row> rows = {
      {"wait_for",
       [](Signal& s, std::unique_lock<mutex>& g) {
         while (!s.ready)
           if (s.cv.wait_for(g, 1ms) == cv_status::timeout) return s.ready;
         return true;
       }},
      {"wait_until",
       [deadline](Signal& s, std::unique_lock<mutex>& g) {
         while (!s.ready)
           if (s.cv.wait_until(g, deadline()) == cv_status::timeout) return s.ready;
         return true;
       }},
      {"wait_for with a predicate", [](Signal& s, std::unique_lock<mutex>& g) {
         return s.cv.wait_for(g, 1ms, [&] { return s.ready; });
       }},
      {"wait_until with a predicate", [deadline](Signal& s, std::unique_lock<mutex>& g) {
         return s.cv.wait_until(g, deadline(), [&] { return s.ready; });
       }},
      {"any: wait_for with a predicate", [](Signal& s, std::unique_lock<mutex>& g) {
         return s.any.wait_for(g, 1ms, [&] { return s.ready; });
       }},
      {"any: wait_until with a predicate", [deadline](Signal& s, std::unique_lock<mutex>& g) {
         return s.any.wait_until(g, deadline(), [&] { return s.ready; });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool any = std::string(row.name).rfind("any", 0) == 0;
    std::set<std::pair<bool, bool>> seen;  // (returned true, ready then)
    executions([&] {
      auto s = std::make_shared<Signal>();
      auto h = vorl::thread::spawn([s, any] {
        {
          std::lock_guard<mutex> g(s->m);
          s->ready = true;
        }
        any ? s->any.notify_one() : s->cv.notify_one();
      });
      std::unique_lock<mutex> g(s->m);
      const bool ok = row.wait(*s, g);
      VORL_ASSERT_EQ(g.owns_lock(), true);
      seen.insert({ok, s->ready});
      g.unlock();
      std::move(h).join();
    });
    EXPECT_EQ(seen, (std::set<std::pair<bool, bool>>{{true, true}, {false, false}}));
  }
}

// A timed wait that no thread can end times out, where the untimed one
// deadlocks.
TEST_F(StdCondvarTest, ATimedWaitNoThreadCanEndTimesOut) {
  std::set<cv_status> seen;
  executions([&seen] {
    Signal s;
    std::unique_lock<mutex> g(s.m);
    seen.insert(s.cv.wait_for(g, 1s));
  });
  EXPECT_EQ(seen, std::set<cv_status>{cv_status::timeout});
}

// Waiting with a unique_lock that does not own its mutex, or has none, fails
// the check with the condition variable's message.
TEST_F(StdCondvarTest, AWaitWithALockNotHeldFails) {
  EXPECT_NE(model_failure([] {
              Signal s;
              std::unique_lock<mutex> g(s.m, std::defer_lock);
              s.cv.wait(g);
            }).find("waited with a lock the thread does not hold: wait"),
            std::string::npos);
  EXPECT_NE(model_failure([] {
              Signal s;
              std::unique_lock<mutex> g;
              (void)s.cv.wait_for(g, 1ms);
            }).find("waited with a lock the thread does not hold: wait_for"),
            std::string::npos);
}

}  // namespace
}  // namespace vorl::std_
