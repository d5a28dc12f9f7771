// Tests of replay tokens: encoding round trips, a failing check's token runs
// exactly the failing execution again, and tokens that are malformed or do
// not fit the body are clear errors naming the step.
#include "rt/engine/replay.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::replay {
namespace {

using sync::atomic::AtomicUsize;
using ReplayTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;

using K = Choice::Kind;

TEST(ReplayToken, RoundTripsEveryChoiceAndLongRuns) {
  std::vector<Choice> choices;
  for (std::uint8_t t = 0; t < THREAD_CAPACITY; ++t) choices.push_back({K::Thread, t});
  choices.push_back({K::Thread, NO_THREAD});
  for (std::uint8_t s = 0; s < 7; ++s) choices.push_back({K::Load, s});
  choices.push_back({K::Spurious, 0});
  choices.push_back({K::Spurious, 1});
  choices.insert(choices.end(), 12, Choice{K::Thread, 1});
  choices.insert(choices.end(), 2, Choice{K::Load, 3});
  const std::string token = encode(choices);
  // One letter per thread up to Y (#24), then the index in brackets.
  std::string threads;
  for (std::size_t t = 0; t < THREAD_CAPACITY; ++t)
    threads += t < 25 ? std::string(1, static_cast<char>('A' + t)) : "[" + std::to_string(t) + "]";
  if constexpr (THREAD_CAPACITY == 5) {
    EXPECT_EQ(threads, "ABCDE");
  }
  EXPECT_EQ(token.substr(0, token.rfind('.')), "1." + threads + "Zabcdefgny" + "B12d2");
  EXPECT_EQ(decode(token), choices);
  EXPECT_EQ(decode(encode({})), std::vector<Choice>{});
}

// Threads from #25 on are written in brackets, which a repeat count may
// follow; a build that holds fewer threads refuses them by name, as it
// refuses the letter of a thread past its limit.
TEST(ReplayToken, ThreadsPastTheLettersAreBracketed) {
  const std::vector<Choice> choices = {{K::Thread, 24}, {K::Thread, 25}, {K::Thread, 25}, {K::Thread, 25},
                                       {K::Thread, 63}, {K::Load, 2},    {K::Thread, 25}};
  const std::string token = encode(choices);
  EXPECT_EQ(token.substr(0, token.rfind('.')), "1.Y[25]3[63]c[25]");
  if constexpr (THREAD_CAPACITY == 64) {
    EXPECT_EQ(decode(token), choices);
  } else {
    // The first thread past the limit: #24 (Y), #25 or #63.
    const std::string past = THREAD_CAPACITY < 25 ? "unexpected character `Y` in the choices"
                                                  : "the choices run thread #" +
                                                        std::to_string(THREAD_CAPACITY == 25 ? 25 : 63) +
                                                        ", but this build holds at most " +
                                                        std::to_string(THREAD_CAPACITY) + " threads (VORL_MAX_THREADS)";
    EXPECT_EQ(test::panic_message([&] { decode(token); }), "invalid value for `VORL_REPLAY`: " + past);
  }
  // Within the build's limit, a bracketed thread round-trips.
  if constexpr (THREAD_CAPACITY > 25) {
    const std::vector<Choice> within = {{K::Thread, 25}, {K::Thread, THREAD_CAPACITY - 1}, {K::Thread, 0}};
    EXPECT_EQ(decode(encode(within)), within);
  }
  // The checksum covers the brackets: a token of another thread does not
  // pass with the first one's digits.
  const std::string t25 = encode({{K::Thread, 25}});
  const std::string t26 = encode({{K::Thread, 26}});
  EXPECT_NE(t25.substr(t25.rfind('.')), t26.substr(t26.rfind('.')));
  struct Row {
    std::string body;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"[25", "a `[` in the choices has no `]`"},
      {"[]", "`[]` is not a thread number in the choices (threads 0 to 24 are letters)"},
      {"[3]", "`[3]` is not a thread number in the choices (threads 0 to 24 are letters)"},
      {"[025]", "`[025]` is not a thread number in the choices (threads 0 to 24 are letters)"},
      {"[2x]", "`[2x]` is not a thread number in the choices"},
      {"[99999999999999999999999]", "`[99999999999999999999999]` is not a thread number in the choices"},
      {"[64]", "the choices run thread #64, but this build holds at most " + std::to_string(THREAD_CAPACITY) +
                   " threads (VORL_MAX_THREADS)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::panic_message([&] { decode("1." + row.body + ".0000"); }),
              "invalid value for `VORL_REPLAY`: " + row.reason)
        << row.body;
  }
}

// A long body's run of one thread, longer than one repeat count may be,
// is written as several counts, each of which decoding accepts.
TEST(ReplayToken, RunsLongerThanARepeatCountSplit) {
  std::vector<Choice> choices(2500001, Choice{K::Thread, 0});
  choices.push_back({K::Load, 0});
  const std::string token = encode(choices);
  EXPECT_EQ(token.substr(0, token.rfind('.')), "1.A1000000A1000000A500001a");
  EXPECT_EQ(decode(token), choices);
}

TEST(ReplayToken, MalformedTokensAreClearErrors) {
  const std::string good = encode({{K::Thread, 0}, {K::Load, 1}});
  const std::string sum = good.substr(good.rfind('.') + 1);
  struct Row {
    std::string token;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"", "not a replay token (expected `<version>.<choices>.<check>`)"},
      {"Aa", "not a replay token (expected `<version>.<choices>.<check>`)"},
      {"1.Aa", "not a replay token (expected `<version>.<choices>.<check>`)"},
      {"2.Aa." + sum, "token version `2` is not supported (expected `1`)"},
      {"1.Aq." + sum, "unexpected character `q` in the choices"},
      {"1.A1a." + sum, "a repeat count must be at least 2"},
      {"1.A99999999." + sum, "a repeat count is too large"},
      {"1.Aa." + sum, "the check digits do not match the choices (the token was altered or cut)"},
      {"1.Aa.zzzz", "the check digits do not match the choices (the token was altered or cut)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::panic_message([&] { decode(row.token); }), "invalid value for `VORL_REPLAY`: " + row.reason)
        << row.token;
  }
}

// Thread #1 increments between two loads of thread #0: the loads differ only
// when #1 preempts #0.
void two_loads() {
  auto x = std::make_shared<AtomicUsize>(0);
  auto t = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
  const std::size_t a = x->load(relaxed);
  const std::size_t b = x->load(relaxed);
  std::move(t).join();
  VORL_ASSERT_EQ(a, b);
}

// The same steps, failing at the very end of its first execution.
void two_loads_then_fail() {
  two_loads();
  vorl::panic("end");
}

struct Outcome {
  std::string failure;
  std::string err;
  std::size_t executions = 0;
};

Outcome run(void (*body)()) {
  auto buffer = std::make_shared<capture::Buffer>();
  Outcome out;
  {
    capture::Scope scope(buffer);
    out.failure = test::model_failure([&out, body] {
      ++out.executions;
      body();
    });
  }
  out.err = buffer->data;
  return out;
}

std::string token_of(const std::string& report) {
  const std::string key = "replay: VORL_REPLAY=";
  const std::size_t at = report.rfind(key);
  if (at == std::string::npos) return "";
  return report.substr(at + key.size(), report.find('\n', at) - at - key.size());
}

// The choices of two_loads' first execution: those of the same steps failing
// at their end, then thread #0's end leaving no thread to run.
std::vector<Choice> first_execution() {
  const Outcome end = run(two_loads_then_fail);
  std::vector<Choice> out = decode(token_of(end.err));
  out.push_back({K::Thread, NO_THREAD});
  return out;
}

TEST_F(ReplayTest, TokenRunsTheFailingExecutionOnce) {
  const std::vector<Choice> first = first_execution();
  const Outcome check = run(two_loads);
  ASSERT_EQ(check.failure, "assertion `left == right` failed\n  left: 0\n right: 1");
  const std::string token = token_of(check.err);
  ASSERT_FALSE(token.empty()) << check.err;

  env.set("VORL_REPLAY", token);
  const Outcome again = run(two_loads);
  EXPECT_EQ(again.failure, check.failure);
  EXPECT_EQ(again.executions, 1u);
  EXPECT_EQ(again.err.rfind("vorl: replayed execution failed\n", 0), 0u) << again.err;
  // The same steps as the failing check's report.
  const auto steps = [](const std::string& report) {
    const std::size_t from = report.find("  steps");
    return report.substr(from, report.find("  replay:") - from);
  };
  EXPECT_EQ(steps(again.err), steps(check.err));
  EXPECT_EQ(token_of(again.err), token);

  // A token of a passing execution replays it, and it passes.
  env.set("VORL_REPLAY", encode(first));
  const Outcome passing = run(two_loads);
  EXPECT_EQ(passing.failure, "<no panic>") << passing.err;
  EXPECT_EQ(passing.executions, 1u);
  EXPECT_EQ(passing.err.rfind("vorl: replayed execution passed\n", 0), 0u) << passing.err;
}

TEST_F(ReplayTest, TokenThatDoesNotFitTheBodyNamesTheStep) {
  const std::vector<Choice> first = first_execution();
  // The body's first branch point is the schedule before its first load.
  ASSERT_GE(first.size(), 3u);
  ASSERT_EQ(first[0].kind, K::Thread);
  ASSERT_EQ(first[1].kind, K::Load);

  const std::string prefix = "invalid value for `VORL_REPLAY`: the token does not fit this body: ";
  struct Row {
    std::vector<Choice> choices;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {{{K::Thread, 3}}, "at step 1, the token runs thread #3, which cannot run here"},
      {{{K::Load, 0}}, "at step 1, the body reaches a thread choice where the token has a load"},
      {{{K::Thread, NO_THREAD}}, "at step 1, the token runs no thread, but thread #0 can run"},
      {{first[0], {K::Load, 5}}, "at step 2, the token reads history slot 5, which this load cannot read"},
      {{first[0]}, "at step 2, the body reaches a load but the token has only 1 steps"},
  };
  for (const Row& row : rows) {
    env.set("VORL_REPLAY", encode(row.choices));
    const Outcome r = run(two_loads);
    EXPECT_EQ(r.failure, prefix + row.detail);
    EXPECT_EQ(r.executions, 1u);
  }

  // A token longer than the execution.
  std::vector<Choice> longer = first;
  longer.push_back({K::Thread, 0});
  env.set("VORL_REPLAY", encode(longer));
  EXPECT_EQ(run(two_loads).failure, prefix + "the execution ended after step " + std::to_string(first.size()) +
                                        " but the token has " + std::to_string(longer.size()) + " steps");

  // A malformed token fails before the body runs.
  env.set("VORL_REPLAY", "1.A.0000");
  const Outcome bad = run(two_loads);
  EXPECT_EQ(bad.failure,
            "invalid value for `VORL_REPLAY`: the check digits do not match the choices (the token was altered or "
            "cut)");
  EXPECT_EQ(bad.executions, 0u);
}

}  // namespace
}  // namespace vorl::rt::replay
