// Tests of checkpoint files: the encoding round-trips a path and the
// reduction's records, files that are not checkpoints or were made with other
// settings (another reduction among them) are clear errors, and (in builds
// with checkpoints) a check stopped and resumed explores exactly the
// executions of one uninterrupted check. rt/reduction_test.cpp resumes
// reduced checks.
#include "checkpoint.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
      {edit("\"version\": 1", "\"version\": 3"), "checkpoint version 3 is not supported (expected 1 or 2)"},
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

using rt::reduction::Footprint;
using rt::reduction::Side;
using rt::reduction::Touch;

// Records for sample_path(): its two scheduling entries have some, its load
// and spurious entries none.
std::vector<Side> sample_records() {
  std::vector<Side> out(4);
  out[0].next[0] = Footprint{3, Touch::Write};
  out[0].next[1] = Footprint{7, Touch::Try};
  out[0].also[1] = Footprint{2, Touch::Release};
  out[0].wide = 0b10;
  out[3].sleep = 0b01000;
  out[3].next[1] = Footprint{};  // a thread's first step touches nothing
  out[3].next[3] = Footprint{0, Touch::Signal};
  out[3].also[3] = Footprint{4294967294u, Touch::Opaque};
  return out;
}

TEST(CheckpointFile, RoundTripsTheReductionsRecords) {
  Builder b;
  b.reduction = Reduction::Source;
  const rt::path::Path path = sample_path();
  const std::vector<Side> records = sample_records();
  const std::string text = encode(path, 9, b, &records);
  EXPECT_NE(text.find("\"version\": 2,"), std::string::npos) << text;
  EXPECT_NE(text.find(", \"reduction\": \"source\"},"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"sleep\": 8, \"wide\": 0, \"next\": [null, null, null, [0, \"signal\"], null], "
                      "\"also\": [null, null, null, [4294967294, \"opaque\"], null]}"),
            std::string::npos)
      << text;
  const Saved saved = decode(text, b, "f.json");
  ASSERT_TRUE(saved.records.has_value());
  ASSERT_EQ(saved.records->size(), 4u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*saved.records)[i].sleep, records[i].sleep);
    EXPECT_EQ((*saved.records)[i].wide, records[i].wide);
    EXPECT_EQ((*saved.records)[i].next, records[i].next);
    EXPECT_EQ((*saved.records)[i].also, records[i].also);
  }
  rt::path::Path again(1000, std::nullopt, true);
  again.restore(saved.entries);
  EXPECT_EQ(encode(again, 9, b, &*saved.records), text);

  // A reduced check without records (every interleaving) names its mode all
  // the same; a check without a reduction writes the file it always wrote.
  b.reduction = Reduction::Every;
  const std::string every = encode(path, 9, b);
  EXPECT_NE(every.find(", \"reduction\": \"every\"},"), std::string::npos) << every;
  EXPECT_FALSE(decode(every, b, "f.json").records.has_value());
  EXPECT_EQ(encode(path, 9, Builder{}).find("reduction"), std::string::npos);
}

TEST(CheckpointFile, RecordsThatDoNotFitAreClearErrors) {
  Builder sleep;
  sleep.reduction = Reduction::Sleep;
  Builder source;
  source.reduction = Reduction::Source;
  const Builder none;
  const std::vector<Side> records = sample_records();
  const std::string good = encode(sample_path(), 7, sleep, &records);
  const std::string plain = encode(sample_path(), 7, none);
  const auto edit = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Row {
    std::string text;
    const Builder& b;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {good, source, "made with other settings: reduction is sleep there and source here"},
      {good, none, "made with other settings: reduction is sleep there and none here"},
      {plain, sleep, "made with other settings: reduction is none there and sleep here"},
      {edit(", \"reduction\": \"sleep\"}", "}"), sleep, "missing field `reduction`"},
      {edit("\"records\": [\n    {", "\"records\": [\n    null,\n    {"), sleep,
       "the reduction has not one record per path entry"},
      {edit(",\n    null,\n    null,", ",\n    {},\n    null,"), sleep,
       "reduction record 1 is not null, but its path entry is no scheduling entry"},
      {edit("\"sleep\": 8", "\"sleep\": 32"), sleep, "`sleep` is out of range"},
      {edit("[0, \"signal\"]", "[0, \"signals\"]"), sleep, "a footprint's touch `signals` is not known"},
      {edit("[0, \"signal\"]", "[0]"), sleep, "a footprint is not [object, touch]"},
      {edit("[0, \"signal\"]", "[4294967296, \"signal\"]"), sleep, "a footprint's object is out of range"},
      {edit("\"next\": [null, null, null, [0, \"signal\"], null]", "\"next\": [null]"), sleep,
       "`next` must have 5 footprints"},
      {edit("\"reduction\": {\"records\"", "\"reduction\": {\"record\""), sleep, "missing field `records`"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::panic_message([&] { decode(row.text, row.b, "ck.json"); }),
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
    EXPECT_EQ(counter_failure(), "invalid value for `VORL_CHECKPOINT_FILE`: " + file +
                                     ": this build has no checkpoints (configure with -DVORL_CHECKPOINT=ON to "
                                     "compile them in)");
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

// A file saved by a check with one reduction is refused by a check with
// another, and one whose records were lost or do not belong is refused too.
TEST_F(CheckpointTest, ResumedCheckWithAnotherReductionRefusesTheFile) {
  if constexpr (!COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_checkpoint_mode_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(file);
  env.set("VORL_CHECKPOINT_FILE", file);
  env.set("VORL_CHECKPOINT_INTERVAL", "2");
  env.set("VORL_MAX_PERMUTATIONS", "3");
  env.set("VORL_REDUCTION", "sleep");
  ASSERT_EQ(counter_failure(), "<no panic>");
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto text = [&file] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto write = [&file](const std::string& t) { std::ofstream(file, std::ios::trunc) << t; };
  const std::string refused = "invalid value for `VORL_CHECKPOINT_FILE`: " + file + ": ";

  env.set("VORL_REDUCTION", "source");
  EXPECT_EQ(counter_failure(), refused + "made with other settings: reduction is sleep there and source here");
  unsetenv("VORL_REDUCTION");
  EXPECT_EQ(counter_failure(), refused + "made with other settings: reduction is sleep there and none here");

  const std::size_t section = text.find(",\n  \"reduction\": {");
  ASSERT_NE(section, std::string::npos) << text;
  env.set("VORL_REDUCTION", "sleep");
  write(text.substr(0, section) + "\n}\n");
  EXPECT_EQ(counter_failure(), refused + "the records of the reduction are missing");
  std::string every = text;
  every.replace(every.find("\"reduction\": \"sleep\""), 20, "\"reduction\": \"every\"");
  write(every);
  env.set("VORL_REDUCTION", "every");
  EXPECT_EQ(counter_failure(), refused + "it has records of a reduction, but this check keeps none");

  // The file as it was resumes the check it came from.
  write(text);
  env.set("VORL_REDUCTION", "sleep");
  unsetenv("VORL_MAX_PERMUTATIONS");
  EXPECT_EQ(counter_failure(), "<no panic>");
  EXPECT_FALSE(std::filesystem::exists(file));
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
