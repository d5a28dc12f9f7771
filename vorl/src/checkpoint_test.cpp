// Tests of checkpoint files: the encoding round-trips a path, files that are
// not checkpoints or were made with other settings are clear errors, and
// (in builds with checkpoints) a check stopped and resumed explores exactly
// the executions of one uninterrupted check.
#include "checkpoint.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::model_::checkpoint {
namespace {

using CheckpointTest = test::EnvTest;
using sync::atomic::AtomicUsize;
constexpr auto relaxed = std::memory_order_relaxed;

// A path with every kind of entry, as step() leaves it.
rt::path::Path sample_path() {
  rt::path::Path path(1000, std::nullopt, true);
  rt::path::Schedule first;
  first.threads = {rt::path::Thread::Visited, rt::path::Thread::Active, rt::path::Thread::Disabled,
                   rt::path::Thread::Disabled, rt::path::Thread::Disabled};
  first.initial_active = 0;
  rt::path::Load load;
  load.values = {2, 0, 1, 0, 0, 0, 0};
  load.len = 3;
  load.pos = 1;
  rt::path::Schedule second;
  second.threads = {rt::path::Thread::Pending, rt::path::Thread::Active, rt::path::Thread::Yield,
                    rt::path::Thread::Skip, rt::path::Thread::Disabled};
  second.preemptions = 1;
  second.prev = rt::Ref<rt::path::Schedule>{0};
  second.exploring = false;
  path.restore({first, load, rt::path::Spurious{true, true}, second});
  return path;
}

TEST(CheckpointFile, RoundTripsAPath) {
  const Builder b;
  const rt::path::Path path = sample_path();
  const std::string text = encode(path, 42, b);
  const Saved saved = decode(text, b, "f.json");
  EXPECT_EQ(saved.iteration, 42u);
  rt::path::Path again(1000, std::nullopt, true);
  again.restore(saved.entries);
  EXPECT_EQ(encode(again, 42, b), text);
  EXPECT_EQ(again.last_schedule(), std::optional(rt::Ref<rt::path::Schedule>{3}));
  EXPECT_NE(text.find("\"format\": \"vorl checkpoint\",\n  \"version\": 1,"), std::string::npos) << text;
}

TEST(CheckpointFile, FilesThatDoNotFitAreClearErrors) {
  const Builder b;
  const std::string good = encode(sample_path(), 7, b);
  const auto edit = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Row {
    std::string text;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"", "not a checkpoint (unexpected end at byte 0)"},
      {"{\"format\": \"vorl checkpoint\"", "not a checkpoint (expected `}` at byte 28)"},
      {"[1, 2]", "the document is not an object"},
      {edit("vorl checkpoint", "other"), "not a checkpoint (unknown `format`)"},
      {edit("\"version\": 1", "\"version\": 2"), "checkpoint version 2 is not supported (expected 1)"},
      {edit("\"iteration\": 7", "\"iteration\": 0"), "`iteration` must be at least 1"},
      {edit("\"max_branches\": 1000", "\"max_branches\": 500"),
       "made with other settings: max_branches is 500 there and 1000 here"},
      {edit("\"preemption_bound\": null", "\"preemption_bound\": 2"),
       "made with other settings: preemption_bound is 2 there and null here"},
      {edit("\"threads\": [5, 4", "\"threads\": [6, 4"), "a thread marker is out of range"},
      {edit("\"threads\": [5, 4", "\"threads\": [4, 4"), "path entry 0 has two active threads"},
      {edit("\"prev\": 0", "\"prev\": 1"), "path entry 3 names an earlier scheduling entry that is not one"},
      {edit("\"pos\": 1", "\"pos\": 3"), "`pos` is out of range"},
      {edit("{\"spurious\"", "{\"other\""), "path entry 2 is not one of schedule, load, spurious"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::panic_message([&] { decode(row.text, b, "ck.json"); }),
              "invalid value for `VORL_CHECKPOINT_FILE`: ck.json: " + row.reason)
        << row.text;
  }
}

// Two threads that each add to a counter and read it: several executions,
// each recorded by what it read.
std::vector<std::string>* seen = nullptr;
void counter_body() {
  auto x = std::make_shared<AtomicUsize>(0);
  auto t = vorl::thread::spawn([x] { return x->fetch_add(1, relaxed) * 10 + x->load(relaxed); });
  const std::size_t mine = x->fetch_add(2, relaxed) * 10 + x->load(relaxed);
  const std::size_t theirs = std::move(t).join();
  seen->push_back(std::to_string(mine) + "/" + std::to_string(theirs));
}

std::vector<std::string> explored() {
  std::vector<std::string> out;
  seen = &out;
  vorl::model(counter_body);
  seen = nullptr;
  return out;
}

std::string counter_failure() {
  std::vector<std::string> ignored;
  seen = &ignored;
  const std::string out = test::model_failure(counter_body);
  seen = nullptr;
  return out;
}

TEST_F(CheckpointTest, StoppedAndResumedExploresWhatOneCheckExplores) {
  const std::string file = testing::TempDir() + "vorl_checkpoint_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(file);
  const std::vector<std::string> whole = explored();
  ASSERT_GT(whole.size(), 6u);

  env.set("VORL_CHECKPOINT_FILE", file);
  env.set("VORL_CHECKPOINT_INTERVAL", "3");
  env.set("VORL_MAX_PERMUTATIONS", "6");
  if constexpr (!COMPILED) {
    EXPECT_EQ(counter_failure(), "not compiled with `checkpoint` feature");
    return;
  }
  std::vector<std::string> parts = explored();
  EXPECT_EQ(parts.size(), 5u);  // stopped before iteration 6
  ASSERT_TRUE(std::filesystem::exists(file));

  // A resumed check with other settings refuses the file.
  env.set("VORL_MAX_BRANCHES", "999");
  EXPECT_EQ(counter_failure(), "invalid value for `VORL_CHECKPOINT_FILE`: " + file +
                ": made with other settings: max_branches is 1000 there and 999 here");
  unsetenv("VORL_MAX_BRANCHES");

  unsetenv("VORL_MAX_PERMUTATIONS");
  const std::vector<std::string> rest = explored();
  parts.insert(parts.end(), rest.begin(), rest.end());
  EXPECT_EQ(parts, whole);
  // A finished check leaves no checkpoint behind: the next one starts afresh.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(explored(), whole);
}

// A failure found after a resume is the one an uninterrupted check finds.
TEST_F(CheckpointTest, ResumedCheckFindsTheSameFailure) {
  if constexpr (!COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_checkpoint_fail_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(file);
  const auto body = [] {
    auto x = std::make_shared<AtomicUsize>(0);
    auto t = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); });
    const std::size_t a = x->load(relaxed);
    const std::size_t b = x->load(relaxed);
    std::move(t).join();
    VORL_ASSERT_EQ(a, b);
  };
  env.set("VORL_TRACE", "off");
  std::size_t runs = 0;
  const std::string whole = test::model_failure([&] { ++runs; body(); });
  ASSERT_GE(runs, 3u);

  env.set("VORL_CHECKPOINT_FILE", file);
  env.set("VORL_CHECKPOINT_INTERVAL", "1");
  env.set("VORL_MAX_PERMUTATIONS", std::to_string(runs - 1));
  std::size_t before = 0;
  EXPECT_EQ(test::model_failure([&] { ++before; body(); }), "<no panic>");
  unsetenv("VORL_MAX_PERMUTATIONS");
  std::size_t after = 0;
  EXPECT_EQ(test::model_failure([&] { ++after; body(); }), whole);
  EXPECT_EQ(before + after, runs);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vorl::model_::checkpoint
