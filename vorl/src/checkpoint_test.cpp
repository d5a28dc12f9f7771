// Tests of checkpoint files: the encoding round-trips a path and the
// reduction's records, files that are not checkpoints or were made with other
// settings (another reduction among them) are clear errors, and (in builds
// with checkpoints) a check stopped and resumed explores exactly the
// executions of one uninterrupted check. rt/reduction_test.cpp resumes
// reduced checks.
#include "checkpoint.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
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

// `text` with its checksum made anew, as after an edit by hand.
std::string reseal(std::string text) {
  constexpr std::string_view lead = ",\n  \"checksum\": \"";
  const std::size_t at = text.rfind(lead);
  if (at == std::string::npos) return text;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest(text.substr(0, at))));
  return text.replace(at + lead.size(), 16, hex);
}

// The footprints `head` of the first slots, then null for each slot up to
// the thread capacity, as a list in the file.
std::string footprints(const std::string& head, std::size_t given) {
  std::string out = "[" + head;
  for (std::size_t t = given; t < rt::THREAD_CAPACITY; ++t) out += ", null";
  return out + "]";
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
  EXPECT_NE(text.find("\"format\": \"vorl checkpoint\",\n  \"version\": 3,"), std::string::npos) << text;
  EXPECT_NE(text.find(", \"reduction\": \"none\"},"), std::string::npos) << text;
  // The two sums close it: the sealed fingerprint, then the checksum.
  const std::size_t fingerprint = text.find(",\n  \"fingerprint\": \"");
  const std::size_t checksum = text.find(",\n  \"checksum\": \"");
  ASSERT_NE(fingerprint, std::string::npos) << text;
  EXPECT_EQ(checksum, fingerprint + 37) << text;
  EXPECT_EQ(text.size(), checksum + 37) << text;
  EXPECT_EQ(saved.key, digest(std::string_view(text).substr(0, fingerprint)));
  EXPECT_EQ(saved.fingerprint, rt::path::Watch::seal(rt::path::Watch::EMPTY, saved.key));
  // Another sum of the body's steps seals another fingerprint.
  EXPECT_NE(decode(encode(path, 42, b, nullptr, 12345), b, "f.json").fingerprint, saved.fingerprint);
}

TEST(CheckpointFile, FilesThatDoNotFitAreClearErrors) {
  const Builder b;
  const std::string good = encode(sample_path(), 7, b);
  // An edit with the checksum made anew, so that the fields are checked, and
  // one as a corruption leaves it.
  const auto changed = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  const auto edit = [&changed](const std::string& from, const std::string& to) { return reseal(changed(from, to)); };
  struct Row {
    std::string text;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"", "not a checkpoint (unexpected end at byte 0)"},
      {"{\"format\": \"vorl checkpoint\"", "not a checkpoint (expected `}` at byte 28)"},
      {"[1, 2]", "the document is not an object"},
      {edit("vorl checkpoint", "other"), "not a checkpoint (unknown `format`)"},
      {edit("\"version\": 3", "\"version\": 4"), "checkpoint version 4 is not supported (expected 3)"},
      {edit("\"version\": 3", "\"version\": 2"),
       "checkpoint version 2 is no longer read: it has no checksum nor fingerprint (remove the file to start the "
       "check afresh)"},
      {changed("\"pos\": 1", "\"pos\": 2"), "corrupted (its checksum does not match its content)"},
      {changed("\"iteration\": 7", "\"iteration\": 8"), "corrupted (its checksum does not match its content)"},
      {good.substr(0, good.size() - 3),
       "not a checkpoint (expected `}` at byte " + std::to_string(good.size() - 3) + ")"},
      {good.substr(0, good.rfind(",\n  \"checksum\"")) + "\n}\n", "corrupted (no checksum where the file ends)"},
      {changed("\",\n  \"checksum\"", "\", \"checksum\""), "corrupted (no checksum where the file ends)"},
      {reseal(changed(",\n  \"fingerprint\"", ", \"fingerprint\"")), "corrupted (no fingerprint before the checksum)"},
      {edit("\"iteration\": 7", "\"iteration\": 0"), "`iteration` must be at least 1"},
      {edit("\"max_branches\": 1000", "\"max_branches\": 500"),
       "made with other settings: max_branches is 500 there and 1000 here"},
      {edit("\"preemption_bound\": null", "\"preemption_bound\": 2"),
       "made with other settings: preemption_bound is 2 there and null here"},
      {edit("\"threads\": [5, 4", "\"threads\": [6, 4"), "a thread marker is out of range"},
      {edit("\"threads\": [5, 4", "\"threads\": [4, 4"), "path entry 0 has two active threads"},
      {edit("\"prev\": 0", "\"prev\": 1"), "path entry 3 does not name the scheduling entry before it (0)"},
      {edit("\"prev\": 0", "\"prev\": null"), "path entry 3 does not name the scheduling entry before it (0)"},
      {edit("\"threads\": [3, 4", "\"threads\": [3, 5"), "path entry 3 has no active thread"},
      {edit("\"preemptions\": 1", "\"preemptions\": 2"),
       "path entry 3 counts 2 preemptions, but the path before it 1"},
      {edit("\"preemptions\": 1, \"initial_active\": null", "\"preemptions\": 1, \"initial_active\": 0"),
       "path entry 3 started with another thread than the one that ran before it"},
      {edit("\"initial_active\": 0", "\"initial_active\": 2"),
       "path entry 0 started with a thread that cannot run there"},
      {edit("\"pos\": 1, \"exploring\": true", "\"pos\": 1, \"exploring\": false"),
       "path entry 2 is exploring, but an earlier entry or the settings are not"},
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

// A build with another thread limit (VORL_MAX_THREADS) writes another number
// of markers per scheduling entry: its file is refused by name, before its
// settings (whose default max_threads differs too) are compared.
TEST(CheckpointFile, FileOfAnotherThreadLimitIsRefused) {
  const Builder b;
  const std::string good = encode(sample_path(), 7, b);
  const std::size_t other = rt::THREAD_CAPACITY == 5 ? 8 : 5;
  std::string text = good;
  constexpr std::string_view lead = "\"threads\": [";
  std::size_t schedules = 0;
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    const std::size_t from = at + lead.size();
    const std::size_t end = text.find(']', from);
    std::string markers = text.substr(from, end - from);
    std::vector<std::string> values;
    for (std::size_t p = 0; p <= markers.size();) {
      const std::size_t comma = std::min(markers.find(", ", p), markers.size());
      values.push_back(markers.substr(p, comma - p));
      p = comma + 2;
    }
    ASSERT_EQ(values.size(), rt::THREAD_CAPACITY) << markers;
    values.resize(other, "0");
    std::string replaced;
    for (const std::string& v : values) replaced += (replaced.empty() ? "" : ", ") + v;
    text.replace(from, end - from, replaced);
    ++schedules;
  }
  EXPECT_EQ(schedules, 2u) << good;
  const std::string cap = std::to_string(rt::THREAD_CAPACITY);
  EXPECT_EQ(test::panic_message([&] { decode(reseal(text), b, "ck.json"); }),
            "invalid value for `VORL_CHECKPOINT_FILE`: ck.json: written by a build with another thread limit: its "
            "scheduling entries have " +
                std::to_string(other) + " thread markers, and this build holds " + cap + " threads (VORL_MAX_THREADS=" +
                cap + ")");
  // So is the file of such a build's check with a different max_threads.
  std::string settings = reseal(text);
  const std::string max = "\"max_threads\": " + cap;
  settings.replace(settings.find(max), max.size(), "\"max_threads\": " + std::to_string(other));
  EXPECT_NE(test::panic_message([&] { decode(reseal(settings), b, "ck.json"); }).find("another thread limit"),
            std::string::npos);
  // The file of this build decodes.
  EXPECT_EQ(decode(good, b, "ck.json").entries.size(), 4u);
}

TEST(CheckpointFile, RoundTripsTheReductionsRecords) {
  Builder b;
  b.reduction = Reduction::Source;
  const rt::path::Path path = sample_path();
  const std::vector<Side> records = sample_records();
  const std::string text = encode(path, 9, b, &records);
  EXPECT_NE(text.find("\"version\": 3,"), std::string::npos) << text;
  EXPECT_NE(text.find(", \"reduction\": \"source\"},"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"sleep\": 8, \"wide\": 0, \"next\": " + footprints("null, null, null, [0, \"signal\"]", 4) +
                      ", \"also\": " + footprints("null, null, null, [4294967294, \"opaque\"]", 4) + "}"),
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
  // the same, and so does a check without a reduction.
  b.reduction = Reduction::Every;
  const std::string every = encode(path, 9, b);
  EXPECT_NE(every.find(", \"reduction\": \"every\"},"), std::string::npos) << every;
  EXPECT_FALSE(decode(every, b, "f.json").records.has_value());
  const std::string none = encode(path, 9, Builder{});
  EXPECT_NE(none.find(", \"reduction\": \"none\"},"), std::string::npos) << none;
  EXPECT_EQ(none.find("\"reduction\": {"), std::string::npos) << none;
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
    return reseal(at == std::string::npos ? s : s.replace(at, from.size(), to));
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
      {edit("\"sleep\": 8", "\"sleep\": " + (rt::THREAD_CAPACITY == 64 ? std::string("\"8\"")
                                                                        : std::to_string(std::uint64_t{1} << (rt::THREAD_CAPACITY % 64)))),
       sleep, rt::THREAD_CAPACITY == 64 ? "`sleep` is not a number" : "`sleep` is out of range"},
      {edit("[0, \"signal\"]", "[0, \"signals\"]"), sleep, "a footprint's touch `signals` is not known"},
      {edit("[0, \"signal\"]", "[0]"), sleep, "a footprint is not [object, touch]"},
      {edit("[0, \"signal\"]", "[4294967296, \"signal\"]"), sleep, "a footprint's object is out of range"},
      {edit("\"next\": " + footprints("null, null, null, [0, \"signal\"]", 4), "\"next\": [null]"), sleep,
       "`next` must have " + std::to_string(rt::THREAD_CAPACITY) + " footprints"},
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
  // (Edits with the checksum made anew: the records are checked before the
  // resumed execution checks the fingerprint.)
  write(reseal(text.substr(0, section) + text.substr(text.find(",\n  \"fingerprint\""))));
  EXPECT_EQ(counter_failure(), refused + "the records of the reduction are missing");
  std::string every = text;
  every.replace(every.find("\"reduction\": \"sleep\""), 20, "\"reduction\": \"every\"");
  write(reseal(every));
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

std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file left by a check of counter_body() stopped at iteration 6: its path
// has loads and scheduling entries.
std::string saved_counter_file(test::Env& env, const std::string& file) {
  std::filesystem::remove(file);
  env.set("VORL_CHECKPOINT_FILE", file);
  env.set("VORL_CHECKPOINT_INTERVAL", "3");
  env.set("VORL_MAX_PERMUTATIONS", "6");
  EXPECT_EQ(counter_failure(), "<no panic>");
  unsetenv("VORL_MAX_PERMUTATIONS");
  return read_file(file);
}

// The file of one body is refused by a check of another (one run with one
// file for all its tests, and a limit that leaves the file of the first),
// before the other body takes a saved choice it cannot take; the file stays
// for the check it belongs to.
TEST_F(CheckpointTest, AnotherBodysFileIsRefused) {
  if constexpr (!COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_checkpoint_other_" + std::to_string(::getpid()) + ".json";
  const std::string text = saved_counter_file(env, file);
  ASSERT_FALSE(text.empty());
  const std::string refused = "invalid value for `VORL_CHECKPOINT_FILE`: " + file + ": ";
  struct Row {
    const char* what;
    std::function<void()> body;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"spawns no thread",
       [] {
         AtomicUsize x(0);
         x.fetch_add(1, relaxed);
         x.load(relaxed);
       },
       "path entry 0: thread 1 is never spawned there, unlike in the saved path (another test body?)"},
      {"stores where the other adds",
       [] {
         auto x = std::make_shared<AtomicUsize>(0);
         auto t = vorl::thread::spawn([x] { x->store(1, relaxed); return x->load(relaxed); });
         x->store(2, relaxed);
         x->load(relaxed);
         std::move(t).join();
       },
       "path entry 1 is no scheduling entry, but the body reaches one there (another test body?)"},
      // The same steps on other objects: only the sum tells.
      {"uses another object",
       [] {
         AtomicUsize first(0);
         counter_body();
       },
       "the body does not do what the saved path records (the file was made by another test body, or edited)"},
      {"ends early", [] { vorl::thread::spawn([] {}).join(); },
       "path entry 0: thread 0 is blocked or done there, unlike in the saved path (another test body?)"},
  };
  std::vector<std::string> ignored;
  for (const Row& row : rows) {
    seen = &ignored;
    EXPECT_EQ(test::model_failure(row.body), refused + row.reason) << row.what;
    seen = nullptr;
    EXPECT_EQ(read_file(file), text) << row.what;
  }
  // The body it belongs to resumes it.
  const std::vector<std::string> rest = explored();
  EXPECT_EQ(rest.size() + 5, explored().size());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A saved file changed is refused: as corrupted when its checksum no longer
// fits, and when the checksum was made anew, by the checks of the fields or
// by the resumed execution, which finds the body's steps do not seal to the
// fingerprint.
TEST_F(CheckpointTest, ChangedFileIsRefused) {
  if constexpr (!COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_checkpoint_changed_" + std::to_string(::getpid()) + ".json";
  const std::string text = saved_counter_file(env, file);
  const std::string refused = "invalid value for `VORL_CHECKPOINT_FILE`: " + file + ": ";
  const std::string edited =
      "the body does not do what the saved path records (the file was made by another test body, or edited)";
  // The last scheduling entry: its markers, and the text after it.
  const std::size_t last = text.rfind("{\"schedule\"");
  ASSERT_NE(last, std::string::npos) << text;
  const auto at_last = [&](const std::string& from, const std::string& to, bool sealed) {
    std::string s = text;
    const std::size_t at = s.find(from, last);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return sealed ? reseal(s) : s;
  };
  struct Row {
    const char* what;
    std::string text;
    std::string reason;
  };
  const std::size_t loads = text.find("\"values\": [");
  ASSERT_NE(loads, std::string::npos) << text;
  std::string other_candidates = text;
  other_candidates.insert(loads + 11, "6, ");
  // Entries before the first load are scheduling entries, two braces each,
  // after those of the document, its settings and the load itself.
  const auto braces = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(loads), '{');
  std::string checksum = text;
  checksum[checksum.size() - 6] = checksum[checksum.size() - 6] == '0' ? '1' : '0';
  const std::vector<Row> rows = {
      {"the checksum", checksum, "corrupted (its checksum does not match its content)"},
      {"a marker", at_last("5", "3", false), "corrupted (its checksum does not match its content)"},
      {"a marker, sealed", at_last("5", "3", true), edited},
      {"the iteration, sealed",
       reseal(std::string(text).replace(text.find("\"iteration\": 6"), 14, "\"iteration\": 2")),
       edited},
      {"a load's candidates, sealed", reseal(other_candidates),
       "path entry " + std::to_string((braces - 4) / 2) +
           ": the load has other candidates than in the saved path (another test body?)"},
      {"cut short", text.substr(0, text.size() / 2), "<any>"},
  };
  for (const Row& row : rows) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << row.text;
    const std::string got = counter_failure();
    if (row.reason == "<any>") {
      EXPECT_EQ(got.rfind(refused, 0), 0u) << row.what << ": " << got;
    } else {
      EXPECT_EQ(got, refused + row.reason) << row.what;
    }
    EXPECT_TRUE(std::filesystem::exists(file)) << row.what;
  }
  std::filesystem::remove(file);
}

// While a check uses a file, a second check on it (here: the lock held by
// the test) is refused at once; the lock goes with its holder, and its file
// with it.
TEST_F(CheckpointTest, FileInUseIsRefused) {
  if constexpr (!COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_checkpoint_lock_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(file);
  env.set("VORL_CHECKPOINT_FILE", file);
  const std::string in_use = "invalid value for `VORL_CHECKPOINT_FILE`: " + file +
                             ": in use by another process (a check holds " + file +
                             ".lock); run one check per checkpoint file";
  {
    const Lock held = lock(file);
    EXPECT_TRUE(std::filesystem::exists(file + ".lock"));
    EXPECT_EQ(counter_failure(), in_use);
    EXPECT_EQ(test::panic_message([&] { lock(file); }), in_use);
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
  EXPECT_EQ(counter_failure(), "<no panic>");
  // A check that fails lets go of the lock as well.
  env.set("VORL_TRACE", "off");
  EXPECT_NE(test::model_failure([] { VORL_ASSERT_EQ(1, 2); }), "<no panic>");
  EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
  EXPECT_EQ(test::panic_message([&] { lock(file); }), "<no panic>");
}

// A store writes through a name of its own process and renames it into
// place, whatever another process left under its own names.
TEST(CheckpointFile, StoresThroughANameOfItsOwnProcess) {
  const std::string file = testing::TempDir() + "vorl_checkpoint_tmp_" + std::to_string(::getpid()) + ".json";
  EXPECT_EQ(temporary_name(file), file + ".tmp." + std::to_string(::getpid()));
  const std::string other = file + ".tmp.1";
  std::ofstream(other) << "another process's";
  store(sample_path(), 7, Builder{}, file, nullptr, rt::path::Watch::EMPTY);
  EXPECT_EQ(read_file(file), encode(sample_path(), 7, Builder{}));
  EXPECT_FALSE(std::filesystem::exists(temporary_name(file)));
  EXPECT_EQ(read_file(other), "another process's");
  std::filesystem::remove(other);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vorl::model_::checkpoint

namespace vorl::model_::checkpoint {
namespace {

// The bodies bench/checkpoint_fuzz.py checks: three threads over two
// atomics and a lock (`a`, about a thousand executions), two threads over
// one atomic (`b`), and `a` with one more load first and an assertion that
// fails late in its exploration (`c`). (A body that behaves as another along
// a saved path and differs only after it cannot be told from it by the
// fingerprint: the bodies differ early.)
void fuzz_body(char which) {
  auto x = std::make_shared<AtomicUsize>(0);
  auto y = std::make_shared<AtomicUsize>(0);
  auto m = std::make_shared<sync::Mutex<std::size_t>>(0);
  if (which == 'b') {
    auto t = vorl::thread::spawn([x] { x->fetch_add(1, relaxed); x->store(5, relaxed); });
    const std::size_t a = x->load(relaxed);
    x->fetch_add(a, relaxed);
    std::move(t).join();
    return;
  }
  if (which == 'c') y->load(relaxed);
  auto t1 = vorl::thread::spawn([x, y, m] {
    x->store(1, relaxed);
    const std::size_t a = y->load(relaxed);
    *m->lock().unwrap() += a;
    return a;
  });
  auto t2 = vorl::thread::spawn([x, y] {
    y->fetch_add(1, relaxed);
    return x->load(relaxed);
  });
  const std::size_t c = x->fetch_add(2, relaxed);
  const std::size_t a = std::move(t1).join();
  const std::size_t b = std::move(t2).join();
  if (which == 'c') VORL_ASSERT_NE(c * 100 + b * 10 + a, 131u);
}

// The target of bench/checkpoint_fuzz.py, run only by it: one check of the
// body VORL_TEST_FUZZ_BODY names, with the settings of the environment. It
// prints how many executions ran and how the check ended.
TEST(CheckpointFuzz, DISABLED_Target) {
  const char* name = std::getenv("VORL_TEST_FUZZ_BODY");
  const char which = name != nullptr && (*name == 'b' || *name == 'c') ? *name : 'a';
  std::size_t runs = 0;
  const std::string result = test::model_failure([&runs, which] {
    ++runs;
    fuzz_body(which);
  });
  std::printf("checkpoint-fuzz: executions=%zu result=%s\n", runs, result.c_str());
}

}  // namespace
}  // namespace vorl::model_::checkpoint
