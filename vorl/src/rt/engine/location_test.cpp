// Tests of locations and failure reports: the display and debug forms, the
// per-thread location set, the layout of PanicBuilder reports, and the debug
// form of refs to model objects.
#include "rt/engine/location.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rt/engine/rt.hpp"
#include "test_support.hpp"
#include "vorl/model.hpp"

namespace vorl::rt::location {
namespace {

using test::at;
using test::panic_message;

TEST(Location, DisplayAndDebugForms) {
  std::string debug_out;
  debug_fmt(debug_out, Location::disabled());
  EXPECT_EQ(debug_out, "Location(None)");
  EXPECT_EQ(display(Location::disabled()), "");
  EXPECT_FALSE(Location{}.is_captured());

  const Location loc = at("concurrency/src/lib", 10, 5);
  EXPECT_TRUE(loc.is_captured());
  EXPECT_EQ(display(loc), "concurrency/src/lib:10:5");
  // debug_fmt appends to its argument, so the text of the disabled location has to go first.
  debug_out.clear();
  debug_fmt(debug_out, loc);
  EXPECT_EQ(debug_out, "Location(Some(Location { file: \"concurrency/src/lib\", line: 10, col: 5 }))");
}

// The flag alone decides: the same position gives a disabled location with false and a captured
// one with true.
TEST(Location, CaptureOnlyWhenEnabled) {
  const SourceLocation here = SourceLocation::current();
  EXPECT_FALSE(capture(false, here).is_captured());
  const Location loc = capture(true, here);
  EXPECT_EQ(display(loc), std::string(__FILE__) + ":" + std::to_string(here.line) + ":" + std::to_string(here.col));
}

// Each row pairs a builder with its exact report. In the first, "created" sets a key column of 7,
// so "load" is indented by 4 + 3 spaces. The leading newline appears only in reports that show at
// least one entry.
TEST(PanicBuilder, Layout) {
  struct Row {
    int line;
    PanicBuilder builder;
    std::string report;
  };
  const std::string causality = "Causality violation: Concurrent load and mut accesses.";
  const Row rows[] = {
      {__LINE__,
       panic(causality)
           .location("created", at("concurrency/src/lib", 12, 17))
           .thread("load", 1, at("concurrency/src/lib", 30, 9)),
       "\n" + causality + "\n    created: concurrency/src/lib:12:17\n       load: thread #1 @ concurrency/src/lib:30:9\n"},
      // Capture off: the message and a newline.
      {__LINE__, panic(causality).location("created", Location::disabled()).thread("load", 1, Location::disabled()),
       causality + "\n"},
      {__LINE__, panic("m"), "m\n"},
      // A skipped entry does not widen the key column.
      {__LINE__,
       panic("m").thread("a much longer key", 2, Location::disabled()).location("key", at("f.cpp", 1, 2)).thread(
           "k", thread::Id::new_(execution_::Id{99}, 3), at("g.cpp", 3, 4)),
       "\nm\n    key: f.cpp:1:2\n      k: thread #3 @ g.cpp:3:4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    EXPECT_EQ(row.builder.render(), row.report);
    // Firing must carry the rendered text unchanged; the position passed to fire does not show up
    // in it.
    EXPECT_EQ(panic_message([&] { row.builder.fire(); }), row.report);
  }
}

TEST(LocationSet, TrackChangesOnlyTheActiveThreadsSlot) {
  const execution_::Id exec{5};
  thread::Set threads(exec, 5);
  // Three more threads are added so that id 3 can be made the active one.
  for (int i = 0; i < 3; ++i) threads.new_thread();
  threads.set_active(thread::Id::new_(exec, 3));

  LocationSet set;
  const Location loc = at("f.cpp", 7, 1);
  set.track(loc, threads);
  // The loop covers the whole capacity, including slots that no thread has, so a write to any
  // wrong slot would show.
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    EXPECT_EQ(display(set[i]), i == 3 ? "f.cpp:7:1" : "") << "slot " << i;
  EXPECT_EQ(display(set[threads]), "f.cpp:7:1");
  // THREAD_CAPACITY is the first index out of range. Searching backwards from position 0 can match
  // only at the start, so this checks the message's prefix without fixing the rest.
  EXPECT_EQ(panic_message([&] { (void)set[THREAD_CAPACITY]; }).rfind("[vorl internal bug]", 0), 0u);
}

// Refs name their kind and their index in the execution's object store.
TEST(Ref, DebugFormsOfRealObjects) {
  // The body appends one string per execution, so comparing with a one-element vector also checks
  // that the model ran exactly once.
  std::vector<std::string> seen;
  vorl::model([&seen] {
    // The order of these three declarations gives the objects the indices 0, 1 and 2 expected
    // below; moving one changes the text.
    const atomic::Atomic a = atomic::Atomic::new_(0, Location::disabled());
    const mutex::Mutex m = mutex::Mutex::new_(true);
    const notify::Notify n = notify::Notify::new_(true, false);
    std::string out;
    debug_fmt(out, a.state);
    out += ' ';
    debug_fmt(out, m.state);
    out += ' ';
    // Erasing the ref drops its object type, which is why this one prints as "Ref<()>" while its
    // index stays.
    debug_fmt(out, n.state.erase());
    seen.push_back(out);
  });
  EXPECT_EQ(seen, std::vector<std::string>{"Ref<vorl::rt::atomic::State>(0) Ref<vorl::rt::mutex::State>(1) Ref<()>(2)"});
}

}  // namespace
}  // namespace vorl::rt::location
