// The atomic memory model: each atomic keeps its last seven stores, stamped
// with clocks, and a load may read any of them that coherence and the
// orderings allow; the exploration path picks which, one per execution.
// Read-modify-writes act on a store that is last in modification order; a
// plain store goes last in modification order; a compare-exchange either
// succeeds on the latest store or fails as a load of a differing value.
// Fences act on the calling thread's clocks only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/operation.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt {
namespace thread { class Set; class Thread; }

namespace atomic {

inline constexpr std::size_t MAX_ATOMIC_HISTORY = 7;
// A FirstSeen stamp of a thread that has not seen the store: above every
// value a clock counter takes (vv::MAX_VERSION).
inline constexpr std::uint32_t NOT_SEEN = std::numeric_limits<std::uint32_t>::max();
static_assert(NOT_SEEN > vv::MAX_VERSION);
// A store without a position in the seq_cst total order.
inline constexpr std::uint32_t NOT_ORDERED = std::numeric_limits<std::uint32_t>::max();

// Per thread: the thread's own clock component when it first saw a store.
struct FirstSeen {
  std::array<std::uint32_t, THREAD_CAPACITY> stamps = [] {
    std::array<std::uint32_t, THREAD_CAPACITY> a{};
    a.fill(NOT_SEEN);
    return a;
  }();

  static FirstSeen new_() { return {}; }
  void touch(const thread::Set& threads);
  bool is_seen_by_current(const thread::Set& threads) const;
  bool is_seen_before_yield(const thread::Set& threads) const;
  bool is_seen_before_yield_by(const thread::Thread& t) const;
};

struct Store {
  std::uint64_t value = 0;
  vv::VersionVec happens_before;
  vv::VersionVec modification_order;
  Synchronize sync;
  FirstSeen first_seen;
  bool seq_cst = false;
  // The index of the thread that made the store.
  std::uint8_t thread = 0;
  // With strict sequential consistency: the position in the seq_cst total
  // order from which on every seq_cst load (and every load after a later
  // seq_cst fence) must read this store or a later one. Set by a seq_cst
  // store itself, or by the storing thread's next seq_cst fence.
  std::uint32_t seq_cst_position = NOT_ORDERED;
};

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::atomic::State";

  Location created_location;
  location::LocationSet loaded_locations;
  location::LocationSet stored_locations;
  vv::VersionVec unsync_mut_at;
  std::optional<Access> last_access;
  std::optional<Access> last_non_load_access;
  // The latest load of each thread since the last Store or Rmw. Loads do
  // not depend on each other, so last_access keeps only the latest of them;
  // a write depends on every one.
  PerThread loads;
  std::array<Store, MAX_ATOMIC_HISTORY> stores{};
  // Stores made to this atomic in this execution, the initial one included.
  std::uint32_t cnt = 0;
  // The clocks of the threads that notified waiters of this atomic, joined.
  vv::VersionVec notified;
  // Of an atomic standing for an object of the code under test (made by
  // Atomic::for_address): the object's address and size. Every store writes
  // the low `referenced_size` bytes of its value through to the object.
  void* referenced = nullptr;
  std::uint8_t referenced_size = 0;

  // A new atomic holding `value`: the creation is an unsynchronised write and
  // the initial store (a release store of slot 0).
  // Makes a default State a new atomic holding `value`, created at
  // `location` by the active thread.
  void init(thread::Set& threads, std::uint64_t value, Location location);
  // Makes a default State the atomic standing for the `size` bytes at
  // `address`, which hold `value`. The initial store has no clock: the
  // object was written before any thread could make an atomic of it, so
  // every thread may read it and none synchronises through it.
  void init_referenced(thread::Set& threads, std::uint64_t value, Location location, void* address,
                       std::uint8_t size);

  std::uint64_t load(thread::Set& threads, std::size_t index, Location location, Ordering order);
  // Applies `f` to the value in slot `index`. On success stores the new value
  // (a release-sequence continuation of the read store); returns f's result.
  using RmwFn = std::optional<std::uint64_t> (*)(void* ctx, std::uint64_t current);
  std::optional<std::uint64_t> rmw(thread::Set& threads, std::size_t index, Location location,
                                   Ordering success, Ordering failure, RmwFn f, void* ctx,
                                   std::uint64_t* read_value);
  // Appends a store. With `last`, it goes after every store in the history
  // in modification order (a plain store); otherwise after those the active
  // thread has seen (a read-modify-write, which has seen the latest).
  void store(thread::Set& threads, Synchronize sync, std::uint64_t value, Ordering order, bool last = false);
  // A plain store by the active thread: a new release sequence (only the
  // thread's release-fence clock travels with a relaxed one).
  void write(thread::Set& threads, std::uint64_t value, Location location, Ordering order);

  std::size_t match_load_to_stores(const thread::Set& threads,
                                   std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out, Ordering order) const;
  // The same for a load by thread `t`, which need not be the active one.
  std::size_t match_load_by(const thread::Thread& t, bool seq_cst_strict,
                            std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out, Ordering order) const;
  // Spin loops: whether a relaxed load by thread `t` could read a value
  // other than `value`; whether a latest store holds a value other than
  // `value` (what a read-modify-write reads).
  bool may_load_other(const thread::Thread& t, bool seq_cst_strict, std::uint64_t value) const;
  bool latest_other(std::uint64_t value) const;
  // The value of the store made last.
  std::uint64_t last_stored() const { return stores[(cnt + MAX_ATOMIC_HISTORY - 1) % MAX_ATOMIC_HISTORY].value; }
  std::size_t match_rmw_to_stores(std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out) const;
  // A compare-exchange: the latest stores holding `expected` (success), and
  // the stores a load with `failure` may read that hold another value
  // (failure), in ascending slot order.
  std::size_t match_cas_to_stores(const thread::Set& threads, std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out,
                                  std::uint64_t expected, Ordering failure) const;
  // Gives the stores of thread `thread` that have no position in the seq_cst
  // total order the position of that thread's seq_cst fence.
  void order_before_fence(std::size_t thread, std::uint32_t position);
  // Whether a store after the one in `slot` (in modification order) happens
  // before some notify: a wait that read `slot` must not block then.
  bool newer_store_notified(std::size_t slot) const;
  void apply_load_coherence(const thread::Set& threads, std::size_t index);

  void track_load(const thread::Set& threads) const;
  void track_store(const thread::Set& threads) const;
  void track_unsync_mut(const thread::Set& threads);

  const std::optional<Access>& last_dependent_access(const rt::Action& action) const {
    return action_as<atomic::Action>(action) == atomic::Action::Load ? last_non_load_access : last_access;
  }
  // Whether `action` is a write after loads (then it depends on each of
  // `loads`, the latest of which is last_access).
  bool depends_on_loads(const rt::Action& action) const {
    return !loads.empty() && action_as<atomic::Action>(action) != atomic::Action::Load;
  }
  // Records an access by thread `thread`.
  void set_last_access(const rt::Action& action, std::size_t path_id, const vv::VersionVec& version,
                       std::size_t thread) {
    Access::set_or_create(last_access, path_id, version);
    if (action_as<atomic::Action>(action) != atomic::Action::Load) {
      Access::set_or_create(last_non_load_access, path_id, version);
      loads.clear();
    } else {
      loads.set(thread, path_id, version);
    }
  }
};

// The slot of store number `n`.
inline std::size_t index(std::size_t n) noexcept { return n % MAX_ATOMIC_HISTORY; }
inline bool is_seq_cst(Ordering o) noexcept { return o == Ordering::SeqCst; }

// Runtime handle of one atomic object. Values travel as 64-bit unsigned.
struct Atomic {
  ObjectRef<State> state;

  // Registers a new atomic in the current execution; not a branch point.
  static Atomic new_(std::uint64_t value, Location location);
  // The atomic standing for the `size` (at most 8) bytes at `address`,
  // which hold `value`: the one made earlier in this execution for that
  // address, or a new one when there is none or when the object no longer
  // holds that atomic's latest value (it was written without it, so it is
  // a new object or a new life of one). Its stores write through to the
  // object. Not a branch point.
  static Atomic for_address(void* address, std::uint8_t size, std::uint64_t value, Location location);
  // Branch point, then reads a store chosen by the exploration path.
  std::uint64_t load(Location location, Ordering order) const;
  // Branch point, then an indivisible read-modify-write: `f` maps the value
  // read to a new value (stored) or nullopt (nothing stored). Returns the value
  // read and whether f succeeded.
  struct RmwResult {
    std::uint64_t read;
    bool ok;
  };
  // `name` is how traces call the operation ("fetch_add"); none: "rmw".
  RmwResult rmw(Location location, Ordering success, Ordering failure, State::RmwFn f, void* ctx,
                const char* name = nullptr) const;
  // Branch point, then a plain store, last in modification order.
  void store(Location location, std::uint64_t value, Ordering order) const;
  // Branch point, then either a read-modify-write of the latest store (when
  // it holds `expected`) storing `desired`, or a load with `failure` of a
  // store holding another value; the path chooses among both kinds. A
  // `weak` one that would succeed may also fail spuriously, reading the
  // latest store, while its thread has spurious failures left.
  RmwResult compare_exchange(Location location, std::uint64_t expected, std::uint64_t desired, Ordering success,
                             Ordering failure, bool weak = false) const;
  // Loads until the value read differs from `old`; after each load of
  // `old` the thread blocks until notify() wakes it. A blocked wait counts
  // as a yield: the next load reads a store newer than those seen before it,
  // if there is one. Returns the value read.
  std::uint64_t wait(Location location, std::uint64_t old, Ordering order) const;
  // Branch point, then wakes the threads blocked in wait() on this atomic:
  // all of them, or one, chosen by the exploration path when several wait.
  // Carries no clock.
  void notify(Location location, bool all) const;
  void branch(rt::Action action, Location location) const;
};

// A fence of the active thread; not a branch point and not an object
// access. Acquire: the clocks of the stores the thread has read join its
// own. Release: the thread's clock is published by every later store it
// makes. SeqCst: both, and with strict sequential consistency a position in
// the total order.
void fence(Ordering order, Location location);

}  // namespace atomic
}  // namespace vorl::rt
