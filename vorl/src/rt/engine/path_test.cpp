// Tests of the exploration path: recording, replaying and the depth-first
// order of alternatives, back-tracking with and without a preemption bound,
// the branch limit, and the determinism and internal-consistency aborts.
#include "rt/engine/path.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vorl::rt::path {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Thread itself; inside the unnamed namespace below it would not be found, and failed marker
// comparisons would print bare bytes.
void PrintTo(Thread t, std::ostream* os) {
  // Indexed by the enumerator's numeric value, so the order must follow Thread from Disabled = 0
  // to Visited = 5.
  static constexpr const char* names[] = {"Disabled", "Skip", "Yield", "Pending", "Active", "Visited"};
  *os << names[static_cast<int>(t)];
}

namespace {

constexpr const char* BRANCH_LIMIT =
    "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the processor "
    "to make progress, e.g. spin locks.";
constexpr const char* NOT_DETERMINISTIC = "Reached unexpected exploration state. Is the model fully deterministic?";

const execution_::Id EXEC{7};
constexpr Thread D = Thread::Disabled;
constexpr Thread S = Thread::Skip;
constexpr Thread Y = Thread::Yield;
constexpr Thread P = Thread::Pending;
constexpr Thread A = Thread::Active;
constexpr Thread V = Thread::Visited;

using Markers = std::array<Thread, THREAD_CAPACITY>;

using test::panic_message;

// Passes one scheduling point and returns the index of the thread that runs, or nullopt when none
// can. A new entry takes its markers from the seed, and slots beyond the seed's end stay Disabled,
// hence the trailing D in the expected markers.
std::optional<std::size_t> choose(Path& p, std::vector<Thread> seed) {
  const std::optional<thread::Id> id = p.branch_thread(EXEC, seed);
  if (!id) return std::nullopt;
  EXPECT_EQ(id->execution_id, EXEC);
  return id->id;
}

// at() and std::get throw when entry i is missing or of another kind, so a wrong index fails the
// test. The result refers into the path's own entries; markers() copies instead.
const Schedule& schedule_at(const Path& p, std::size_t i) { return std::get<Schedule>(p.branches.entries.at(i)); }
Markers markers(const Path& p, std::size_t i) { return schedule_at(p, i).threads; }
thread::Id tid(std::size_t i) { return thread::Id::new_(EXEC, i); }

TEST(Path, EmptyPathIsExhaustedAfterOneExecution) {
  Path p(10, std::nullopt, true);
  EXPECT_TRUE(p.is_traversed());
  EXPECT_FALSE(p.step());
  EXPECT_EQ(p.branches.len(), 0u);
}

TEST(Path, LoadTriesEveryCandidateInTheGivenOrder) {
  Path p(10, std::nullopt, true);
  std::vector<std::size_t> read;
  std::vector<bool> stepped;
  for (int execution = 0; execution < 3; ++execution) {
    // Only the first execution records the entry. After step() the position is 0 while the entry
    // remains, so later executions skip this and branch_load() returns the candidate step() has
    // moved to: 4, then 1, then 6.
    if (p.is_traversed()) p.push_load(std::vector<std::uint8_t>{4, 1, 6});
    read.push_back(p.branch_load());
    EXPECT_TRUE(p.is_traversed());
    stepped.push_back(p.step());
    EXPECT_EQ(p.pos_(), 0u);
  }
  EXPECT_EQ(read, (std::vector<std::size_t>{4, 1, 6}));
  EXPECT_EQ(stepped, (std::vector<bool>{true, true, false}));
}

TEST(Path, SpuriousWakeUpIsTriedSecond) {
  Path p(10, std::nullopt, true);
  std::vector<bool> spur;
  std::vector<bool> stepped;
  for (int execution = 0; execution < 2; ++execution) {
    // Unlike a load, a wake-up needs no push first: at the end of the path this call records the
    // entry itself, with the default false.
    spur.push_back(p.branch_spurious());
    stepped.push_back(p.step());
  }
  EXPECT_EQ(spur, (std::vector<bool>{false, true}));
  EXPECT_EQ(stepped, (std::vector<bool>{true, false}));
}

TEST(Path, ScheduleRunsTheDefaultThenPendingThreadsLowestFirst) {
  Path p(10, std::nullopt, true);
  EXPECT_EQ(choose(p, {A, S, S, S}), 0u);
  // The requests come in the order 3, 1, yet thread 1 runs first: a request only turns Skip into
  // Pending, and step() takes the lowest Pending index. Thread 2 is never requested, so it stays
  // Skip to the end and never runs.
  p.backtrack(0, tid(3));
  p.backtrack(0, tid(1));
  EXPECT_EQ(markers(p, 0), (Markers{A, P, S, P, D}));

  std::vector<std::optional<std::size_t>> ran;
  while (p.step()) ran.push_back(choose(p, {S, S, A, S}));  // the seed is ignored on replay
  EXPECT_EQ(ran, (std::vector<std::optional<std::size_t>>{1, 3}));
  EXPECT_EQ(markers(p, 0), (Markers{V, V, S, V, D}));
}

// One step over a single scheduling entry: the thread that ran is marked
// visited and the first pending one, wherever it sits, runs next.
TEST(Path, StepRunsTheFirstPendingThreadOfAnyLayout) {
  struct Row {
    // Source line of the row, shown through SCOPED_TRACE so that a failure inside the loop names
    // the row it came from.
    int line;
    Markers before;
    bool stepped;
    Markers after;
  };
  // Only Pending counts as an alternative. In {S, Y, D, V, A} nothing is Pending, so step()
  // returns false, yet the thread that ran still turns from Active to Visited.
  const Row rows[] = {
      {__LINE__, {A, P, P, S, D}, true, {V, A, P, S, D}},
      {__LINE__, {V, A, P, P, S}, true, {V, V, A, P, S}},
      {__LINE__, {P, V, V, V, A}, true, {A, V, V, V, V}},
      {__LINE__, {A, V, Y, V, P}, true, {V, V, Y, V, A}},
      {__LINE__, {S, Y, D, V, A}, false, {S, Y, D, V, V}},
      {__LINE__, {D, D, D, D, A}, false, {D, D, D, D, V}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Path p(10, std::nullopt, true);
    Schedule entry;
    entry.threads = row.before;
    // Inserting straight into the store sets up layouts that would otherwise take several
    // executions to reach. It also bypasses the path's own record of the latest schedule, so the
    // value last_schedule() returns below must have been set by step().
    p.branches.insert(entry);
    EXPECT_EQ(p.step(), row.stepped);
    EXPECT_EQ(markers(p, 0), row.after);
    EXPECT_TRUE(p.last_schedule().has_value());
  }
}

TEST(Path, DeepestAlternativeChangesFirst) {
  Path p(10, std::nullopt, true);
  std::vector<std::pair<std::size_t, bool>> seen;
  for (;;) {
    if (p.is_traversed()) p.push_load(std::vector<std::uint8_t>{0, 1});
    const std::size_t load = p.branch_load();
    // The wake-up lies deeper than the load, so it runs through false and true while the load
    // stays at 0. Once the load moves to 1, the wake-up starts again from false.
    seen.emplace_back(load, p.branch_spurious());
    if (!p.step()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, bool>>{{0, false}, {0, true}, {1, false}, {1, true}}));
}

TEST(Path, WithoutActiveMarkerTheFirstYieldingThreadRuns) {
  Path p(10, std::nullopt, true);
  EXPECT_EQ(choose(p, {D, Y, Y}), 1u);
  EXPECT_EQ(markers(p, 0), (Markers{D, A, Y, D, D}));
  // With every thread Disabled there is nothing to promote to Active, and the scheduling point
  // reports that no thread runs.
  EXPECT_EQ(choose(p, {D, D, Thread::Disabled}), std::nullopt);
}

// Marks left by one back-track request at the only scheduling entry.
TEST(Path, BacktrackMarksByTheTargetMarker) {
  struct Row {
    int line;
    std::optional<std::uint8_t> bound;
    std::vector<Thread> seed;
    std::size_t thread;
    Markers after;
  };
  // The single entry has 0 preemptions. Schedule::backtrack() returns early when that equals the
  // bound, so bound 0 leaves the markers alone while bound 1 behaves like no bound here.
  const Row rows[] = {
      {__LINE__, std::nullopt, {A, S, S}, 2, {A, S, P, D, D}},
      {__LINE__, 1, {A, S, S}, 2, {A, S, P, D, D}},
      // No preemption allowed: nothing is ever marked.
      {__LINE__, 0, {A, S, S}, 2, {A, S, S, D, D}},
      // A thread that could not run here: every skipped thread becomes pending.
      {__LINE__, std::nullopt, {A, S, D, S}, 2, {A, P, D, P, D}},
      // A thread that does not exist yet counts as disabled.
      {__LINE__, std::nullopt, {A, S}, 4, {A, P, D, D, D}},
      // A yielded thread is never offered as an alternative.
      {__LINE__, std::nullopt, {A, Y, S}, 1, {A, Y, S, D, D}},
      // Already running or already tried: unchanged.
      {__LINE__, std::nullopt, {A, S}, 0, {A, S, D, D, D}},
      // Beyond the thread capacity: ignored.
      {__LINE__, std::nullopt, {A, S}, THREAD_CAPACITY, {A, S, D, D, D}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Path p(10, row.bound, true);
    choose(p, row.seed);
    p.backtrack(0, tid(row.thread));
    EXPECT_EQ(markers(p, 0), row.after);
  }
}

TEST(Path, BacktrackFromALoadPositionReachesThePrecedingSchedule) {
  Path p(10, std::nullopt, true);
  choose(p, {A, S});
  p.push_load(std::vector<std::uint8_t>{0});
  p.branch_load();
  // Point 1 is the load, which has no thread markers, so the request goes to the scheduling entry
  // before it, at 0.
  p.backtrack(1, tid(1));
  EXPECT_EQ(markers(p, 0), (Markers{A, P, D, D, D}));
}

// With a preemption bound, a back-track request also marks the latest earlier
// scheduling entry where the running thread changed, or else the first one.
TEST(Path, BoundedBacktrackAddsASecondPoint) {
  struct Row {
    int line;
    std::optional<std::uint8_t> bound;
    std::vector<std::vector<Thread>> seeds;
    std::size_t point;
    std::size_t thread;
    std::vector<Markers> after;
  };
  // In the first row threads 0, 1, 1 run. The request at entry 2 looks back for the latest change
  // of thread, finds it at entry 1 (thread 0 before, thread 1 there) and marks both. In the second
  // row thread 0 runs throughout, so the second mark falls on entry 0 and entry 1 keeps its
  // markers.
  const Row rows[] = {
      {__LINE__, 3, {{A, S, S}, {S, A, S}, {S, A, S}}, 2, 2, {{A, S, S, D, D}, {S, A, P, D, D}, {S, A, P, D, D}}},
      {__LINE__, 3, {{A, S, S}, {A, S, S}, {A, S, S}}, 2, 1, {{A, P, S, D, D}, {A, S, S, D, D}, {A, P, S, D, D}}},
      {__LINE__, std::nullopt, {{A, S, S}, {S, A, S}, {S, A, S}}, 2, 2,
       {{A, S, S, D, D}, {S, A, S, D, D}, {S, A, P, D, D}}},
      // The first entry has no predecessor: no second point.
      {__LINE__, 3, {{A, S, S}, {A, S, S}}, 0, 1, {{A, P, S, D, D}, {A, S, S, D, D}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Path p(10, row.bound, true);
    for (const auto& seed : row.seeds) choose(p, seed);
    p.backtrack(row.point, tid(row.thread));
    for (std::size_t i = 0; i < row.after.size(); ++i) EXPECT_EQ(markers(p, i), row.after[i]) << "entry " << i;
  }
}

TEST(Path, PreemptionsCountSwitchesAwayFromTheDefaultThread) {
  Path p(10, std::nullopt, true);
  choose(p, {A, S});
  p.backtrack(0, tid(1));
  ASSERT_TRUE(p.step());
  EXPECT_EQ(choose(p, {A, S}), 1u);
  // The entry's own count is 0, but its default was thread 0 and thread 1 runs instead, which adds
  // one.
  EXPECT_EQ(schedule_at(p, 0).preemptions_(), 1u);

  // Thread 1 keeps running: the next entry carries the earlier preemption.
  choose(p, {S, A});
  // A new entry starts from the total of the entry before it, here 1. Its default is the thread
  // that ran last, so that thread becomes initial_active, and running any other here would count
  // as one more preemption.
  EXPECT_EQ(schedule_at(p, 1).preemptions, 1u);
  EXPECT_EQ(schedule_at(p, 1).initial_active, 1u);
  // Thread 1 blocks: the default is not the previous thread, so no choice
  // here counts as a preemption.
  choose(p, {A, D});
  EXPECT_EQ(schedule_at(p, 2).initial_active, std::nullopt);
  EXPECT_EQ(schedule_at(p, 2).preemptions_(), 1u);
}

TEST(Path, EntryAtTheBoundOffersNothingButAnEarlierEntryStillCan) {
  Path p(10, std::nullopt, true);
  choose(p, {A, S, S});
  p.backtrack(0, tid(1));
  ASSERT_TRUE(p.step());
  choose(p, {A, S, S});
  choose(p, {S, A, S});
  choose(p, {S, A, S});
  // Choosing thread 1 over the default 0 at entry 0 gives entries 1 and 2 a count of 1, equal to
  // this bound, so entry 2 refuses the mark. Thread 1 runs at all three entries, so the second
  // point is entry 0, whose count is still 0, and thread 2 becomes Pending there.
  p.preemption_bound = 1;
  p.backtrack(2, tid(2));
  EXPECT_EQ(markers(p, 2), (Markers{S, A, S, D, D}));
  EXPECT_EQ(markers(p, 1), (Markers{S, A, S, D, D}));
  EXPECT_EQ(markers(p, 0), (Markers{V, A, P, D, D}));
}

TEST(Path, NonExploringPathRecordsButNeverBranches) {
  Path p(10, std::nullopt, false);
  choose(p, {A, S});
  p.push_load(std::vector<std::uint8_t>{0, 1});
  p.branch_load();
  p.branch_spurious();
  // On an exploring path this request, the second load candidate and the untried wake-up would
  // each give step() something to try. Here the request leaves thread 1 at Skip and step() ends
  // the search at once.
  p.backtrack(0, tid(1));
  EXPECT_EQ(markers(p, 0), (Markers{A, S, D, D, D}));
  EXPECT_FALSE(p.step());
}

TEST(Path, BranchLimit) {
  const std::function<void(Path&)> second[] = {
      [](Path& p) { choose(p, {A}); },
      [](Path& p) { p.push_load(std::vector<std::uint8_t>{0}); },
      [](Path& p) { p.branch_spurious(); },
  };
  for (std::size_t i = 0; i < std::size(second); ++i) {
    SCOPED_TRACE("second branch kind " + std::to_string(i));
    Path p(1, std::nullopt, true);
    // Fills the limit of 1, so the next new entry must abort whichever kind it is; each kind is
    // tried on a fresh path.
    choose(p, {A});
    EXPECT_EQ(panic_message([&] { second[i](p); }), BRANCH_LIMIT);
  }
}

TEST(Path, RaisingTheBranchLimit) {
  Path p(2, std::nullopt, true);
  choose(p, {A});
  choose(p, {A});
  // Two entries exist, so the new limit leaves room for exactly one more; the fourth finds three
  // entries against a limit of 3 and aborts.
  p.set_max_branches(3);
  choose(p, {A});
  EXPECT_EQ(panic_message([&] { choose(p, {A}); }), BRANCH_LIMIT);
  // The limit cannot go below the entries already recorded.
  EXPECT_EQ(panic_message([&] { p.set_max_branches(2); }), "attempt to subtract with overflow");
}

TEST(Path, BranchLimitIsNotAppliedWhileUnwinding) {
  Path p(1, std::nullopt, true);
  choose(p, {A});
  struct BranchOnDestruction {
    Path& p;
    // Runs while the exception thrown below unwinds the stack. Destructors are noexcept by
    // default, so an exception escaping from here would terminate the whole test program.
    ~BranchOnDestruction() { choose(p, {A}); }
  };
  try {
    BranchOnDestruction b{p};
    throw 1;
  } catch (int) {
  }
  // The entry past the limit of 1 is still recorded, not dropped.
  EXPECT_EQ(p.branches.len(), 2u);
}

TEST(Path, ReplayOfAnotherKindIsNotDeterministic) {
  // Recorded: a scheduling entry, then a load with an alternative left.
  const auto recorded = [] {
    Path p(10, std::nullopt, true);
    choose(p, {A, S});
    p.push_load(std::vector<std::uint8_t>{0, 1});
    p.branch_load();
    // Moves the load to its second candidate and the position back to 0, so both entries are now
    // replayed rather than recorded.
    EXPECT_TRUE(p.step());
    return p;
  };
  // The first two ask for the wrong kind at entry 0. The last two replay entry 0 correctly and go
  // wrong at entry 1, where a load was recorded.
  const std::function<void(Path&)> replays[] = {
      [](Path& p) { p.branch_load(); },
      [](Path& p) { p.branch_spurious(); },
      [](Path& p) {
        choose(p, {A, S});
        choose(p, {A, S});
      },
      [](Path& p) {
        choose(p, {A, S});
        p.branch_spurious();
      },
  };
  for (std::size_t i = 0; i < std::size(replays); ++i) {
    SCOPED_TRACE("replay " + std::to_string(i));
    Path p = recorded();
    EXPECT_EQ(panic_message([&] { replays[i](p); }), NOT_DETERMINISTIC);
  }
}

TEST(Path, InternalConsistencyAborts) {
  struct Row {
    int line;
    std::function<void()> f;
    std::string message;
  };
  // The two load rows test separate limits that are both 7: a candidate's value must be below 7,
  // and Load::values has room for seven candidates, so an eighth, at index 7, aborts.
  const Row rows[] = {
      {__LINE__, [] { Path(10, std::nullopt, true).branch_load(); }, "[vorl internal bug]"},
      // One more thread than the capacity.
      {__LINE__, [] { Path p(10, std::nullopt, true); std::vector<Thread> seed(THREAD_CAPACITY + 1, S); seed[0] = A; choose(p, seed); }, "[vorl internal bug]"},
      {__LINE__, [] { Path p(10, std::nullopt, true); choose(p, {A, S, A}); },
       "[vorl internal bug] only one thread should start as active"},
      {__LINE__, [] { Path(10, std::nullopt, true).push_load(std::vector<std::uint8_t>{0, 7}); },
       "[vorl internal bug] store = 7; max = 7"},
      {__LINE__, [] { Path(10, std::nullopt, true).push_load(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 0}); },
       "[vorl internal bug] i = 7; max = 7"},
      {__LINE__,
       [] {
         // A preemption recorded without a bound, then a bound of 0.
         Path p(10, std::nullopt, true);
         choose(p, {A, S});
         p.backtrack(0, tid(1));
         p.step();
         choose(p, {A, S});
         // Entry 0 now runs thread 1 in place of its default 0, a total of 1. The next new entry
         // would start from that total, which is already above 0.
         p.preemption_bound = 0;
         choose(p, {S, A});
       },
       "[vorl internal bug] max = Some(0); curr = 1"},
      {__LINE__,
       [] {
         Path p(10, std::nullopt, true);
         choose(p, {A, S});
         p.backtrack(0, tid(1));
         p.step();
         choose(p, {A, S});
         choose(p, {S, A});
         // Lowered only after both entries exist, since recording entry 1 under this bound would
         // abort as in the row above. Here the back-track request finds entry 1 with a count of 1
         // against a bound of 0.
         p.preemption_bound = 0;
         p.backtrack(1, tid(0));
       },
       "[vorl internal bug] actual = 1, bound = 0"},
      {__LINE__,
       [] {
         Schedule s;
         s.exploring = false;
         // Called on the entry directly, without a Path; the exploring check comes first, so
         // neither the bound nor the markers matter.
         s.backtrack(1, std::nullopt);
       },
       "assertion failed: self.exploring"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    EXPECT_EQ(panic_message(row.f), row.message);
  }
}

}  // namespace
}  // namespace vorl::rt::path
