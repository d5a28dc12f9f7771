// Release/acquire clocks and the debug forms of accesses and actions.
#include "rt/engine/access.hpp"

#include "rt/engine/operation.hpp"
#include "rt/engine/thread.hpp"

namespace vorl::rt {

// Passes causality between threads through the clock in happens_before: a release merges the
// active thread's causality into it, and an acquire merges it into the active thread's causality.
// A thread that acquires after another's release is therefore ordered after what the releaser had
// seen. sync_load and sync_store choose between these steps by memory ordering. The debug
// functions append to the caller's string, so nested values render in place.
void Synchronize::sync_acq(thread::Set& threads) const { threads.active_mut().causality.join(happens_before); }

void Synchronize::sync_rel(const thread::Set& threads) { happens_before.join(threads.active_().causality); }

void Synchronize::sync_load(thread::Set& threads, Ordering order) const {
  switch (order) {
    // These orderings leave the thread's causality untouched: the value is read, but nothing is
    // learned about what came before the store.
    case Ordering::Relaxed:
    case Ordering::Release:
      break;
    case Ordering::Acquire:
    case Ordering::AcqRel:
    case Ordering::SeqCst:
      sync_acq(threads);
      break;
  }
}

void Synchronize::sync_store(const thread::Set& threads, Ordering order) {
  // Runs for every ordering, so even a relaxed store passes on the thread's `released` clock; its
  // full causality is added only by the releasing cases below. Joining keeps what happens_before
  // already held.
  happens_before.join(threads.active_().released);
  switch (order) {
    case Ordering::Relaxed:
    case Ordering::Acquire:
      break;
    case Ordering::Release:
    case Ordering::AcqRel:
    case Ordering::SeqCst:
      sync_rel(threads);
      break;
  }
}

void debug_fmt(std::string& out, const Synchronize& s) {
  out += "Synchronize { happens_before: ";
  vv::debug_fmt(out, s.happens_before);
  out += " }";
}

void debug_fmt(std::string& out, const Access& a) {
  out += "Access { path_id: ";
  out += std::to_string(a.path_id);
  out += ", dpor_vv: ";
  vv::debug_fmt(out, a.dpor_vv);
  out += " }";
}

void debug_fmt(std::string& out, Ordering o) {
  // Indexed by enumerator value, so the names must follow the declaration order of Ordering:
  // AcqRel is 3 and picks the fourth name. A new enumerator needs its name here, or the read runs
  // past the array.
  static constexpr const char* names[] = {"Relaxed", "Release", "Acquire", "AcqRel", "SeqCst"};
  out += names[static_cast<int>(o)];
}

void debug_fmt(std::string& out, const Action& a) {
  struct Visitor {
    std::string& out;
    void operator()(arc::Action x) const {
      static constexpr const char* n[] = {"RefInc", "RefDec", "Inspect"};
      out += "Arc(";
      out += n[static_cast<int>(x)];
      out += ')';
    }
    void operator()(atomic::Action x) const {
      static constexpr const char* n[] = {"Load", "Store", "Rmw"};
      out += "Atomic(";
      out += n[static_cast<int>(x)];
      out += ')';
    }
    void operator()(mpsc::Action x) const {
      out += x == mpsc::Action::MsgSend ? "Channel(MsgSend)" : "Channel(MsgRecv)";
    }
    void operator()(rwlock::Action x) const { out += x == rwlock::Action::Read ? "RwLock(Read)" : "RwLock(Write)"; }
    void operator()(Opaque) const { out += "Opaque"; }
  };
  // std::visit needs an overload for each alternative of Action, so a kind added without one fails
  // to compile.
  std::visit(Visitor{out}, a);
}

void debug_fmt(std::string& out, const Operation& op) {
  out += "Operation { obj: ";
  debug_fmt(out, op.obj);
  out += ", action: ";
  debug_fmt(out, op.action);
  out += ", location: ";
  location::debug_fmt(out, op.location);
  out += " }";
}

}  // namespace vorl::rt
