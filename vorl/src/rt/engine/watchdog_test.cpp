// Tests of the watchdog: a check whose model threads block the OS thread on a
// real lock is reported, with each model thread's last position, and the
// process ends; a check that is slow but keeps making model operations, and a
// check that has ended, are not; the report's text for a given watch.
#include "rt/engine/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::watchdog {
namespace {

using WatchdogDeathTest = test::EnvTest;
using std::memory_order_relaxed;

// Two model threads take one std::mutex around a model operation: in the
// interleaving where one holds it and the other asks for it, the OS thread
// that runs both blocks for ever.
void two_threads_and_a_real_lock() {
  auto m = std::make_shared<std::mutex>();
  auto n = std::make_shared<sync::atomic::AtomicUsize>(0);
  auto h = vorl::thread::spawn([m, n] {
    const std::lock_guard<std::mutex> held(*m);
    n->fetch_add(1, memory_order_relaxed);
  });
  {
    const std::lock_guard<std::mutex> held(*m);
    n->fetch_add(1, memory_order_relaxed);
  }
  std::move(h).join();
}

TEST_F(WatchdogDeathTest, ARealLockThatBlocksTheCheckIsReportedAndEndsTheProcess) {
  const std::string head =
      "vorl: watchdog: the check on OS thread `[^`]+` made no model operation for 1 s \\(iteration [0-9]+\\)\n";
  const std::string cause =
      "  likely cause: a real lock \\(std::mutex, std::shared_mutex, \\.\\.\\.\\) or a blocking system call in the "
      "code under test blocks the OS thread that runs every model thread of the check, .*use vorl::sync::Mutex.*\n"
      "  the process ends with exit status 101; .*VORL_WATCHDOG.*\n$";
  // With positions: each thread's last model operation. In the first
  // interleaving that blocks, the body's thread holds the lock at its
  // fetch_add and the spawned thread, running, asks for it before any model
  // operation of its own.
  const std::string here = "vorl/src/rt/engine/watchdog_test\\.cpp:[0-9]+:[0-9]+";
  EXPECT_EXIT(
      {
        env.set("VORL_WATCHDOG", "1");
        env.set("VORL_LOCATION", "1");
        vorl::model(two_threads_and_a_real_lock);
        std::exit(0);
      },
      testing::ExitedWithCode(EXIT_STATUS),
      "^" + head + "  thread #0: last model operation at " + here + "\n" +
          "  thread #1 \\(running\\): no model operation with a position yet\n" + cause);
  // Without positions: how to get them.
  EXPECT_EXIT(
      {
        env.set("VORL_WATCHDOG", "1");
        vorl::model(two_threads_and_a_real_lock);
        std::exit(0);
      },
      testing::ExitedWithCode(EXIT_STATUS),
      "^" + head + "  thread #0: position not recorded\n" + "  thread #1 \\(running\\): position not recorded\n" +
          "  positions are recorded with VORL_LOCATION=1: run the check again with it to see them\n" + cause);
}

// Only a whole period without a scheduling decision counts: an execution that
// takes longer than the period, with model operations in between, is not
// reported, nor is a check that has ended, nor one with the watchdog off.
TEST_F(WatchdogDeathTest, SlowChecksThatGoOnAndEndedChecksAreNotReported) {
  EXPECT_EXIT(
      {
        env.set("VORL_WATCHDOG", "1");
        vorl::model([] {
          sync::atomic::AtomicUsize n(0);
          for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            n.fetch_add(1, memory_order_relaxed);
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        env.set("VORL_WATCHDOG", "0");
        vorl::model([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
        std::fprintf(stderr, "done\n");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^done\n$");
}

TEST(Watchdog, TheReportNamesEachThreadsLastPositionAndTheRunningOne) {
  static const location::Position first{"src/a.cpp", 12, 5};
  static const location::Position second{"src/b.cpp", 40, 9};
  Watch w;
  w.os_thread = ::pthread_self();
  w.locations = true;
  new_execution(w, 7);
  note_resume(w, 0, 3);
  note_decision(w, 0, location::Location{&first});
  note_resume(w, 2, 3);
  note_decision(w, 2, location::Location{&second});
  // A decision without a position keeps the thread's last one.
  note_decision(w, 2, location::Location{});
  EXPECT_EQ(w.progress.load(), 3u);
  const std::string report = watchdog::report(w, std::chrono::seconds(10));
  const std::string threads =
      "  thread #0: last model operation at src/a.cpp:12:5\n"
      "  thread #1: no model operation with a position yet\n"
      "  thread #2 (running): last model operation at src/b.cpp:40:9; it has run since without reaching another\n"
      "  likely cause: ";
  EXPECT_NE(report.find("made no model operation for 10 s (iteration 7)\n" + threads), std::string::npos) << report;
  EXPECT_EQ(report.find("VORL_LOCATION=1"), std::string::npos) << report;

  // A new execution forgets the positions of the one before.
  new_execution(w, 8);
  EXPECT_NE(watchdog::report(w, std::chrono::seconds(10)).find("  thread #0: no model operation with a position yet\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vorl::rt::watchdog
