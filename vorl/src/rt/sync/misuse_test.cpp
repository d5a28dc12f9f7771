// Tests of the misuse the primitives detect: every operation on a moved-from
// handle, a thread joined twice, a condition variable waited with two locks
// at once or with a lock the waiter does not hold, and locks released by a
// thread that does not hold them. Each fails the check (the next check runs)
// with its fixed text, naming the caller's position where the operation has
// one.
#include "rt/sync/misuse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <utility>

#include "test_support.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mpsc.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/sync/rwlock.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::misuse {
namespace {

using test::executions;
using test::model_failure;
using MisuseTest = test::EnvTest;
using namespace std::chrono_literals;

// The failure must be `text`, followed for a positioned row by
// " at FILE:LINE:COL" with the line the body recorded (the two compilers
// may place the column differently) and then `tail`.
struct Row {
  const char* name;
  std::function<void(int& line)> body;
  const char* text;
  bool positioned = true;
  const char* tail = "";
};

std::string escape(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int line = 0;
    const std::string failure = model_failure([&] { row.body(line); });
    std::string pattern = escape(row.text);
    if (row.positioned) pattern += escape(std::string(" at ") + __FILE__ + ":" + std::to_string(line) + ":") + "[0-9]+";
    pattern += escape(row.tail);
    EXPECT_TRUE(std::regex_match(failure, std::regex(pattern))) << failure;
  }
}

struct Pair {
  int first = 1;
  int second = 2;
};

TEST_F(MisuseTest, EveryOperationOnAMovedFromHandle) {
  using sync::Arc;
  expect_rows({
      {"Arc clone",
       [](int& line) {
         auto a = Arc<int>::new_(1);
         auto b = std::move(a);
         line = __LINE__ + 1;
         (void)a.clone();
       },
       "use of a moved-from `vorl::sync::Arc`: clone"},
      {"Arc get",
       [](int& line) {
         auto a = Arc<int>::new_(1);
         auto b = std::move(a);
         line = __LINE__ + 1;
         (void)a.get();
       },
       "use of a moved-from `vorl::sync::Arc`: get"},
      {"Arc operator*",
       [](int&) {
         auto a = Arc<int>::new_(1);
         auto b = std::move(a);
         (void)*a;
       },
       "use of a moved-from `vorl::sync::Arc`: operator*", false},
      {"Arc operator->",
       [](int&) {
         auto a = Arc<Pair>::new_(Pair{});
         auto b = std::move(a);
         (void)a->first;
       },
       "use of a moved-from `vorl::sync::Arc`: operator->", false},
      {"Arc copy construction",
       [](int&) {
         auto a = Arc<int>::new_(1);
         auto b = std::move(a);
         Arc<int> c(a);
       },
       "use of a moved-from `vorl::sync::Arc`: copy", false},
      {"Arc copy assignment",
       [](int&) {
         auto a = Arc<int>::new_(1);
         auto b = std::move(a);
         auto c = Arc<int>::new_(2);
         c = a;
       },
       "use of a moved-from `vorl::sync::Arc`: copy", false},
      {"Sender send",
       [](int& line) {
         auto [tx, rx] = sync::mpsc::channel<int>();
         auto tx2 = std::move(tx);
         line = __LINE__ + 1;
         tx.send(1);
       },
       "use of a moved-from `vorl::sync::mpsc::Sender`: send"},
      {"Sender copy",
       [](int&) {
         auto [tx, rx] = sync::mpsc::channel<int>();
         auto tx2 = std::move(tx);
         auto tx3 = tx;
       },
       "use of a moved-from `vorl::sync::mpsc::Sender`: copy", false},
      {"Receiver recv",
       [](int& line) {
         auto [tx, rx] = sync::mpsc::channel<int>();
         tx.send(1);
         auto rx2 = std::move(rx);
         line = __LINE__ + 1;
         (void)rx.recv();
       },
       "use of a moved-from `vorl::sync::mpsc::Receiver`: recv"},
      {"Receiver try_recv",
       [](int& line) {
         auto [tx, rx] = sync::mpsc::channel<int>();
         auto rx2 = std::move(rx);
         line = __LINE__ + 1;
         (void)rx.try_recv();
       },
       "use of a moved-from `vorl::sync::mpsc::Receiver`: try_recv"},
      {"MutexGuard operator*",
       [](int&) {
         sync::Mutex<int> m(0);
         auto g = m.lock().unwrap();
         auto g2 = std::move(g);
         *g = 1;
       },
       "use of a moved-from `vorl::sync::MutexGuard`: operator*", false},
      {"MutexGuard operator->",
       [](int&) {
         sync::Mutex<Pair> m(Pair{});
         auto g = m.lock().unwrap();
         auto g2 = std::move(g);
         g->first = 3;
       },
       "use of a moved-from `vorl::sync::MutexGuard`: operator->", false},
      {"MutexGuard Condvar::wait",
       [](int& line) {
         sync::Mutex<int> m(0);
         sync::Condvar cv;
         auto g = m.lock().unwrap();
         auto g2 = std::move(g);
         line = __LINE__ + 1;
         cv.wait(g);
       },
       "use of a moved-from `vorl::sync::MutexGuard`: wait"},
      {"MutexGuard Condvar::wait with a predicate",
       [](int& line) {
         sync::Mutex<int> m(0);
         sync::Condvar cv;
         auto g = m.lock().unwrap();
         auto g2 = std::move(g);
         line = __LINE__ + 1;
         cv.wait(g, [](int v) { return v == 1; });
       },
       "use of a moved-from `vorl::sync::MutexGuard`: wait"},
      {"MutexGuard Condvar::wait_for",
       [](int& line) {
         sync::Mutex<int> m(0);
         sync::Condvar cv;
         auto g = m.lock().unwrap();
         auto g2 = std::move(g);
         line = __LINE__ + 1;
         (void)cv.wait_for(g, 1ms);
       },
       "use of a moved-from `vorl::sync::MutexGuard`: wait_for"},
      {"MutexGuard Condvar::wait_until with a predicate",
       [](int& line) {
         sync::Mutex<int> m(0);
         sync::Condvar cv;
         auto g = m.lock().unwrap();
         auto g2 = std::move(g);
         line = __LINE__ + 1;
         (void)cv.wait_until(g, std::chrono::steady_clock::now(), [] { return false; });
       },
       "use of a moved-from `vorl::sync::MutexGuard`: wait_until"},
      {"RwLockReadGuard operator*",
       [](int&) {
         sync::RwLock<int> l(0);
         auto g = l.read();
         auto g2 = std::move(g);
         (void)*g;
       },
       "use of a moved-from `vorl::sync::RwLockReadGuard`: operator*", false},
      {"RwLockReadGuard operator->",
       [](int&) {
         sync::RwLock<Pair> l(Pair{});
         auto g = l.read();
         auto g2 = std::move(g);
         (void)g->second;
       },
       "use of a moved-from `vorl::sync::RwLockReadGuard`: operator->", false},
      {"RwLockWriteGuard operator*",
       [](int&) {
         sync::RwLock<int> l(0);
         auto g = l.write();
         auto g2 = std::move(g);
         *g = 1;
       },
       "use of a moved-from `vorl::sync::RwLockWriteGuard`: operator*", false},
      {"RwLockWriteGuard operator->",
       [](int&) {
         sync::RwLock<Pair> l(Pair{});
         auto g = l.write();
         auto g2 = std::move(g);
         g->second = 1;
       },
       "use of a moved-from `vorl::sync::RwLockWriteGuard`: operator->", false},
      {"JoinHandle join",
       [](int& line) {
         auto h = vorl::thread::spawn([] {});
         auto h2 = std::move(h);
         line = __LINE__ + 1;
         std::move(h).join();
       },
       "use of a moved-from `vorl::thread::JoinHandle`: join"},
      {"JoinHandle thread",
       [](int& line) {
         auto h = vorl::thread::spawn([] {});
         auto h2 = std::move(h);
         line = __LINE__ + 1;
         (void)h.thread();
       },
       "use of a moved-from `vorl::thread::JoinHandle`: thread"},
      {"JoinHandle copy",
       [](int&) {
         auto h = vorl::thread::spawn([] {});
         auto h2 = std::move(h);
         auto h3 = h;
       },
       "use of a moved-from `vorl::thread::JoinHandle`: copy", false},
  });
}

// A moved-from handle may still be destroyed, assigned to and moved; a
// handle assigned to after its move works again.
TEST_F(MisuseTest, AMovedFromHandleCanBeAssignedAgain) {
  EXPECT_EQ(model_failure([] {
              auto a = sync::Arc<int>::new_(1);
              auto b = std::move(a);
              auto c = std::move(a);
              a = b.clone();
              VORL_ASSERT_EQ(*a, 1);
              auto [tx, rx] = sync::mpsc::channel<int>();
              auto tx2 = std::move(tx);
              tx = tx2;
              tx.send(1);
              VORL_ASSERT_EQ(rx.recv(), 1);
              auto h = vorl::thread::spawn([] { return 2; });
              auto h2 = std::move(h);
              h = std::move(h2);
              VORL_ASSERT_EQ(std::move(h).join(), 2);
            }),
            "<no panic>");
}

TEST_F(MisuseTest, AThreadIsJoinedOnce) {
  expect_rows({
      {"the same handle twice",
       [](int& line) {
         auto h = vorl::thread::spawn([] { return 1; });
         (void)std::move(h).join();
         line = __LINE__ + 1;
         (void)std::move(h).join();
       },
       "`vorl::thread::JoinHandle` joined twice: join"},
      {"through a copy",
       [](int& line) {
         auto h = vorl::thread::spawn([] { return 1; });
         auto copy = h;
         (void)std::move(h).join();
         line = __LINE__ + 1;
         (void)std::move(copy).join();
       },
       "`vorl::thread::JoinHandle` joined twice: join"},
  });
}

// All threads waiting on a condition variable at once must wait with the
// same lock. Two waiters, each with its own lock, fail in the schedules
// where both wait at once, naming the later wait and the thread of the
// earlier one, whether the earlier one is blocked for good or for a while;
// waiting with another lock once no thread waits any more is allowed.
TEST_F(MisuseTest, ConditionVariableWithTwoLocks) {
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "wait_for" : "wait");
    int line = 0;
    const std::string failure = model_failure([timed, &line] {
      sync::Mutex<bool> m1(false), m2(false);
      sync::Condvar cv;
      const auto wait = [&cv, &line, timed](const sync::Mutex<bool>& m) {
        auto g = m.lock().unwrap();
        line = __LINE__ + 1;
        timed ? (void)cv.wait_for(g, 1ms) : cv.wait(g, [](bool ready) { return ready; });
      };
      auto h = vorl::thread::spawn([&] { wait(m1); });
      wait(m2);
      std::move(h).join();
    });
    const std::string pattern = escape("`vorl::sync::Condvar` waited with two different locks at once: " +
                                       std::string(timed ? "wait_for" : "wait") + " at " + __FILE__ + ":" +
                                       std::to_string(line) + ":") +
                                "[0-9]+ while thread #[01] waits with another";
    EXPECT_TRUE(std::regex_match(failure, std::regex(pattern))) << failure;
  }

  // The same two locks, one after the other: never two waits at once.
  EXPECT_EQ(model_failure([] {
              sync::Mutex<bool> m1(false), m2(false);
              sync::Condvar cv;
              auto h = vorl::thread::spawn([&] {
                auto g = m1.lock().unwrap();
                cv.wait(g, [](bool ready) { return ready; });
              });
              *m1.lock().unwrap() = true;
              cv.notify_all();
              std::move(h).join();
              auto g = m2.lock().unwrap();
              (void)cv.wait_for(g, 1ms);
            }),
            "<no panic>");
}

// Locks used from a thread that does not hold them: a guard moved to another
// thread and used or dropped there, a shared_mutex unlocked once too often.
// Releases happen in destructors, which never throw: those failures are
// raised at the thread's next branch point.
TEST_F(MisuseTest, ALockUsedByAThreadThatDoesNotHoldIt) {
  expect_rows({
      {"a guard moved to another thread, waited with there",
       [](int& line) {
         sync::Mutex<int> m(0);
         sync::Condvar cv;
         auto g = m.lock().unwrap();
         auto h = vorl::thread::spawn([&cv, &line, g = std::move(g)]() mutable {
           line = __LINE__ + 1;
           (void)cv.wait_for(g, 1ms);
         });
         std::move(h).join();
       },
       "`vorl::sync::Condvar` waited with a lock the thread does not hold: wait_for"},
      {"a mutex guard dropped on another thread",
       [](int&) {
         sync::Mutex<int> m(0);
         auto g = m.lock().unwrap();
         auto h = vorl::thread::spawn([g = std::move(g)] {});
         std::move(h).join();
       },
       "`vorl::sync::Mutex` unlocked by thread #1, which does not hold it", false},
      {"a write guard dropped on another thread",
       [](int&) {
         sync::RwLock<int> l(0);
         auto g = l.write();
         auto h = vorl::thread::spawn([g = std::move(g)] {});
         std::move(h).join();
       },
       "`vorl::sync::RwLockWriteGuard` dropped by thread #1, which does not hold it for writing", false},
      {"a read guard dropped on another thread",
       [](int&) {
         sync::RwLock<int> l(0);
         auto g = l.read();
         auto h = vorl::thread::spawn([g = std::move(g)] {});
         std::move(h).join();
       },
       "`vorl::sync::RwLockReadGuard` dropped by thread #1, which does not hold it for reading", false},
      {"shared_mutex unlocked twice",
       [](int&) {
         sync::shared_mutex m;
         m.lock();
         m.unlock();
         m.unlock();
         vorl::thread::yield_now();
       },
       "`vorl::sync::shared_mutex` unlock by thread #0, which does not hold it for writing", false},
      {"shared_mutex unlock_shared while holding it for writing",
       [](int&) {
         sync::shared_mutex m;
         m.lock();
         m.unlock_shared();
         vorl::thread::yield_now();
       },
       "`vorl::sync::shared_mutex` unlock_shared by thread #0, which does not hold it for reading", false},
  });
}

}  // namespace
}  // namespace vorl::rt::misuse
