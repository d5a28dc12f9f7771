// Tests of the execution record and the thread set: the scheduling decision
// (default thread, hand-over, yields, deadlock, completion), thread creation
// with clock inheritance, moving to the next execution, execution ids and the
// thread-state transitions.
#include "rt/engine/execution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vorl::rt::execution_ {
namespace {

// The id of the first execution this process creates: taken before any test
// runs, since tests create executions too.
std::optional<std::size_t> first_execution_id;

// Google Test sets environments up ahead of every test, and may do so again when the tests are
// repeated. The guard keeps the id of the first round, since a later one would take a higher id
// and fail the pinned value.
class FirstExecution : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!first_execution_id) first_execution_id = Execution(5, 10, std::nullopt, true).id.value;
  }
};
// Registered during static initialization, ahead of main(). Google Test takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const first_execution = ::testing::AddGlobalTestEnvironment(new FirstExecution);

using test::panic_message;

// Renders a state as text so that a comparison covers its payload too, such as a blocked thread's
// location, and a mismatch prints readably.
std::string debug(const thread::State& s) {
  std::string out;
  thread::debug_fmt(out, s);
  return out;
}

// An execution whose thread 0 has spawned threads until there are `n`.
Execution with_threads(std::size_t n) {
  // Thread 0 exists from construction, so the loop spawns only n - 1 threads. The limit of 5
  // bounds `n`, and thread 0 stays active, since new_thread() does not switch. Each spawn also
  // advances the clocks of both threads, so tests that check clocks set them afterwards.
  Execution e(5, 100, std::nullopt, true);
  for (std::size_t i = 1; i < n; ++i) e.new_thread();
  return e;
}

const thread::State RUN = thread::Runnable{false};
// A disabled location prints as None, which the deadlock message below relies on.
const thread::State BLOCKED = thread::Blocked{Location::disabled()};
const thread::State YIELD = thread::Yield{};
const thread::State DONE = thread::Terminated{};

TEST(Execution, FirstIdInTheProcessAndEveryNewOrStepTakesTheNext) {
  ASSERT_TRUE(first_execution_id.has_value());
  // Pins the start of the id sequence. An execution created earlier, for instance by a static
  // initializer, would shift it.
  EXPECT_EQ(*first_execution_id, 46413762u);

  Execution a(5, 10, std::nullopt, true);
  Execution b(5, 10, std::nullopt, true);
  EXPECT_EQ(b.id.value, a.id.value + 1);
  // A step takes an id even when the exploration is complete.
  EXPECT_FALSE(Execution::step(std::move(b)).has_value());
  // If `a` took id x, `b` took x + 1 and the failed step x + 2, because step_in_place() draws the
  // next id before it asks the path for an alternative. So `c` gets x + 3.
  Execution c(5, 10, std::nullopt, true);
  EXPECT_EQ(c.id.value, a.id.value + 3);
}

TEST(Execution, ThreadIdsOfDifferentExecutionsDiffer) {
  const Execution a(5, 10, std::nullopt, true);
  const Execution b(5, 10, std::nullopt, true);
  // A thread id carries its execution's id, so the same index in two executions gives two
  // different ids.
  EXPECT_NE(thread::Id::new_(a.id, 1), thread::Id::new_(b.id, 1));
  EXPECT_EQ(thread::Id::new_(a.id, 1), thread::Id::new_(a.id, 1));
  EXPECT_EQ(a.threads.active_id(), thread::Id::new_(a.id, 0));
}

TEST(Execution, PreemptionBoundAbove255IsRejected) {
  // The bound is stored in eight bits, so 255 is the largest accepted. Without the check, 256
  // would wrap to 0 and forbid preemption instead of allowing more of it.
  EXPECT_EQ(panic_message([] { Execution(5, 10, 256, true); }), "preemption_bound too big");
  EXPECT_EQ(Execution(5, 10, 255, true).path.preemption_bound, 255);
}

TEST(Execution, SchedulingDecision) {
  // One decision: `states` and `yields` are written into the threads before it, `active` is the
  // thread that makes it, `next` the one expected to run and `after` the states it should leave.
  // `line` lets a failure name its row.
  struct Row {
    int line;
    std::vector<thread::State> states;
    std::vector<std::size_t> yields;
    std::size_t active;
    std::size_t next;
    std::vector<thread::State> after;
  };
  const Row rows[] = {
      // The running thread keeps the processor.
      {__LINE__, {RUN, RUN}, {0, 0}, 0, 0, {RUN, RUN}},
      {__LINE__, {RUN, RUN}, {0, 0}, 1, 1, {RUN, RUN}},
      // It blocked: the least-yielded runnable thread, lowest index on a tie.
      {__LINE__, {BLOCKED, RUN, RUN}, {0, 3, 1}, 0, 2, {BLOCKED, RUN, RUN}},
      {__LINE__, {BLOCKED, RUN, RUN}, {0, 1, 1}, 0, 1, {BLOCKED, RUN, RUN}},
      {__LINE__, {DONE, BLOCKED, RUN, RUN}, {0, 0, 2, 5}, 0, 2, {DONE, BLOCKED, RUN, RUN}},
      // Nothing runnable: a yielded thread runs and is runnable again; the
      // other stays parked, since nothing it saw has changed.
      {__LINE__, {BLOCKED, YIELD, YIELD}, {0, 1, 1}, 0, 1, {BLOCKED, RUN, YIELD}},
      // A runnable thread goes before a yielded one, which stays parked.
      {__LINE__, {BLOCKED, YIELD, RUN}, {0, 0, 4}, 0, 2, {BLOCKED, YIELD, RUN}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Execution e = with_threads(row.states.size());
    for (std::size_t i = 0; i < row.states.size(); ++i) {
      e.threads.threads[i].state = row.states[i];
      e.threads.threads[i].yield_count = row.yields[i];
    }
    // Sets the deciding thread directly, without a scheduling decision, so that the call below
    // records the first entry of the path.
    e.threads.set_active(thread::Id::new_(e.id, row.active));
    const bool switched = e.schedule();
    EXPECT_EQ(e.threads.active, row.next);
    // schedule() returns true only when the caller has to change coroutines, so it is false in the
    // rows where the active thread goes on.
    EXPECT_EQ(switched, row.next != row.active);
    for (std::size_t i = 0; i < row.after.size(); ++i)
      EXPECT_EQ(debug(e.threads.threads[i].state), debug(row.after[i])) << "thread " << i;
  }
}

// With nothing else to run, the parked thread that yielded first runs one
// more turn; a yielded thread whose turn changed what others see runs again
// (not parked) as soon as another decision comes.
TEST(Execution, ParkedThreadsTakeTurnsInTheOrderTheyYielded) {
  {
    Execution e = with_threads(3);
    e.threads.threads[0].state = BLOCKED;
    for (const std::size_t i : {1, 2}) e.threads.threads[i].state = YIELD;
    // The order runs against the indices: thread 2 yielded first (1 against 2), so picking the
    // lowest index would fail here.
    e.threads.threads[1].yield_order = 2;
    e.threads.threads[2].yield_order = 1;
    EXPECT_TRUE(e.schedule());
    EXPECT_EQ(e.threads.active, 2u);
    // The thread given the extra turn is remembered, so that the next decision can tell whether it
    // merely repeated itself.
    EXPECT_EQ(e.threads.spin_stuck, 2u);
    EXPECT_EQ(debug(e.threads.threads[1].state), debug(YIELD));
    // Being chosen makes a yielded thread runnable again, while thread 1, passed over, stays
    // parked.
    EXPECT_EQ(debug(e.threads.threads[2].state), debug(RUN));
  }
  {
    Execution e = with_threads(2);
    e.threads.threads[0].state = YIELD;
    // An unsettled last turn means that thread 0 does not count as waiting. Thread 1 still goes
    // first, as it is runnable; only after that choice does schedule() make thread 0 runnable, and
    // no thread is marked as stuck.
    e.threads.threads[0].last_turn.unsettled = true;
    EXPECT_TRUE(e.schedule());
    EXPECT_EQ(e.threads.active, 1u);
    EXPECT_EQ(e.threads.spin_stuck, thread::Set::NO_THREAD);
    EXPECT_EQ(debug(e.threads.threads[0].state), debug(RUN));
  }
}

TEST(Execution, DefaultChoiceIsRecordedWithTheOtherRunnableThreadsSkipped) {
  Execution e = with_threads(4);
  e.threads.threads[2].state = BLOCKED;
  e.threads.threads[3].state = YIELD;
  // Thread 0 is runnable and keeps running, hence false. Its marker turns from Skip to Active, and
  // thread 1 stays Skip until back-tracking asks for it. The fifth slot has no thread and reads
  // Disabled.
  EXPECT_FALSE(e.schedule());
  const auto& s = std::get<path::Schedule>(e.path.branches.entries.at(0));
  using path::Thread;
  EXPECT_EQ(s.threads,
            (std::array<Thread, THREAD_CAPACITY>{Thread::Active, Thread::Skip, Thread::Disabled, Thread::Yield,
                                                 Thread::Disabled}));
}

TEST(Execution, NoThreadToRun) {
  {
    // One blocked thread is enough for a deadlock once no other can run; a finished thread does
    // not count as progress. No model thread is running here, so the failure is thrown and can be
    // caught.
    Execution e = with_threads(2);
    e.threads.threads[0].state = BLOCKED;
    e.threads.threads[1].state = DONE;
    EXPECT_EQ(panic_message([&] { e.schedule(); }),
              "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Terminated)]");
  }
  {
    Execution e = with_threads(2);
    e.threads.threads[0].state = DONE;
    e.threads.threads[1].state = thread::Blocked{Location::from({"concurrency/src/lib", 10, 5})};
    EXPECT_EQ(panic_message([&] { e.schedule(); }),
              "deadlock; threads = [(Id(0), Terminated), (Id(1), Blocked(Location(Some(Location { file: "
              "\"concurrency/src/lib\", line: 10, col: 5 }))))]");
  }
  {
    // Every thread ended: the execution is over.
    Execution e = with_threads(2);
    e.threads.threads[1].state = DONE;
    e.threads.threads[0].state = DONE;
    // True although there is no next thread: the caller must still leave the one that just ended.
    // is_active() tells the two cases apart.
    EXPECT_TRUE(e.schedule());
    EXPECT_FALSE(e.threads.is_active());
    EXPECT_TRUE(e.threads.is_complete());
  }
}

TEST(Execution, NewThreadInheritsTheSpawnersClocks) {
  Execution e(5, 10, std::nullopt, true);
  thread::Thread& t0 = e.threads.threads[0];
  t0.causality = vv::VersionVec{{1, 0, 0, 0, 0}};
  t0.dpor_vv = vv::VersionVec{{3, 0, 0, 0, 0}};
  // The child joins the spawner's clock {1,0} and then advances its own slot, giving {1,1}. Only
  // afterwards does the spawner advance to {2,0}, so what it does after the spawn is not taken as
  // seen by the child. The dpor_vv clock is joined but not advanced, so both threads' copies are
  // equal.
  const thread::Id child = e.new_thread();
  EXPECT_EQ(child, thread::Id::new_(e.id, 1));
  EXPECT_EQ(e.threads[child].causality, (vv::VersionVec{{1, 1, 0, 0, 0}}));
  EXPECT_EQ(e.threads.threads[0].causality, (vv::VersionVec{{2, 0, 0, 0, 0}}));
  EXPECT_EQ(e.threads[child].dpor_vv, e.threads.threads[0].dpor_vv);
  EXPECT_EQ(debug(e.threads[child].state), debug(RUN));
  EXPECT_EQ(e.threads.active, 0u);
}

TEST(Execution, AtMostMaxThreads) {
  Execution e = with_threads(5);
  EXPECT_EQ(panic_message([&] { e.new_thread(); }),
            "too many threads: an execution may have at most 5 threads, the body's own included and ended threads "
            "counted; this spawn would make 6");
  // The limit comes from the constructor argument, so a smaller one fails sooner and is named in
  // the message.
  Execution small(2, 10, std::nullopt, true);
  small.new_thread();
  EXPECT_EQ(panic_message([&] { small.new_thread(); }),
            "too many threads: an execution may have at most 2 threads, the body's own included and ended threads "
            "counted; this spawn would make 3");
}

TEST(Execution, StepRecyclesTheExecutionForTheNextAlternative) {
  Execution e = with_threads(2);
  e.location = true;
  e.schedule();
  // schedule() left thread 1 as Skip at entry 0. Without this request the path would have no
  // alternative and step() would return nothing.
  e.path.backtrack(0, thread::Id::new_(e.id, 1));
  e.threads.threads[1].state = DONE;
  // reset() panics if the statics have not been dropped by the time of the step.
  e.lazy_statics.drop();
  // Copied now because `e` is moved from on the next line.
  const Id before = e.id;
  std::optional<Execution> next = Execution::step(std::move(e));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id.value, before.value + 1);
  EXPECT_EQ(next->threads.threads.size(), 1u);
  EXPECT_EQ(next->threads.active_id(), thread::Id::new_(next->id, 0));
  // Settings such as `location` carry over, since reset() clears only per-execution state.
  EXPECT_TRUE(next->location);
  EXPECT_EQ(next->path.pos_(), 0u);
  // The replay runs the alternative thread at the first entry.
  EXPECT_EQ(next->path.branch_thread(next->id, {}), thread::Id::new_(next->id, 1));
}

TEST(Execution, StepWithoutDroppingTheStaticsAborts) {
  Execution e = with_threads(2);
  e.schedule();
  // An alternative is needed to reach the check: with an exhausted path, step_in_place() returns
  // false before reset() looks at the statics.
  e.path.backtrack(0, thread::Id::new_(e.id, 1));
  EXPECT_EQ(panic_message([&] { Execution::step(std::move(e)); }), "lazy_static was not dropped during execution");

  lazy_static::Set statics;
  statics.drop();
  EXPECT_EQ(panic_message([&] { statics.drop(); }), "lazy_statics were dropped twice in one execution");
}

// In every state the clocks are joined, here {0,4} with {7,2} into {7,4}, even for a finished
// thread. A thread that is already runnable keeps the wake-up as its `unparked` flag.
TEST(ThreadSet, Unparking) {
  struct Row {
    int line;
    thread::State before;
    thread::State after;
  };
  const Row rows[] = {
      {__LINE__, BLOCKED, RUN},
      {__LINE__, YIELD, RUN},
      {__LINE__, RUN, thread::Runnable{true}},
      {__LINE__, DONE, DONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Execution e = with_threads(2);
    thread::Thread& t = e.threads.threads[1];
    t.state = row.before;
    t.causality = vv::VersionVec{{0, 4, 0, 0, 0}};
    e.threads.threads[0].causality = vv::VersionVec{{7, 2, 0, 0, 0}};
    t.unpark(e.threads.threads[0]);
    EXPECT_EQ(debug(t.state), debug(row.after));
    EXPECT_EQ(t.causality, (vv::VersionVec{{7, 4, 0, 0, 0}}));
  }
}

TEST(ThreadSet, YieldRecordsTheOwnClockAndCounts) {
  Execution e = with_threads(2);
  thread::Thread& t = e.threads.threads[1];
  t.causality = vv::VersionVec{{5, 3, 0, 0, 0}};
  t.set_yield();
  t.set_yield();
  EXPECT_TRUE(t.is_yield());
  // The thread's own slot is recorded, 3 at index 1, not the 5 it knows of thread 0.
  EXPECT_EQ(t.last_yield, 3u);
  EXPECT_EQ(t.yield_count, 2u);
}

TEST(ThreadSet, NotTerminatedAtTheEndShowsTheThreadRecord) {
  Execution e(5, 10, std::nullopt, true);
  // With no thread active but thread 0 still runnable, is_complete() panics with the thread's
  // record instead of returning false.
  e.threads.set_active(std::nullopt);
  // One counter per thread slot: five in a default build.
  std::string zeros = "VersionVec {\n        versions: [\n";
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) zeros += "            0,\n";
  zeros += "        ],\n    }";
  EXPECT_EQ(panic_message([&] { e.threads.is_complete(); }),
            "thread not terminated; Thread {\n    id: Id(0),\n    state: Runnable {\n        unparked: false,\n"
            "    },\n    critical: false,\n    operation: None,\n    causality: " +
                zeros + ",\n    released: " + zeros + ",\n    dpor_vv: " + zeros +
                ",\n    last_yield: None,\n    yield_count: 0,\n    locals: [..locals..],\n}");
}

TEST(ThreadSet, SecondLocalForOneKeyAborts) {
  Execution e(5, 10, std::nullopt, true);
  // Locals are keyed by address, so one static object stands for the same key in both calls.
  static const int key = 0;
  e.threads.local_init(&key, Box::make(1));
  EXPECT_EQ(panic_message([&] { e.threads.local_init(&key, Box::make(2)); }),
            "assertion failed: self.active_mut().locals.insert(LocalKeyId::new(key),\n        "
            "LocalValue::new(value)).is_none()");
  thread::LocalsBundle dropped = e.threads.threads[0].drop_locals();
  // The rejected second value added no entry, so one value is handed out.
  EXPECT_EQ(dropped.size(), 1u);
  ASSERT_EQ(e.threads.threads[0].locals.size(), 1u);
  // drop_locals() moves the value out but leaves the key with an empty value, so the entry still
  // shows that the local once existed.
  EXPECT_FALSE(e.threads.threads[0].locals[0].second.value);
}

}  // namespace
}  // namespace vorl::rt::execution_
