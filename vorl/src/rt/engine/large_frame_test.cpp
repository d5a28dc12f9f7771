// Tests of model-thread stacks against code built without stack-clash
// protection (this file is compiled with -fno-stack-clash-protection, see
// vorl/src/CMakeLists.txt): a function whose one large frame is written only
// at its low end moves the stack pointer far below the stack in one step and
// then writes there. The guard region below every stack is larger than such a
// frame, so the write faults in it and fails the check with the overflow
// report, instead of killing the process or writing into whatever lies below
// (another model thread's stack among others), and the next check runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "test_support.hpp"
#include "vorl/platform/coro/sanitizers.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::scheduler {
namespace {

using test::literally;
using test::overflow_report;

using test::executions;
using test::model_failure;
using LargeFrameDeathTest = test::EnvTest;

// One frame of `Bytes` whose lowest byte alone is written.
template <std::size_t Bytes>
[[gnu::noinline]] int touch_low_end() {
  volatile char frame[Bytes];
  frame[0] = 1;
  return frame[0];
}

// A frame of 1 MiB in each of three threads; the body's thread, which gets to
// its frame first, has the other two's stacks mapped next to its own.
void three_threads_with_large_frames() {
  auto a = vorl::thread::spawn([] { return touch_low_end<1024 * 1024>(); });
  auto b = vorl::thread::spawn([] { return touch_low_end<1024 * 1024>(); });
  touch_low_end<1024 * 1024>();
  std::move(a).join();
  std::move(b).join();
}


TEST_F(LargeFrameDeathTest, AFrameWrittenAtItsLowEndFailsOnlyThatCheck) {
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
      {"200 KiB on a 64 KiB stack", "64K", [] { touch_low_end<200 * 1024>(); }, overflow_report(0, 64 * 1024)},
      {"1 MiB on a 64 KiB stack, in a spawned thread", "64K",
       [] { std::move(vorl::thread::spawn([] { return touch_low_end<1024 * 1024>(); })).join(); },
       overflow_report(1, 64 * 1024)},
      {"8 MiB on a 1 MiB stack", nullptr, [] { touch_low_end<8 * 1024 * 1024>(); },
       overflow_report(0, 1024 * 1024)},
      {"1 MiB in every thread, on 256 KiB stacks", "256K", three_threads_with_large_frames,
       overflow_report(0, 256 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (c.stack_size != nullptr) env.set("VORL_STACK_SIZE", c.stack_size);
          env.set("VORL_TRACE", "off");
          const std::string report = model_failure(c.body);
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

}  // namespace
}  // namespace vorl::rt::scheduler
