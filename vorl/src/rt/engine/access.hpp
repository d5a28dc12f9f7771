// Recorded accesses for the dependent-access reduction, memory orderings, and
// Synchronize, the release/acquire clock that every primitive embeds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/engine/vv.hpp"

namespace vorl::rt {
namespace thread { class Set; }

// One recorded access: the path position of the scheduling decision at which
// it was made and the accessing thread's dpor clock just after it.
struct Access {
  std::size_t path_id = 0;
  vv::VersionVec dpor_vv;

  static Access new_(std::size_t path_id, const vv::VersionVec& version) { return {path_id, version}; }
  void set(std::size_t id, const vv::VersionVec& version) {
    path_id = id;
    dpor_vv = version;
  }
  static void set_or_create(std::optional<Access>& slot, std::size_t id, const vv::VersionVec& version) {
    if (slot) {
      slot->set(id, version);
    } else {
      slot = Access::new_(id, version);
    }
  }
  // True when this access is ordered before a thread whose clock is `version`.
  bool happens_before(const vv::VersionVec& version) const noexcept { return dpor_vv.le(version); }
  const vv::VersionVec& version() const noexcept { return dpor_vv; }
};
void debug_fmt(std::string& out, const Access& a);

// The latest access of one sort by each thread, kept until cleared: thread
// t's is at[t] while bit t of `threads` is set. For accesses that do not
// depend on each other (loads of an atomic, failed tries of a lock) but each
// of which a later access of another sort (a write, a release) depends on.
struct PerThread {
  std::array<Access, THREAD_CAPACITY> at{};
  ThreadMask threads = 0;

  void set(std::size_t thread, std::size_t id, const vv::VersionVec& version) {
    if (thread >= THREAD_CAPACITY) return;
    at[thread].set(id, version);
    threads = static_cast<ThreadMask>(threads | thread_bit(thread));
  }
  void clear() noexcept { threads = 0; }
  bool empty() const noexcept { return threads == 0; }
  // Calls f(access) for each recorded access, in thread order.
  template <class F>
  void for_each(F&& f) const {
    for (ThreadMask m = threads; m != 0; m = static_cast<ThreadMask>(m & (m - 1))) f(at[lowest_thread(m)]);
  }
};

enum class Ordering : std::uint8_t { Relaxed, Release, Acquire, AcqRel, SeqCst };
// "Relaxed", "Release", "Acquire", "AcqRel", "SeqCst"
void debug_fmt(std::string& out, Ordering o);

struct Synchronize {
  vv::VersionVec happens_before;

  static Synchronize new_() { return {}; }
  // The active thread's causality joins happens_before.
  void sync_acq(thread::Set& threads) const;
  // happens_before joins the active thread's causality.
  void sync_rel(const thread::Set& threads);
  void sync_load(thread::Set& threads, Ordering order) const;
  void sync_store(const thread::Set& threads, Ordering order);
};
void debug_fmt(std::string& out, const Synchronize& s);

}  // namespace vorl::rt
