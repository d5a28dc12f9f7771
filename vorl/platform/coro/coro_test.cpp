// Tests of vorl::coro: value handover, is_done(), exceptions out of resume(),
// per-coroutine exception state, destroying without running, the stack pool,
// alignment and control words at entry, nested coroutines, misuse, overflow.
#include "vorl/platform/coro/coro.hpp"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfenv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorl/platform/coro/sanitizers.hpp"
#include "vorl/platform/coro/stack.hpp"

namespace vorl::coro {
namespace {

// A coroutine running a std::function.
struct Task {
  std::function<void()> body;
  Coroutine co;
  explicit Task(std::function<void()> f, std::optional<std::size_t> words = std::nullopt)
      : body(std::move(f)), co(&Task::run, this, words) {}
  static void run(void* self) { static_cast<Task*>(self)->body(); }
};

// Hides a pointer's provenance, so the compiler cannot fold an alignment test
// it believes it knows the answer to.
std::uintptr_t opaque_address(const void* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  __asm__ volatile("" : "+r"(v));
  return v;
}

// Every test must leave the thread outside coroutines with a clean exception
// state: that is what resume() restores on every way out.
class CoroutineTest : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_FALSE(in_coroutine());
    EXPECT_EQ(std::uncaught_exceptions(), 0);
    EXPECT_FALSE(std::current_exception());
  }
};

// Suite names start with "coro" so that `ctest -R coro` selects them.
using coro = CoroutineTest;
using coro_DeathTest = CoroutineTest;

TEST_F(coro, SuspendReturnsTheValueOfEachResume) {
  int a = 1;
  int b = 2;
  // The first resume starts the entry; its value has no suspend() to go to.
  const std::vector<void*> handed = {&a, nullptr, &b, &b, nullptr, &a};
  std::vector<void*> received;
  bool inside = false;
  Task t([&] {
    inside = in_coroutine();
    for (std::size_t i = 1; i < handed.size(); ++i) {
      void* v = suspend();
      received.push_back(v);
      // Hand something back through what was handed over.
      if (v != nullptr) ++*static_cast<int*>(v);
    }
  });
  EXPECT_FALSE(in_coroutine());
  for (void* v : handed) t.co.resume(v);
  EXPECT_TRUE(inside);
  EXPECT_TRUE(t.co.is_done());
  EXPECT_EQ(received, std::vector<void*>(handed.begin() + 1, handed.end()));
  EXPECT_EQ(a, 2);  // once as the last value; the first resume's value is dropped
  EXPECT_EQ(b, 4);
}

TEST_F(coro, IsDoneOnlyAfterTheEntryReturns) {
  for (int suspends : {0, 1, 3}) {
    SCOPED_TRACE(suspends);
    int resumed = 0;
    Task t([&] {
      for (int i = 0; i < suspends; ++i) suspend();
    });
    EXPECT_FALSE(t.co.is_done()) << "created";
    for (; resumed < suspends; ++resumed) {
      t.co.resume();
      EXPECT_FALSE(t.co.is_done()) << "after resume " << resumed;
    }
    t.co.resume();
    EXPECT_TRUE(t.co.is_done());
  }
}

struct NotAnException {
  int code;
};

// The exception that leaves resume() is the object the entry threw.
template <class E>
void expect_propagates_unchanged(const E& thrown, int suspends_first) {
  const void* address_inside = nullptr;
  Task t([&] {
    for (int i = 0; i < suspends_first; ++i) suspend();
    try {
      throw thrown;
    } catch (const E& e) {
      address_inside = &e;
      throw;
    }
  });
  for (int i = 0; i < suspends_first; ++i) {
    t.co.resume();
    ASSERT_FALSE(t.co.is_done());
  }
  try {
    t.co.resume();
    ADD_FAILURE() << "resume() did not throw";
  } catch (const E& e) {
    EXPECT_EQ(&e, address_inside);
  }
  EXPECT_TRUE(t.co.is_done());
}

TEST_F(coro, ExceptionLeavesResumeAsTheSameObject) {
  for (int suspends : {0, 2}) {
    SCOPED_TRACE(suspends);
    expect_propagates_unchanged(std::runtime_error("boom"), suspends);
    expect_propagates_unchanged(42, suspends);
    expect_propagates_unchanged(NotAnException{7}, suspends);
  }
  Task t([] { throw std::logic_error("the message"); });
  try {
    t.co.resume();
    ADD_FAILURE() << "resume() did not throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the message");
  }
}

// Throws and catches on whatever stack it is called, checking the exception
// state it sees there is that of a context with no exception of its own.
void throw_and_catch_own(const char* text) {
  EXPECT_EQ(std::uncaught_exceptions(), 0);
  EXPECT_FALSE(std::current_exception());
  try {
    throw std::runtime_error(text);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), text);
    EXPECT_EQ(std::uncaught_exceptions(), 0);
  }
  EXPECT_FALSE(std::current_exception());
}

TEST_F(coro, SuspendingWhileAnExceptionPropagatesKeepsItToTheCoroutine) {
  struct SuspendsInDestructor {
    int* before;
    int* after;
    ~SuspendsInDestructor() {
      *before = std::uncaught_exceptions();
      suspend();
      *after = std::uncaught_exceptions();
    }
  };
  int before = -1;
  int after = -1;
  Task a([&] {
    SuspendsInDestructor s{&before, &after};
    throw std::runtime_error("from A");
  });
  a.co.resume();  // A suspends in the destructor, mid-unwinding
  ASSERT_FALSE(a.co.is_done());
  EXPECT_EQ(before, 1);

  throw_and_catch_own("from the resumer");
  Task b([] { throw_and_catch_own("from B"); });
  b.co.resume();
  EXPECT_TRUE(b.co.is_done());

  try {
    a.co.resume();
    ADD_FAILURE() << "A's exception did not come out of resume()";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from A");
  }
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(a.co.is_done());
}

TEST_F(coro, RethrowInACatchBlockRethrowsTheCoroutinesOwnException) {
  auto suspends_in_catch = [](const char* text) {
    return [text] {
      try {
        throw std::runtime_error(text);
      } catch (...) {
        suspend();
        try {
          std::rethrow_exception(std::current_exception());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), text);
        }
        throw;
      }
    };
  };
  Task a(suspends_in_catch("A"));
  Task b(suspends_in_catch("B"));
  a.co.resume();
  b.co.resume();  // B's exception is caught after A's: resuming A first tests the order
  throw_and_catch_own("from the resumer");
  for (Task* t : {&a, &b}) {
    const char* expected = t == &a ? "A" : "B";
    try {
      t->co.resume();
      ADD_FAILURE() << "no exception from " << expected;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), expected);
    }
  }
}

struct SetsFlagWhenDestroyed {
  bool* flag;
  ~SetsFlagWhenDestroyed() { *flag = true; }
};

TEST_F(coro, DestroyingRunsNoMoreOfTheCoroutine) {
  for (int resumes : {0, 1}) {
    SCOPED_TRACE(resumes);
    bool started = false;
    bool destructor_ran = false;
    bool continued = false;
    {
      Task t([&] {
        started = true;
        SetsFlagWhenDestroyed on_stack{&destructor_ran};
        suspend();
        continued = true;
      });
      for (int i = 0; i < resumes; ++i) t.co.resume();
      EXPECT_FALSE(t.co.is_done());
    }
    EXPECT_EQ(started, resumes > 0);
    EXPECT_FALSE(destructor_ran);
    EXPECT_FALSE(continued);
  }
}

struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  ~Counted() { --live; }
};

TEST_F(coro, DestroyingEndsTheCatchBlocksTheCoroutineWasSuspendedIn) {
  {
    Task t([] {
      try {
        throw Counted();
      } catch (const Counted&) {
        try {
          throw Counted();
        } catch (const Counted&) {
          suspend();
        }
      }
    });
    t.co.resume();
    EXPECT_EQ(Counted::live, 2);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST_F(coro, StacksComeBackFromThePool) {
  auto frame_address = [](std::optional<std::size_t> words) {
    std::uintptr_t address = 0;
    Task t([&] { address = opaque_address(__builtin_frame_address(0)); }, words);
    t.co.resume();
    return address;
  };
  const std::uintptr_t first = frame_address(std::nullopt);
  EXPECT_EQ(frame_address(std::nullopt), first);
  EXPECT_EQ(frame_address(DEFAULT_STACK_WORDS), first);
  EXPECT_NE(frame_address(DEFAULT_STACK_WORDS * 2), first);

  // Once the pool holds enough stacks, create/run/destroy cycles of a few
  // coroutines at a time map nothing.
  auto round = [] {
    Task a([] { suspend(); });
    Task b([] {});
    a.co.resume();
    b.co.resume();
  };
  round();
  const auto mapped = detail::pool_stats().mapped;
  for (int i = 0; i < 100; ++i) round();
  if (VORL_CORO_HAS_ASAN) {
    // Under the leak checker a stack abandoned mid-run (a's) is kept, never reused.
    EXPECT_EQ(detail::pool_stats().mapped, mapped + 100);
  } else {
    EXPECT_EQ(detail::pool_stats().mapped, mapped);
  }
  EXPECT_GE(detail::pool_stats().pooled, 1u);

  // Live coroutines never share a stack.
  std::uintptr_t x = 0;
  std::uintptr_t y = 0;
  Task tx([&] { x = opaque_address(__builtin_frame_address(0)); });
  Task ty([&] { y = opaque_address(__builtin_frame_address(0)); });
  tx.co.resume();
  ty.co.resume();
  EXPECT_NE(x, y);
}

// Suspends `depth` frames deep, each frame holding a buffer; under
// AddressSanitizer each leaves poisoned redzones behind if never returned from.
[[gnu::noinline]] void suspend_deep(int depth) {
  volatile char buffer[512];
  buffer[0] = static_cast<char>(depth);
  if (depth == 0) {
    suspend();
  } else {
    suspend_deep(depth - 1);
  }
  buffer[1] = buffer[0];
}

TEST_F(coro, AReusedStackCarriesNothingOfItsLastCoroutine) {
  {
    Task deep([] { suspend_deep(8); });
    deep.co.resume();
  }  // destroyed with nine frames still on its stack
  // The pool hands that stack out again: no byte of it may still be poisoned.
  const detail::Stack stack = detail::acquire_stack(DEFAULT_STACK_WORDS);
  EXPECT_EQ(detail::asan_first_poisoned(stack.lo, static_cast<std::size_t>(stack.hi - stack.lo)), nullptr);
  detail::release_stack(stack);

  std::size_t sum = 0;
  Task wide([&] {
    char buffer[16 * 1024];
    std::memset(buffer, 1, sizeof buffer);
    for (char c : buffer) sum += static_cast<std::size_t>(c);
  });
  wide.co.resume();
  EXPECT_EQ(sum, 16u * 1024u);
}

struct AlignmentSeen {
  std::uintptr_t frame = 1;
  std::uintptr_t local = 1;
};

// A plain entry, so that no function between the coroutine's start and this
// check can have realigned the stack (AddressSanitizer frames realign).
void record_alignment(void* arg) {
  auto* seen = static_cast<AlignmentSeen*>(arg);
  // The frame pointer is rsp at entry minus 8: aligned to 16 exactly when the
  // function was entered with rsp+8 aligned to 16.
  seen->frame = opaque_address(__builtin_frame_address(0)) % 16;
  alignas(std::max_align_t) volatile char aligned[alignof(std::max_align_t)] = {};
  seen->local = opaque_address(const_cast<const char*>(aligned)) % alignof(std::max_align_t);
}

// reset() re-arms an ended coroutine on its own stack: a fresh run, values
// handed over again, and an exception of the new run still leaves resume().
TEST_F(coro, ResetRunsANewEntryOnTheSameStack) {
  std::uintptr_t frame = 0;
  void* received = nullptr;
  Task t([&] { frame = opaque_address(__builtin_frame_address(0)); });
  t.co.resume();
  ASSERT_TRUE(t.co.is_done());
  const std::uintptr_t first = frame;

  t.body = [&] {
    frame = opaque_address(__builtin_frame_address(0));
    received = suspend();
  };
  t.co.reset(&Task::run, &t);
  EXPECT_FALSE(t.co.is_done());
  t.co.resume();
  EXPECT_EQ(frame, first);
  int value = 7;
  t.co.resume(&value);
  EXPECT_EQ(received, &value);
  EXPECT_TRUE(t.co.is_done());

  t.body = [] { throw std::runtime_error("second run"); };
  t.co.reset(&Task::run, &t);
  EXPECT_THROW(t.co.resume(), std::runtime_error);
  EXPECT_TRUE(t.co.is_done());
}

TEST_F(coro, EntryRunsWithTheAbiStackAlignment) {
  for (std::optional<std::size_t> words : {std::optional<std::size_t>{}, std::optional<std::size_t>{1001},
                                           std::optional<std::size_t>{4097}}) {
    SCOPED_TRACE(words.value_or(0));
    AlignmentSeen seen;
    Coroutine c(&record_alignment, &seen, words);
    c.resume();
    EXPECT_EQ(seen.frame, 0u);
    EXPECT_EQ(seen.local, 0u);
  }
}

TEST_F(coro, ControlWordsStartAsTheCreatorsAndStayPerContext) {
  // The x87 rounding control (which fegetround reads) and MXCSR's.
  using Rounding = std::pair<int, unsigned>;
  auto rounding = [] { return Rounding{std::fegetround(), (_mm_getcsr() >> 13) & 3u}; };
  auto expected = [](int mode) { return Rounding{mode, static_cast<unsigned>(mode >> 10) & 3u}; };
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    const int own = mode == FE_DOWNWARD ? FE_UPWARD : FE_DOWNWARD;
    Rounding at_entry;
    Rounding after_suspend;
    ASSERT_EQ(std::fesetround(mode), 0);
    Task t([&] {
      at_entry = rounding();
      std::fesetround(own);
      suspend();
      after_suspend = rounding();
    });
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    t.co.resume();
    EXPECT_EQ(rounding(), expected(FE_TONEAREST));
    t.co.resume();
    EXPECT_EQ(rounding(), expected(FE_TONEAREST));
    EXPECT_EQ(at_entry, expected(mode));
    EXPECT_EQ(after_suspend, expected(own));
  }
}

TEST_F(coro, CoroutinesResumeCoroutines) {
  std::vector<std::string> log;
  int handed = 5;
  Task inner([&] {
    log.push_back("inner starts");
    void* v = suspend();  // back to outer, not to the test
    log.push_back(v == &handed ? "inner got the value" : "inner got something else");
    throw std::runtime_error("from inner");
  });
  Task outer([&] {
    log.push_back("outer starts");
    inner.co.resume();
    log.push_back(in_coroutine() ? "outer continues" : "outer lost track");
    suspend();  // back to the test, inner still suspended
    log.push_back("outer resumed");
    try {
      inner.co.resume(&handed);
    } catch (const std::runtime_error& e) {
      log.push_back(std::string("outer caught ") + e.what());
    }
  });
  outer.co.resume();
  log.push_back("test");
  EXPECT_FALSE(inner.co.is_done());
  outer.co.resume();
  EXPECT_TRUE(inner.co.is_done());
  EXPECT_TRUE(outer.co.is_done());
  const std::vector<std::string> want = {"outer starts",  "inner starts",        "outer continues",
                                         "test",          "outer resumed",       "inner got the value",
                                         "outer caught from inner"};
  EXPECT_EQ(log, want);
}

TEST_F(coro, BadStackSizesAndEntriesAreRefused) {
  auto make = [](Coroutine::Entry entry, std::optional<std::size_t> words) { Coroutine c(entry, nullptr, words); };
  auto nothing = [](void*) {};
  EXPECT_THROW(make(nullptr, std::nullopt), std::invalid_argument);
  EXPECT_THROW(make(nothing, 0), std::invalid_argument);
  EXPECT_THROW(make(nothing, std::numeric_limits<std::size_t>::max() / 8), std::length_error);
  EXPECT_THROW(make(nothing, std::numeric_limits<std::size_t>::max()), std::length_error);
}

TEST_F(coro_DeathTest, MisuseEndsTheProcessWithAMessage) {
  EXPECT_DEATH(suspend(), "vorl::coro: suspend\\(\\) called outside a coroutine");
  EXPECT_DEATH(
      {
        Task t([] {});
        t.co.resume();
        t.co.resume();
      },
      "vorl::coro: resume\\(\\) of a coroutine that has ended");
  EXPECT_DEATH(
      {
        Task* self = nullptr;
        self = new Task([&] { delete self; });
        self->co.resume();
      },
      "vorl::coro: a running coroutine was destroyed");
  EXPECT_DEATH(
      {
        Task* self = nullptr;
        self = new Task([&] { self->co.resume(); });
        self->co.resume();
      },
      "vorl::coro: resume\\(\\) of a running coroutine");
}

[[gnu::noinline]] int recurse_forever(int n) {
  volatile char pad[256];
  pad[0] = static_cast<char>(n);
  if (n == std::numeric_limits<int>::max()) return pad[0];
  return recurse_forever(n + 1) + pad[0];
}

TEST_F(coro_DeathTest, StackOverflowFaultsInTheGuardPage) {
  auto overflow = [] {
    Task t([] { recurse_forever(0); });
    t.co.resume();
  };
  if constexpr (detail::SANITIZER_HANDLES_SEGV) {
    EXPECT_DEATH(overflow(), "stack-overflow");
  } else {
    EXPECT_EXIT(overflow(), testing::KilledBySignal(SIGSEGV), "stack overflow in a coroutine");
  }
}

// A fault outside the guard region is not taken for an overflow, even in a
// coroutine set to throw on one: it ends the process as it would without
// coroutines (under a sanitizer, with the sanitizer's own report).
TEST_F(coro_DeathTest, OtherFaultsAreNotOverflows) {
  auto fault = [] {
    Task t([] { *static_cast<volatile int*>(reinterpret_cast<int*>(opaque_address(nullptr) + 16)) = 1; });
    t.co.throw_on_overflow();
    try {
      t.co.resume();
    } catch (const StackOverflow&) {
      std::fprintf(stderr, "taken for an overflow\n");
      std::exit(0);
    }
  };
  if constexpr (VORL_CORO_HAS_ASAN) {
    EXPECT_DEATH(fault(), "AddressSanitizer: SEGV");
  } else if constexpr (VORL_CORO_HAS_TSAN) {
    EXPECT_DEATH(fault(), "ThreadSanitizer: SEGV");
  } else {
    EXPECT_EXIT(fault(), testing::KilledBySignal(SIGSEGV), "^$");
  }
}

// A coroutine set to throw on overflow ends there; the resume that ran it
// throws, and the thread goes on: its stack comes back from the pool, and a
// second overflow on it is caught too (the handler left SIGSEGV unblocked).
// The same on a thread other than the main one, which ThreadSanitizer gives
// no alternate signal stack of its own.
TEST_F(coro_DeathTest, AnOverflowCanEndOnlyTheCoroutine) {
  if constexpr (detail::SANITIZER_HANDLES_SEGV) {
    GTEST_SKIP() << "this build's sanitizer reports stack overflows itself";
  }
  auto rounds = [] {
    for (int round = 0; round < 2; ++round) {
      Task t([] { recurse_forever(0); }, 2048);
      t.co.throw_on_overflow();
      try {
        t.co.resume();
      } catch (const StackOverflow& e) {
        std::fprintf(stderr, "%zu %d %d|", e.stack_bytes, t.co.is_done(), in_coroutine());
      }
    }
    Task after([] { suspend(); });
    after.co.resume();
    after.co.resume();
    std::fprintf(stderr, "%d\n", after.co.is_done());
  };
  EXPECT_EXIT(
      {
        rounds();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^16384 1 0\\|16384 1 0\\|1\n$");
  EXPECT_EXIT(
      {
        std::thread(rounds).join();
        rounds();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^(16384 1 0\\|16384 1 0\\|1\n){2}$");
}

}  // namespace
}  // namespace vorl::coro
