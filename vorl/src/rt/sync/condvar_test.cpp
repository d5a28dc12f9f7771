// Tests of the model condition variable: a bounded producer/consumer queue
// that is correct with a predicate loop and broken with a single check, the
// lost wake-up, notify_one against notify_all, the explored choice of the
// waiter notify_one wakes, and the timed waits.
#include "rt/sync/condvar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::condvar {
namespace {

using test::executions;
using test::model_failure;
using CondvarTest = test::EnvTest;
using namespace std::chrono_literals;

// A queue of capacity one between a producer of two items and a consumer.
// Checked with a predicate loop it is correct in every schedule; checked
// with `if`, a spurious or stolen wake-up lets the consumer take from an
// empty queue or the producer overfill it.
struct Queue {
  sync::Mutex<std::deque<int>> items{std::deque<int>{}};
  sync::Condvar not_empty;
  sync::Condvar not_full;
};

void produce(const Queue& q, bool loop, int value) {
  auto g = q.items.lock().unwrap();
  if (loop) {
    while (g->size() == 1) q.not_full.wait(g);
  } else if (g->size() == 1) {
    q.not_full.wait(g);
  }
  VORL_ASSERT_EQ_MSG(g->size(), std::size_t{0}, "pushed onto a full queue");
  g->push_back(value);
  q.not_empty.notify_one();
}

int consume(const Queue& q, bool loop) {
  auto g = q.items.lock().unwrap();
  if (loop) {
    q.not_empty.wait(g, [](const std::deque<int>& items) { return !items.empty(); });
  } else if (g->empty()) {
    q.not_empty.wait(g);
  }
  VORL_ASSERT_EQ_MSG(g->size(), std::size_t{1}, "took from an empty queue");
  const int v = g->front();
  g->pop_front();
  q.not_full.notify_one();
  return v;
}

TEST_F(CondvarTest, BoundedQueue) {
  struct Row {
    bool loop;
    const char* failure;  // the start of the report, or "" when correct
  };
  const Row rows[] = {{true, ""}, {false, "assertion `left == right` failed: took from an empty queue"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.loop ? "while" : "if");
    std::set<std::vector<int>> received;
    const std::string failure = model_failure([&row, &received] {
      Queue q;
      auto producer = vorl::thread::spawn([&q, &row] {
        produce(q, row.loop, 1);
        produce(q, row.loop, 2);
      });
      std::vector<int> got;
      got.push_back(consume(q, row.loop));
      got.push_back(consume(q, row.loop));
      std::move(producer).join();
      received.insert(got);
    });
    EXPECT_EQ(failure.rfind(row.failure, 0), 0u) << failure;
    if (row.loop) {
      EXPECT_EQ(received, (std::set<std::vector<int>>{{1, 2}}));
    }
  }
}

// A notification given before anyone waits is lost: a wait without a
// predicate then never ends.
TEST_F(CondvarTest, LostWakeUpIsADeadlock) {
  EXPECT_EQ(model_failure([] {
              sync::Mutex<int> m(0);
              sync::Condvar cv;
              auto notifier = vorl::thread::spawn([&cv] { cv.notify_one(); });
              auto g = m.lock().unwrap();
              cv.wait(g);
              std::move(notifier).join();
            }),
            "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Terminated)]");
}

// The failure trace of the lost wake-up shows the notification finding no
// waiter and the wait that follows.
TEST_F(CondvarTest, TraceShowsTheLostNotification) {
  auto buffer = std::make_shared<capture::Buffer>();
  {
    capture::Scope scope(buffer);
    model_failure([] {
      sync::Mutex<int> m(0);
      sync::Condvar cv;
      auto notifier = vorl::thread::spawn([&cv] { cv.notify_one(); });
      auto g = m.lock().unwrap();
      cv.wait(g);
      std::move(notifier).join();
    });
  }
  const std::string& err = buffer->data;
  const std::size_t notify = err.find("#1  Condvar created at " __FILE__);
  ASSERT_NE(notify, std::string::npos) << err;
  EXPECT_NE(err.find("notify_one -> no waiter", notify), std::string::npos) << err;
  EXPECT_NE(err.find("#0  Condvar created at " __FILE__), std::string::npos) << err;
  EXPECT_NE(err.find("wait -> waiting (lock released)", notify), std::string::npos) << err;
}

// Two threads wait for one flag: notify_all wakes both in every schedule,
// notify_one leaves one waiting where both were blocked.
TEST_F(CondvarTest, NotifyOneLeavesTheSecondWaiterBlocked) {
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "notify_all" : "notify_one");
    const std::string failure = model_failure([all] {
      sync::Mutex<bool> ready(false);
      sync::Condvar cv;
      const auto waiter = [&ready, &cv] {
        auto g = ready.lock().unwrap();
        cv.wait(g, [](bool r) { return r; });
      };
      auto a = vorl::thread::spawn(waiter);
      auto b = vorl::thread::spawn(waiter);
      {
        auto g = ready.lock().unwrap();
        *g = true;
      }
      all ? cv.notify_all() : cv.notify_one();
      std::move(a).join();
      std::move(b).join();
    });
    EXPECT_EQ(failure, all ? "<no panic>"
                           : "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Terminated), "
                             "(Id(2), Blocked(Location(None)))]");
  }
}

// notify_one may wake either waiter, not only the first to arrive.
TEST_F(CondvarTest, NotifyOneExploresWhichWaiterWakes) {
  std::set<std::pair<std::vector<int>, std::vector<int>>> seen;
  executions([&seen] {
    struct State {
      int tokens = 0;
      std::vector<int> arrived, woke;
    };
    sync::Mutex<State> m(State{});
    sync::Condvar cv;
    const auto waiter = [&m, &cv](int me) {
      auto g = m.lock().unwrap();
      g->arrived.push_back(me);
      cv.wait(g, [](const State& s) { return s.tokens > 0; });
      --g->tokens;
      g->woke.push_back(me);
    };
    auto a = vorl::thread::spawn([&waiter] { waiter(1); });
    auto b = vorl::thread::spawn([&waiter] { waiter(2); });
    for (int i = 0; i < 2; ++i) {
      {
        auto g = m.lock().unwrap();
        ++g->tokens;
      }
      cv.notify_one();
    }
    std::move(a).join();
    std::move(b).join();
    auto g = m.lock().unwrap();
    seen.emplace(g->arrived, g->woke);
  });
  EXPECT_TRUE(seen.count({{1, 2}, {2, 1}})) << seen.size();
  EXPECT_TRUE(seen.count({{1, 2}, {1, 2}})) << seen.size();
}

// A timed wait with nobody to notify ends by its timeout, early or once no
// thread can run, never as a deadlock; with a notifier, both outcomes of the
// predicate form are explored.
TEST_F(CondvarTest, TimedWaits) {
  std::vector<std::cv_status> alone;
  const std::size_t n = executions([&alone] {
    sync::Mutex<int> m(0);
    sync::Condvar cv;
    auto g = m.lock().unwrap();
    alone.push_back(cv.wait_for(g, 10ms));
  });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(alone, (std::vector<std::cv_status>{std::cv_status::timeout, std::cv_status::timeout}));

  std::set<bool> outcomes;
  executions([&outcomes] {
    sync::Mutex<bool> ready(false);
    sync::Condvar cv;
    auto notifier = vorl::thread::spawn([&ready, &cv] {
      *ready.lock().unwrap() = true;
      cv.notify_one();
    });
    {
      auto g = ready.lock().unwrap();
      const bool woke = cv.wait_until(g, std::chrono::steady_clock::now() + 10ms, [](bool r) { return r; });
      outcomes.insert(woke);
      VORL_ASSERT_EQ(woke, *g);
    }
    std::move(notifier).join();
  });
  EXPECT_EQ(outcomes, (std::set<bool>{false, true}));
}

}  // namespace
}  // namespace vorl::rt::condvar
