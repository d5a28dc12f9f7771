// The object store of one execution: every model object's state record, held
// by value in one array (Entry), with the dependent-access bookkeeping that
// the scheduling decision uses to add back-track points, the leak checks,
// and the branch points that post a thread's next operation.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "rt/sync/alloc.hpp"
#include "rt/sync/arc.hpp"
#include "rt/sync/atomic.hpp"
#include "rt/sync/barrier.hpp"
#include "rt/sync/cell.hpp"
#include "rt/sync/condvar.hpp"
#include "rt/sync/latch.hpp"
#include "rt/sync/mpsc.hpp"
#include "rt/sync/mutex.hpp"
#include "rt/sync/notify.hpp"
#include "rt/sync/semaphore.hpp"
#include "rt/engine/operation.hpp"
#include "rt/engine/trace.hpp"
#include "rt/sync/rwlock.hpp"

namespace vorl::rt {
namespace execution_ { class Execution; }

namespace object {

// Variants in this order: Alloc, Arc, Atomic, Mutex, Condvar, Notify, RwLock,
// Channel, Cell, Semaphore, Latch, Barrier.
using Entry = std::variant<alloc::State, arc::State, atomic::State, mutex::State, condvar::State,
                           notify::State, rwlock::State, mpsc::State, cell::State, semaphore::State,
                           latch::State, barrier::State>;
void debug_fmt(std::string& out, const Entry& e);

using ObjectStore = Store<Entry>;

// Aborts: `op` is on an object without accesses (no branch point posts one).
[[noreturn, gnu::cold]] void not_branchable(const Entry& entry, const Operation& op);

// The recorded access that `op` depends on, if any. Inline, by the entry's
// index: the scheduling decision asks for every thread at every branch point.
inline const std::optional<Access>& last_dependent_access(const ObjectStore& store, const Operation& op) {
  static_assert(std::is_same_v<std::variant_alternative_t<1, Entry>, arc::State> &&
                std::is_same_v<std::variant_alternative_t<2, Entry>, atomic::State> &&
                std::is_same_v<std::variant_alternative_t<3, Entry>, mutex::State> &&
                std::is_same_v<std::variant_alternative_t<4, Entry>, condvar::State> &&
                std::is_same_v<std::variant_alternative_t<5, Entry>, notify::State> &&
                std::is_same_v<std::variant_alternative_t<6, Entry>, rwlock::State> &&
                std::is_same_v<std::variant_alternative_t<7, Entry>, mpsc::State> &&
                std::is_same_v<std::variant_alternative_t<9, Entry>, semaphore::State> &&
                std::is_same_v<std::variant_alternative_t<10, Entry>, latch::State> &&
                std::is_same_v<std::variant_alternative_t<11, Entry>, barrier::State>);
  const Entry& entry = store.at(op.obj.index);
  switch (entry.index()) {
    case 1:
      return std::get_if<1>(&entry)->last_dependent_access(op.action);
    case 2:
      return std::get_if<2>(&entry)->last_dependent_access(op.action);
    case 3:
      return std::get_if<3>(&entry)->last_access;
    case 4:
      return std::get_if<4>(&entry)->last_access;
    case 5:
      return std::get_if<5>(&entry)->last_access;
    case 6:
      return std::get_if<6>(&entry)->last_access;
    case 7:
      return std::get_if<7>(&entry)->last_dependent_access(op.action);
    case 9:
      return std::get_if<9>(&entry)->last_access;
    case 10:
      return std::get_if<10>(&entry)->last_access;
    case 11:
      return std::get_if<11>(&entry)->last_access;
    default:
      not_branchable(entry, op);
  }
}
// Calls `f(access)` for every recorded access of another sort that `op`
// depends on: last_dependent_access, or, for a write of an atomic loaded
// since its last write, the latest load of each thread since then (the
// latest of them is last_access). Inline: the scheduling decision asks for
// every thread at every branch point.
template <class F>
inline void for_each_dependent_access(const ObjectStore& store, const Operation& op, F&& f) {
  const Entry& entry = store.at(op.obj.index);
  if (const atomic::State* a = std::get_if<2>(&entry)) {
    if (a->depends_on_loads(op.action)) [[unlikely]] {
      a->loads.for_each(f);
      return;
    }
  }
  if (const std::optional<Access>& access = last_dependent_access(store, op)) f(*access);
}
// Records `op`, made by thread `thread`, as the latest access of its sort to
// its object.
void set_last_access(ObjectStore& store, const Operation& op, std::size_t path_id, const vv::VersionVec& version,
                     std::size_t thread);
// For the thread `thread` chosen to run `op`: joins the accesses `op` depends
// on into its clock `dpor_vv`, advances that clock at `thread`, then records
// `op` at `path_id` with it (for_each_dependent_access, then set_last_access,
// in one look-up).
void record_chosen(ObjectStore& store, const Operation& op, std::size_t path_id, vv::VersionVec& dpor_vv,
                   thread::Id thread);
// Aborts with the report of the first leaked object, in index order.
void check_for_leaks(const ObjectStore& store);

// Posts the active thread's next operation on the object at `obj` (of kind R).
template <class R>
void set_action(execution_::Execution& execution, Ref<R> obj, Action action, Location location);

// Branch points: post the operation, schedule, and switch if another thread
// was chosen. The operation itself is carried out by the caller afterwards.
// A handle of an object of another execution fails here.
template <class R>
void branch_action(const ObjectRef<R>& obj, Action action, Location location);
template <class R>
void branch_opaque(const ObjectRef<R>& obj, Location location) {
  branch_action(obj, Opaque{}, location);
}
// When the thread blocks and the execution is traced, `blocked` is recorded
// as its operation.
template <class R>
void branch_acquire(const ObjectRef<R>& obj, bool is_locked, Location location, const trace::Event& blocked = {});
// branch_acquire posting `action` in place of Opaque.
template <class R>
void branch_acquire(const ObjectRef<R>& obj, Action action, bool is_locked, Location location,
                    const trace::Event& blocked = {});

// When no thread can run: wakes the first thread, in index order, blocked in
// a timed wait on a condition variable, a lock or a semaphore, by its
// timeout. False when there is none.
bool fire_timeout(ObjectStore& store, thread::Set& threads);

// branch_action on the ref held in `handle`, then checks that the handle
// still holds the same ref: it lives in memory the code under test could
// overwrite while other threads ran.
template <class R>
void branch_action_checked(const ObjectRef<R>& handle, Action action, Location location);

}  // namespace object
}  // namespace vorl::rt
