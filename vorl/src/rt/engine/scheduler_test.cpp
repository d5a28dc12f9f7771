// Tests of the scheduler's model-thread stacks: an overflow, by deep
// recursion or by one frame larger than the stack, fails the check with a report naming the thread, its stack size
// and the setting that raises it, and the process goes on to the next check.
// Each case runs in a child process, where an overflow that is not caught
// would kill it (or corrupt memory and let the check pass). The failing
// execution's trace, run again, overflows the same way.
#include "rt/engine/scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/coro/sanitizers.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::scheduler {
namespace {

using test::literally;
using test::overflow_report;

using test::executions;
using test::model_failure;
using test::panic_message;
using model_::Builder;
using SchedulerDeathTest = test::EnvTest;

[[gnu::noinline]] int recurse_forever(int n) {
  volatile char pad[256];
  pad[0] = static_cast<char>(n);
  if (n == std::numeric_limits<int>::max()) return pad[0];
  return recurse_forever(n + 1) + pad[0];
}

// One frame far larger than a 64 KiB stack (this file is built with
// stack-clash protection, which probes the frame's pages in turn); its lowest
// byte is written first.
[[gnu::noinline]] int touch_big_frame() {
  volatile char frame[512 * 1024];
  frame[0] = 1;
  frame[sizeof frame - 1] = 2;
  return frame[0] + frame[sizeof frame - 1];
}

// A frame of 256 KiB, written at both ends.
[[gnu::noinline]] int touch_frame() {
  volatile char frame[256 * 1024];
  frame[0] = 1;
  frame[sizeof frame - 1] = 2;
  return frame[0] + frame[sizeof frame - 1];
}


TEST_F(SchedulerDeathTest, AStackOverflowFailsOnlyThatCheck) {
  if constexpr (coro::detail::SANITIZER_HANDLES_SEGV) {
    GTEST_SKIP() << "this build's sanitizer reports stack overflows itself";
  }
  struct Case {
    const char* name;
    const char* stack_size;  // VORL_STACK_SIZE, or null
    std::function<void()> body;
    std::string report;
  };
  const Case cases[] = {
      {"recursion in the first thread", nullptr, [] { recurse_forever(0); }, overflow_report(0, 1024 * 1024)},
      {"recursion in a spawned thread", "64K",
       [] { std::move(vorl::thread::spawn([] { recurse_forever(0); })).join(); }, overflow_report(1, 64 * 1024)},
      {"one frame larger than the stack", "64k", [] { touch_big_frame(); },
       overflow_report(0, 64 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (c.stack_size != nullptr) env.set("VORL_STACK_SIZE", c.stack_size);
          const std::string report = model_failure(c.body);
          // The same OS thread goes on checking, on the same pooled stacks.
          const std::size_t runs = executions([] {
            auto n = std::make_shared<sync::atomic::AtomicUsize>(0);
            auto h = vorl::thread::spawn([n] { n->fetch_add(1, std::memory_order_relaxed); });
            n->fetch_add(1, std::memory_order_relaxed);
            std::move(h).join();
          });
          std::fprintf(stderr, "[%s] then %zu executions\n", report.c_str(), runs);
          std::exit(0);
        },
        testing::ExitedWithCode(0), literally("[" + c.report + "] then 4 executions") + "\n$");
  }
}

// Spawns `n` threads that each touch a 256 KiB frame, as the spawner does, and
// joins them.
void spawn_and_touch(int n) {
  std::vector<vorl::thread::JoinHandle<int>> handles;
  for (int i = 0; i < n; ++i) handles.push_back(vorl::thread::spawn([] { return touch_frame(); }));
  touch_frame();
  for (auto& h : handles) std::move(h).join();
}

// A check takes over the coroutines, stacks and tables that the check before
// it on the same OS thread left, but only where that changes nothing: a
// smaller stack kept is not used for a larger one, and a lower thread limit
// holds whatever table was kept.
TEST(SchedulerReuse, ACheckSeesItsOwnLimitsWhateverTheCheckBeforeLeft) {
  Builder small = Builder::new_();
  small.stack_size = 64 * 1024;
  small.check([] {
    std::vector<vorl::thread::JoinHandle<std::monostate>> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(vorl::thread::spawn([] {}));
    for (auto& h : handles) std::move(h).join();
  });
  // 256 KiB frames in every thread: on a kept 64 KiB stack they would
  // overflow.
  Builder large = Builder::new_();
  large.max_threads = 5;
  large.check([] { spawn_and_touch(4); });

  Builder narrow = Builder::new_();
  narrow.max_threads = 2;
  EXPECT_EQ(panic_message([&] { narrow.check([] { spawn_and_touch(2); }); }),
            "too many threads: an execution may have at most 2 threads, the body's own included and ended threads "
            "counted; this spawn would make 3");
  // And the default check after it still runs five threads.
  large.check([] { spawn_and_touch(4); });
}

}  // namespace
}  // namespace vorl::rt::scheduler
