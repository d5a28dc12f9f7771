// Dependent-access dispatch, leak checks and the branch points of refs.
#include "rt/engine/object.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::object {

namespace {
// Indexed by Entry's variant index, so the names must stand in the order of its alternatives. The
// case numbers in record_chosen rest on the same order: 1 is Arc, 2 Atomic, 7 Channel.
constexpr const char* VARIANT_NAMES[] = {"Alloc", "Arc", "Atomic", "Mutex", "Condvar",
                                         "Notify", "RwLock", "Channel", "Cell",  "Semaphore",
                                         "Latch", "Barrier"};

// Merges several lambdas into one visitor by inheriting each call operator. A lambda naming the
// exact type wins over the generic `auto&` one, which thus serves as the fallback.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

void debug_fmt(std::string& out, const Entry& e) {
  out += VARIANT_NAMES[e.index()];
  out += '(';
  if (const auto* a = std::get_if<alloc::State>(&e)) {
    alloc::debug_fmt(out, *a);
  } else if (const auto* c = std::get_if<cell::State>(&e)) {
    cell::debug_fmt(out, *c);
  } else {
    out += "..";
  }
  out += ')';
}

// Names both the object's kind and the ref in the message, then panics, so callers need no path
// after it.
void not_branchable(const Entry& entry, const Operation& op) {
  std::string msg = "object is not branchable ";
  debug_fmt(msg, entry);
  msg += "; ref = ";
  rt::debug_fmt(msg, op.obj);
  panic(std::move(msg));
}

// Atomics, Arcs and channels file the access according to its action; the other branchable kinds
// keep a single last access, whatever the action. Allocations and cells fall through to the
// generic lambda and panic.
void set_last_access(ObjectStore& store, const Operation& op, std::size_t path_id, const vv::VersionVec& version,
                     std::size_t thread) {
  std::visit(Overloaded{
                 [&](atomic::State& s) { s.set_last_access(op.action, path_id, version, thread); },
                 [&](arc::State& s) { s.set_last_access(op.action, path_id, version); },
                 [&](mpsc::State& s) { s.set_last_access(op.action, path_id, version); },
                 [&](mutex::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [&](condvar::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [&](notify::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [&](rwlock::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [&](semaphore::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [&](latch::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [&](barrier::State& s) { Access::set_or_create(s.last_access, path_id, version); },
                 [](auto&) { panic("object is not branchable"); },
             },
             store.at(op.obj.index));
}

// Orders the chosen operation after the accesses it depends on, advances the thread's own entry,
// and stores the result as the object's newest access. For thread 0 with {2,0} and a last access
// at {1,3}, the join gives {2,3} and the increment {3,3}.
void record_chosen(ObjectStore& store, const Operation& op, std::size_t path_id, vv::VersionVec& dpor_vv,
                   thread::Id thread) {
  Entry& entry = store.at(op.obj.index);
  // Without an earlier dependent access there is nothing to join, but the thread's entry still
  // advances.
  const auto after = [&](const std::optional<Access>& last) {
    if (last) dpor_vv.join(last->version());
    dpor_vv.inc(thread);
  };
  // The earlier access must be read before the new one is stored: set_last_access may replace the
  // very record the join needs.
  const auto by_action = [&](auto& s) {
    after(s.last_dependent_access(op.action));
    s.set_last_access(op.action, path_id, dpor_vv);
  };
  const auto last_only = [&](std::optional<Access>& last) {
    after(last);
    Access::set_or_create(last, path_id, dpor_vv);
  };
  // The numbers are positions in the Entry variant. Adding or reordering alternatives means
  // changing these cases and VARIANT_NAMES together.
  switch (entry.index()) {
    case 1:
      return by_action(*std::get_if<1>(&entry));
    case 2: {
      atomic::State& s = *std::get_if<2>(&entry);
      if (s.depends_on_loads(op.action)) [[unlikely]] {
        // A write after loads of several threads: every one of them is
        // ordered before it.
        s.loads.for_each([&](const Access& load) { dpor_vv.join(load.version()); });
        // One increment after all the joins, however many loads there were, because this is still
        // a single operation.
        dpor_vv.inc(thread);
      } else {
        after(s.last_dependent_access(op.action));
      }
      s.set_last_access(op.action, path_id, dpor_vv, thread.id);
      return;
    }
    case 3:
      return last_only(std::get_if<3>(&entry)->last_access);
    case 4:
      return last_only(std::get_if<4>(&entry)->last_access);
    case 5:
      return last_only(std::get_if<5>(&entry)->last_access);
    case 6:
      return last_only(std::get_if<6>(&entry)->last_access);
    case 7:
      return by_action(*std::get_if<7>(&entry));
    case 9:
      return last_only(std::get_if<9>(&entry)->last_access);
    case 10:
      return last_only(std::get_if<10>(&entry)->last_access);
    case 11:
      return last_only(std::get_if<11>(&entry)->last_access);
    // Reached by allocations (0) and cells (8), which have no branch points.
    default:
      not_branchable(entry, op);
  }
}

// Goes through the objects in index order and panics at the first one with a report, so later
// leaks are not listed. Only allocations, Arcs and channels are checked; the other kinds yield no
// report.
void check_for_leaks(const ObjectStore& store) {
  for (std::size_t i = 0; i < store.len(); ++i) {
    std::optional<std::string> report = std::visit(
        Overloaded{
            [&](const alloc::State& s) { return s.check_for_leaks(i); },
            [&](const arc::State& s) { return s.check_for_leaks(i); },
            [&](const mpsc::State& s) { return s.check_for_leaks(i); },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        store.entries[i]);
    if (report) panic(std::move(*report));
  }
}

// Notes on the active thread which object it is about to use, and how. The downcast comes first,
// so a ref whose index holds another kind of object panics before the thread's state is touched.
template <class R>
void set_action(execution_::Execution& execution, Ref<R> obj, Action action, Location location) {
  if (!downcast<R>(obj.erase(), execution.objects)) {
    std::string msg = "failed to get object for ref ";
    debug_fmt(msg, obj);
    panic(std::move(msg));
  }
  execution.threads.active_mut().operation = Operation{obj.erase(), action, location};
  // Shared pointers, notifications and condition variables change what other
  // threads see at every operation (the other kinds record what they see).
  if constexpr (std::is_same_v<R, arc::State> || std::is_same_v<R, notify::State> ||
                std::is_same_v<R, condvar::State>)
    spin::unsettle(execution);
}

template <class R>
void branch_action(const ObjectRef<R>& obj, Action action, Location location) {
  branch([&](execution_::Execution& e) {
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::object", "Object::branch_action", log::field("obj", obj),
                   log::field("action", action));
    // The generation is compared before the index is used, since an index from another execution
    // could name an unrelated object in this one.
    check_generation(obj, e.objects.generation);
    set_action(e, static_cast<Ref<R>>(obj), action, location);
  });
}

// Like branch_action, but the thread is also marked blocked when the caller found the object
// taken. The operation is set in either case, so a blocked thread still shows what it is waiting
// for.
template <class R>
void branch_acquire(const ObjectRef<R>& obj, Action action, bool is_locked, Location location,
                    const trace::Event& blocked) {
  branch([&](execution_::Execution& e) {
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::object", "Object::branch_acquire", log::field("obj", obj),
                   log::field("is_locked", is_locked));
    check_generation(obj, e.objects.generation);
    set_action(e, static_cast<Ref<R>>(obj), action, location);
    if (is_locked) {
      e.threads.active_mut().set_blocked(location);
      // An event with no render function means the caller has nothing to trace. It is recorded
      // only when the thread really blocks.
      if (blocked.render != nullptr) trace::record(e.trace, e.threads, blocked);
    }
  });
}

// For objects whose operations are not told apart: each one is recorded as Opaque.
template <class R>
void branch_acquire(const ObjectRef<R>& obj, bool is_locked, Location location, const trace::Event& blocked) {
  branch_acquire(obj, Action{Opaque{}}, is_locked, location, blocked);
}

template <class R>
void branch_action_checked(const ObjectRef<R>& handle, Action action, Location location) {
  // The handle lives in memory the tested code can reach, and other threads may run during the
  // branch. Branching on a copy keeps the operation tied to the original object, and comparing
  // afterwards reveals a handle that was overwritten meanwhile.
  const ObjectRef<R> before = handle;
  branch_action(before, action, location);
  if (!before.ref_eq(handle))
    panic(
        "Internal state mutated during branch. This is usually due to a bug in the algorithm being tested "
        "writing in an invalid memory location.");
}

// These templates are defined in this source file, so other files can link only against the kinds
// instantiated here. A new branchable kind needs a line below as well as its cases in
// set_last_access and record_chosen.
#define VORL_INSTANTIATE(R)                                                                   \
  template void set_action<R>(execution_::Execution&, Ref<R>, Action, Location);              \
  template void branch_action<R>(const ObjectRef<R>&, Action, Location);                       \
  template void branch_acquire<R>(const ObjectRef<R>&, bool, Location, const trace::Event&);    \
  template void branch_acquire<R>(const ObjectRef<R>&, Action, bool, Location, const trace::Event&); \
  template void branch_action_checked<R>(const ObjectRef<R>&, Action, Location);
VORL_INSTANTIATE(atomic::State)
VORL_INSTANTIATE(arc::State)
VORL_INSTANTIATE(mutex::State)
VORL_INSTANTIATE(notify::State)
VORL_INSTANTIATE(condvar::State)
VORL_INSTANTIATE(rwlock::State)
VORL_INSTANTIATE(mpsc::State)
VORL_INSTANTIATE(semaphore::State)
VORL_INSTANTIATE(latch::State)
VORL_INSTANTIATE(barrier::State)
#undef VORL_INSTANTIATE

}  // namespace vorl::rt::object

namespace vorl::rt {

// Builds the message for a ref used outside the execution that made it, for example "Ref<T>(3):
// the object was created in another execution at f.cpp:7:1", followed by advice on where to create
// model objects.
void stale_ref(std::string_view type, std::size_t index, Location created) {
  std::string msg = "failed to get object for ref Ref<";
  msg += type;
  msg += ">(" + std::to_string(index) + "): the object was created in another execution";
  if (created.is_captured()) {
    msg += " at ";
    location::display_to(msg, created);
  }
  msg +=
      "; model objects live for one execution: create them inside the model body, not in a `static`, a global or "
      "another check";
  // The hint about VORL_LOCATION is added only when no position was captured; otherwise the
  // message already names the place.
  if (!created.is_captured()) msg += " (set VORL_LOCATION to see where it was created)";
  panic(std::move(msg));
}

}  // namespace vorl::rt
