// Tests of the object store: typed refs and their misuse, which recorded
// access an operation depends on, the leak reports of every kind that has a
// leak check, and the release/acquire clock record.
#include "rt/engine/object.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/engine/execution.hpp"
#include "test_support.hpp"
#include "vorl/cell.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::object {
namespace {

using test::at;
using test::panic_message;

// Atomics go in at even indices and mutexes at odd ones, so the typed iteration must pick 1 and 3,
// in index order.
TEST(Store, InsertTruncateAndIterate) {
  ObjectStore store = ObjectStore::with_capacity(8);
  EXPECT_TRUE(store.iter_ref<mutex::State>().empty());
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t index = i % 2 == 0 ? store.insert(atomic::State{}).index : store.insert(mutex::State{}).index;
    EXPECT_EQ(index, i);
  }
  EXPECT_EQ(store.iter_ref<mutex::State>(), (std::vector<Ref<mutex::State>>{{1}, {3}}));
  // Truncation keeps the entry it is given: cutting at 3 removes only index 4 and leaves a length
  // of 4.
  store.truncate(Ref<mutex::State>{3});
  EXPECT_EQ(store.len(), 4u);
  store.clear();
  EXPECT_EQ(store.len(), 0u);
  EXPECT_GE(store.capacity(), 8u);
}

// Index 0 holds an atomic, so a mutex ref to it fails on the kind, and index 1 is one past the
// end. get aborts on both, whereas downcast answers a wrong kind with nullopt.
TEST(Store, RefOfAnotherKindOrPastTheEndAborts) {
  ObjectStore store;
  store.insert(atomic::State{});
  EXPECT_EQ(panic_message([&] { get(Ref<mutex::State>{0}, store); }),
            "[vorl internal bug] unexpected object stored at reference");
  EXPECT_EQ(panic_message([&] { get(Ref<atomic::State>{1}, store); }).rfind("[vorl internal bug]", 0), 0u);
  EXPECT_EQ(downcast<mutex::State>(Ref<void>{0}, store), std::nullopt);
  EXPECT_EQ(downcast<atomic::State>(Ref<void>{0}, store), Ref<atomic::State>{0});
  std::string out;
  debug_fmt(out, Ref<void>::from_usize(5));
  EXPECT_EQ(out, "Ref<()>(5)");
}

// The first call must fail on the kind of the entry at index 0. The second has the right kind and
// must leave the operation on the active thread, with the ref stripped of its type.
TEST(Store, PostingAnOperationOnARefOfAnotherKindAborts) {
  execution_::Execution e(5, 10, std::nullopt, true);
  e.objects.insert(atomic::State{});
  EXPECT_EQ(panic_message([&] { set_action(e, Ref<mutex::State>{0}, Opaque{}, Location::disabled()); }),
            "failed to get object for ref Ref<vorl::rt::mutex::State>(0)");
  set_action(e, Ref<atomic::State>{0}, atomic::Action::Load, Location::disabled());
  ASSERT_TRUE(e.threads.active_().operation.has_value());
  EXPECT_EQ(e.threads.active_().operation->obj, Ref<void>{0});
}

// A model object kept (here in a variable outside the body) past the
// execution that created it and used in a later one fails that execution,
// naming where the object was created; so does one from another check.
using StaleObjectTest = test::EnvTest;

// Gives the check at least two executions.
void two_executions() {
  // The spawned store and the load below touch the same atomic, so they depend on each other and
  // both orders have to be explored. The thread holds flag by reference, so it must be joined
  // before flag goes out of scope.
  vorl::sync::atomic::AtomicUsize flag(0);
  auto t = vorl::thread::spawn([&flag] { flag.store(1, std::memory_order_relaxed); });
  (void)flag.load(std::memory_order_relaxed);
  std::move(t).join();
}

template <class Obj>
struct Kept {
  std::unique_ptr<Obj> object;
  int line = 0;
  template <class... Args>
  void make(Args... args) {
    // The creation has to stay on the very next line: the failure message is expected to name this
    // number, and a line put in between would make it wrong by one.
    line = __LINE__ + 1;
    object.reset(new Obj(args...));
  }
};

// VORL_LOCATION is set so that the reports carry the creation site. For each kind the first
// execution creates the object in Kept, and the second finds it there and uses it, which must
// fail.
TEST_F(StaleObjectTest, AnObjectUsedInALaterExecutionFailsNamingItsCreation) {
  env.set("VORL_LOCATION", "1");
  Kept<vorl::sync::atomic::AtomicUsize> atomic;
  Kept<vorl::sync::Mutex<int>> mutex;
  Kept<vorl::sync::Condvar> condvar;
  Kept<vorl::cell::Cell<int>> cell;
  struct Case {
    const char* type;
    std::function<int()> make_or_use;  // the line of the creation
  };
  const Case cases[] = {
      {"atomic", [&] {
         if (!atomic.object) atomic.make(0);
         else (void)atomic.object->load(std::memory_order_relaxed);
         return atomic.line;
       }},
      {"mutex", [&] {
         if (!mutex.object) mutex.make(0);
         else (void)mutex.object->lock();
         return mutex.line;
       }},
      {"condvar", [&] {
         if (!condvar.object) condvar.make();
         else condvar.object->notify_one();
         return condvar.line;
       }},
      // Not a branch point: the object is resolved without one.
      {"cell", [&] {
         if (!cell.object) cell.make(0);
         else cell.object->with([](const int&) {});
         return cell.line;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int line = 0;
    const std::string message = test::model_failure([&] {
      // The second execution fails inside make_or_use, so this assignment is not completed again
      // and line keeps the value from the first one. two_executions comes last so that the first
      // execution gets through and a second follows.
      line = c.make_or_use();
      two_executions();
    });
    // The message is matched in three parts: up to the opening bracket of the ref, the creation
    // site, and the closing advice. The object's index and the column are left open.
    const std::string prefix = std::string("failed to get object for ref Ref<vorl::rt::") + c.type + "::State>(";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find("): the object was created in another execution at vorl/src/rt/engine/object_test.cpp:" +
                           std::to_string(line) + ":"),
              std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with("; model objects live for one execution: create them inside the model body, not "
                                  "in a `static`, a global or another check"))
        << message;
  }
}

// The object passes from one finished check into another. This test asks for no positions, so the
// report names no creation site and has to say how to get one.
TEST_F(StaleObjectTest, AnObjectOfAnotherCheckFailsAndWithoutPositionsSaysHowToGetThem) {
  Kept<vorl::sync::atomic::AtomicUsize> atomic;
  vorl::model([&] {
    if (!atomic.object) atomic.make(0);
  });
  const std::string message = test::model_failure([&] { (void)atomic.object->load(std::memory_order_relaxed); });
  EXPECT_EQ(message.rfind("failed to get object for ref Ref<vorl::rt::atomic::State>(0): the object was created in "
                          "another execution; model objects live for one execution: ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("(set VORL_LOCATION to see where it was created)"), std::string::npos) << message;
  // A body that keeps its objects inside passes.
  EXPECT_GE(test::executions(two_executions), 2u);
}

// Which recorded access an operation depends on, after a sequence of
// recorded accesses to the same object (each recorded at its own position).
TEST(Store, DependentAccess) {
  using AA = atomic::Action;
  using RA = arc::Action;
  // One case: depends_on is the position, counted from 1, of the recorded access that query must
  // find, or nullopt when it depends on none.
  struct Row {
    int line;
    Entry object;
    std::vector<Action> recorded;  // recorded at positions 1, 2, ...
    Action query;
    std::optional<std::size_t> depends_on;
  };
  // With a read-modify-write at 1 and a load at 2, a further load finds 1, since loads do not
  // depend on each other, while a further read-modify-write finds 2. In the channel rows a send
  // depends on the earlier send and not on the receive after it, and a receive does not depend on
  // a send.
  const Row rows[] = {
      {__LINE__, atomic::State{}, {}, AA::Rmw, std::nullopt},
      // Loads depend only on stores and read-modify-writes.
      {__LINE__, atomic::State{}, {AA::Load}, AA::Load, std::nullopt},
      {__LINE__, atomic::State{}, {AA::Load}, AA::Rmw, 1},
      {__LINE__, atomic::State{}, {AA::Rmw, AA::Load}, AA::Load, 1},
      {__LINE__, atomic::State{}, {AA::Rmw, AA::Load}, AA::Rmw, 2},
      // An increment depends on the last inspection, a decrement on the last
      // decrement, an inspection on the last modification.
      {__LINE__, arc::State{}, {}, RA::Inspect, std::nullopt},
      {__LINE__, arc::State{}, {RA::RefInc, RA::RefDec}, RA::RefInc, std::nullopt},
      {__LINE__, arc::State{}, {RA::Inspect, RA::RefInc}, RA::RefInc, 1},
      {__LINE__, arc::State{}, {RA::RefDec, RA::RefInc}, RA::RefDec, 1},
      {__LINE__, arc::State{}, {RA::RefDec, RA::RefInc}, RA::Inspect, 2},
      {__LINE__, arc::State{}, {RA::RefInc, RA::RefDec}, RA::Inspect, 2},
      {__LINE__, mutex::State{}, {Opaque{}, Opaque{}}, Opaque{}, 2},
      {__LINE__, notify::State{}, {Opaque{}}, Opaque{}, 1},
      {__LINE__, mpsc::State{}, {mpsc::Action::MsgSend, mpsc::Action::MsgRecv}, mpsc::Action::MsgSend, 1},
      {__LINE__, mpsc::State{}, {mpsc::Action::MsgSend}, mpsc::Action::MsgRecv, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    ObjectStore store;
    store.entries.push_back(row.object);
    for (std::size_t i = 0; i < row.recorded.size(); ++i) {
      vv::VersionVec clock;
      // Position and clock get the same number, so an access can be recognised by either: the
      // second one has path_id 2 and version 2 at thread 0.
      clock.versions[0] = static_cast<std::uint32_t>(i + 1);
      set_last_access(store, Operation{Ref<void>{0}, row.recorded[i], Location::disabled()}, i + 1, clock, 0);
    }
    const std::optional<Access> access =
        last_dependent_access(store, Operation{Ref<void>{0}, row.query, Location::disabled()});
    ASSERT_EQ(access.has_value(), row.depends_on.has_value());
    if (access) {
      EXPECT_EQ(access->path_id, *row.depends_on);
      EXPECT_EQ(access->version().versions[0], *row.depends_on);
    }

    // Choosing thread 1 for the queried operation at the next position: its
    // clock takes in the access it depends on and advances at thread 1, and
    // the object then holds what recording the operation with that clock
    // gives.
    const Operation query{Ref<void>{0}, row.query, Location::disabled()};
    const std::size_t at = row.recorded.size() + 1;
    const thread::Id chosen{execution_::Id{}, 1};
    ObjectStore reference = store;
    vv::VersionVec clock;
    // Thread 1 starts at 3 to tell the two effects on the clock apart. For a read-modify-write
    // after accesses at 1 and 2, the join turns 0, 3 into 2, 3 and the advance gives 2, 4.
    clock.versions[1] = 3;
    record_chosen(store, query, at, clock, chosen);
    EXPECT_EQ(clock.versions[0], row.depends_on.value_or(0));
    EXPECT_EQ(clock.versions[1], 4);
    // The reference was copied before record_chosen changed store, but takes the clock as that
    // call left it, joined and advanced. The order of these steps matters: both stores must record
    // the same access on top of the same history.
    set_last_access(reference, query, at, clock, chosen.id);
    // The object is read back through query itself. Where an operation does not depend on its own
    // sort, as with a load, this shows only that the access it does depend on was left alone.
    const std::optional<Access> after = last_dependent_access(store, query);
    const std::optional<Access> expected = last_dependent_access(reference, query);
    ASSERT_EQ(after.has_value(), expected.has_value());
    if (after) {
      EXPECT_EQ(after->path_id, expected->path_id);
      EXPECT_EQ(after->version(), expected->version());
    }
  }
}

// An allocation has no recorded accesses, so the look-up and both ways of recording must abort on
// it. The last case has a branchable object but another kind's action, and fails on the action
// instead.
TEST(Store, ObjectsWithoutAccessesAreNotBranchable) {
  ObjectStore store;
  store.insert(alloc::State{});
  const Operation op{Ref<void>{0}, Opaque{}, Location::disabled()};
  EXPECT_EQ(panic_message([&] { last_dependent_access(store, op); }),
            "object is not branchable Alloc(State { allocated: Location(None), is_dropped: false }); ref = Ref<()>(0)");
  EXPECT_EQ(panic_message([&] { set_last_access(store, op, 0, {}, 0); }), "object is not branchable");
  vv::VersionVec clock;
  EXPECT_EQ(panic_message([&] { record_chosen(store, op, 0, clock, thread::Id{}); }),
            "object is not branchable Alloc(State { allocated: Location(None), is_dropped: false }); ref = Ref<()>(0)");
  // An action of the wrong kind for the object.
  store.insert(atomic::State{});
  EXPECT_EQ(panic_message([&] { last_dependent_access(store, Operation{Ref<void>{1}, Opaque{}, Location{}}); }),
            "internal error: entered unreachable code");
}

// An Arc leaks when its count is above 0, an allocation when it was not dropped, a channel when
// messages remain. Labels are right-aligned to the longest one, so Index is indented by 2 spaces
// alone but by 6 under Allocated.
TEST(Store, LeakReports) {
  const auto arc_with = [](std::size_t count, Location loc) {
    arc::State s;
    s.ref_cnt = count;
    s.allocated = loc;
    return s;
  };
  const auto alloc_with = [](bool dropped, Location loc) { return alloc::State{loc, dropped}; };
  const auto channel_with = [](std::size_t messages, Location loc) {
    mpsc::State s;
    s.msg_cnt = messages;
    s.created = loc;
    return s;
  };
  const Location loc = at("f.cpp", 1, 2);
  struct Row {
    int line;
    std::vector<Entry> entries;
    std::string report;  // empty: no leak
  };
  const Row rows[] = {
      {__LINE__, {atomic::State{}, arc_with(0, {}), alloc_with(true, {}), channel_with(0, {})}, ""},
      {__LINE__, {atomic::State{}, arc_with(2, {})}, "Arc leaked.\n  Index: 1"},
      {__LINE__, {arc_with(1, loc)}, "Arc leaked.\n  Allocated: f.cpp:1:2\n      Index: 0"},
      {__LINE__, {alloc_with(false, {})}, "Allocation leaked.\n  Index: 0"},
      {__LINE__, {mutex::State{}, alloc_with(false, loc)}, "Allocation leaked.\n  Allocated: f.cpp:1:2\n      Index: 1"},
      {__LINE__, {channel_with(3, {})}, "Messages leaked.\n     Index: 0\n  Messages: 3"},
      {__LINE__, {channel_with(3, loc)},
       "Messages leaked.\n  Channel created: f.cpp:1:2\n            Index: 0\n        Messages: 3"},
      // The first leak in index order is the one reported.
      {__LINE__, {arc_with(0, {}), alloc_with(false, {}), arc_with(1, {})}, "Allocation leaked.\n  Index: 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    ObjectStore store;
    store.entries = row.entries;
    EXPECT_EQ(panic_message([&] { check_for_leaks(store); }), row.report.empty() ? "<no panic>" : row.report);
  }
}

// The object starts with the clock 0,5,0, the thread with 2,0,0 and a released clock of 0,0,1. An
// acquiring load joins the object's clock into the thread's, giving 2,5,0. Each store adds
// released to the object's, giving 0,5,1, and a releasing one adds the thread's own clock too,
// giving 2,5,1.
TEST(Synchronize, OrderingsMoveClocks) {
  thread::Set threads(execution_::Id{3}, 5);
  thread::Thread& t = threads.active_mut();
  const vv::VersionVec published{{0, 5, 0, 0, 0}};
  t.causality = vv::VersionVec{{2, 0, 0, 0, 0}};
  t.released = vv::VersionVec{{0, 0, 1, 0, 0}};

  struct Row {
    int line;
    Ordering order;
    vv::VersionVec thread_after_load;
    vv::VersionVec object_after_store;
  };
  const Row rows[] = {
      {__LINE__, Ordering::Relaxed, {{2, 0, 0, 0, 0}}, {{0, 5, 1, 0, 0}}},
      {__LINE__, Ordering::Acquire, {{2, 5, 0, 0, 0}}, {{0, 5, 1, 0, 0}}},
      {__LINE__, Ordering::Release, {{2, 0, 0, 0, 0}}, {{2, 5, 1, 0, 0}}},
      {__LINE__, Ordering::AcqRel, {{2, 5, 0, 0, 0}}, {{2, 5, 1, 0, 0}}},
      {__LINE__, Ordering::SeqCst, {{2, 5, 0, 0, 0}}, {{2, 5, 1, 0, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    const vv::VersionVec before = t.causality;
    Synchronize load{published};
    load.sync_load(threads, row.order);
    EXPECT_EQ(t.causality, row.thread_after_load);
    // Undoes the load, so that the store starts from the thread clock the row assumes.
    t.causality = before;

    Synchronize store{published};
    store.sync_store(threads, row.order);
    EXPECT_EQ(store.happens_before, row.object_after_store);
    EXPECT_EQ(t.causality, before);
  }
}

}  // namespace
}  // namespace vorl::rt::object
