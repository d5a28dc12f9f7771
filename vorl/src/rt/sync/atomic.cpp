// The atomic memory model: store history, load, read-modify-write and
// compare-exchange candidates, coherence, fences, the seq_cst total order of
// the strict mode, the unsynchronised-initialisation checks, and the aborts of
// the public atomics for orderings an operation cannot take.
#include "rt/sync/atomic.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"
#include "rt/sync/choose.hpp"
#include "vorl/sync/atomic.hpp"

namespace vorl::rt::atomic {

namespace {
const thread::Thread& current(const thread::Set& threads) { return threads.active_(); }

// Called by State::store when the 32-bit count of stores is exhausted. It is kept out of line and
// marked cold so that the check costs the ordinary store one predictable comparison.
[[noreturn, gnu::cold, gnu::noinline]] void too_many_stores() {
  panic("Model exceeded the maximum number of stores to one atomic in one execution (" +
        std::to_string(std::numeric_limits<std::uint32_t>::max()) +
        "); VORL_MAX_BRANCHES does not raise this limit.");
}

// Slots holding a store: the first min(cnt, 7).
std::size_t used(const State& s) { return s.cnt < MAX_ATOMIC_HISTORY ? s.cnt : MAX_ATOMIC_HISTORY; }

// How atomic operations read in a trace. Event fields: `a` the value read
// (or stored, by a store), `b` the value stored, `c` the value a
// compare-exchange expected, `n` the number (from 1) of the store read, `m`
// the stores made so far, `flag` whether a read-modify-write stored, `text`
// the name of a read-modify-write. A wait: `c` the old value, `b` what
// follows the load (WAIT_*). A notify: `flag` all, `a` the threads woken,
// `b` the one woken by notify_one.
enum TraceOp : std::uint8_t { TRACE_LOAD, TRACE_RMW, TRACE_STORE, TRACE_CAS, TRACE_FENCE, TRACE_WAIT, TRACE_NOTIFY };
enum WaitStep : std::uint8_t { WAIT_RETURNS, WAIT_BLOCKS, WAIT_LOADS_AGAIN };

// Turns one recorded event into text when a trace is printed. The meaning of the fields depends on
// the operation, so a new operation needs both its own case here and a matching record call. The
// default case is the read-modify-write, not an error.
void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  const auto read_store = [&] {
    out += " (read store " + std::to_string(ev.n) + " of " + std::to_string(ev.m);
    // For example, n = 2 and m = 5 give "(read store 2 of 5; not the latest)". The comparison is
    // by the order in which the stores were made in this execution.
    if (ev.n != ev.m) out += "; not the latest";
    out += ')';
  };
  switch (ev.op) {
    case TRACE_LOAD:
      out += "load(" + std::string(trace::order_name(ev.order)) + ") -> " + std::to_string(ev.a);
      read_store();
      return;
    case TRACE_STORE:
      out += "store(" + std::to_string(ev.a) + ", " + trace::order_name(ev.order) + ") -> store " +
             std::to_string(ev.n);
      return;
    case TRACE_WAIT:
      out += "wait(" + std::to_string(ev.c) + ", " + trace::order_name(ev.order) + ") -> " + std::to_string(ev.a);
      out += ev.b == WAIT_RETURNS  ? ", returns"
             : ev.b == WAIT_BLOCKS ? ", blocks"
                                   : ", a newer store was notified: loads again";
      read_store();
      return;
    case TRACE_NOTIFY:
      out += ev.flag ? "notify_all() -> " : "notify_one() -> ";
      if (ev.a == 0) {
        out += "woke nobody";
      } else if (!ev.flag) {
        out += "woke thread " + std::to_string(ev.b);
      } else {
        out += "woke " + std::to_string(ev.a) + (ev.a == 1 ? " thread" : " threads");
      }
      return;
    case TRACE_FENCE:
      out += "fence(" + std::string(trace::order_name(ev.order)) + ")";
      return;
    case TRACE_CAS:
      out += "compare_exchange(" + std::to_string(ev.c) + ", " + std::to_string(ev.b) + ", " +
             trace::order_name(ev.order) + ", " + trace::order_name(ev.order2) + ") -> ";
      // A failure that read the expected value is a spurious one (weak form).
      out += ev.flag ? "exchanged " : ev.a == ev.c ? "failed spuriously, read " : "failed, read ";
      out += std::to_string(ev.a);
      read_store();
      return;
    default:
      // The name is held as a bare pointer from the time of recording, so the string passed to
      // Atomic::rmw must live as long as the trace; a string literal does.
      out += ev.text != nullptr ? ev.text : "rmw";
      out += "(" + std::string(trace::order_name(ev.order));
      if (ev.order2 != ev.order) out += ", " + std::string(trace::order_name(ev.order2));
      out += ") -> " + std::to_string(ev.a);
      out += ev.flag ? ", stored " + std::to_string(ev.b) : ", stored nothing";
      read_store();
  }
}

// The number, counted from 1, of the store held in `slot`.
std::uint32_t store_number(const State& s, std::size_t slot) {
  // Works back from the newest store, assuming that stores fill the seven slots in turn. With cnt
  // = 10 the newest store has index 9 and sits in slot 2: slot 2 gives distance 0 and number 10,
  // slot 0 gives distance 2 and number 8, slot 3 gives distance 6 and number 4. The slot must hold
  // a store, otherwise the subtraction wraps.
  const std::size_t last = s.cnt - 1;
  return static_cast<std::uint32_t>(last - (last % MAX_ATOMIC_HISTORY + MAX_ATOMIC_HISTORY - slot) % MAX_ATOMIC_HISTORY + 1);
}

// FirstSeen::is_seen_by_current with the current thread's clock at hand.
bool seen_by(const FirstSeen& f, const vv::VersionVec& causality) {
  // It is enough that one thread saw the store at a time the given clock covers: what that thread
  // had seen by then lies in the current thread's past, so coherence forbids going back behind it.
  return vv::lanes::any_at_or_below(f.stamps, causality.versions, NOT_SEEN);
}
}  // namespace

// Keeps the first stamp and ignores later reads. If this thread first saw the store at version 3
// and again at 8, the stamp stays 3, so another thread whose clock holds 5 for this one still
// counts as having seen it.
void FirstSeen::touch(const thread::Set& threads) {
  const thread::Thread& t = current(threads);
  std::uint32_t& stamp = stamps[t.id.id];
  if (stamp == NOT_SEEN) stamp = t.causality[t.id];
}

bool FirstSeen::is_seen_by_current(const thread::Set& threads) const { return seen_by(*this, current(threads).causality); }

bool FirstSeen::is_seen_before_yield(const thread::Set& threads) const { return is_seen_before_yield_by(current(threads)); }

// Looks at the thread's own stamp alone, since last_yield is a version of that same thread. With
// last_yield = 6, a stamp of 4 counts and a stamp of 7 does not; a thread that has never yielded
// gets false. match_load_by uses this to keep a waiting loop from rereading an old store for ever.
bool FirstSeen::is_seen_before_yield_by(const thread::Thread& t) const {
  if (!t.last_yield) return false;
  const std::uint32_t stamp = stamps[t.id.id];
  return stamp != NOT_SEEN && stamp <= *t.last_yield;
}

// The creation is recorded as an unsynchronised access, so a thread that uses the atomic without
// having the creator's clock in its past fails in track_load or track_store. The initial value is
// then an ordinary first store with release ordering and an empty starting clock.
void State::init(thread::Set& threads, std::uint64_t value, Location location) {
  created_location = location;
  track_unsync_mut(threads);
  store(threads, Synchronize{}, value, Ordering::Release);
}

// Shared by initialisation, plain stores and read-modify-writes. `sync` is the clock the new store
// starts from: empty for a plain store, that of the store read for a read-modify-write. `last`
// orders the new store after each store still held, not just after those the thread has seen.
void State::store(thread::Set& threads, Synchronize sync, std::uint64_t value, Ordering order, bool last) {
  const std::size_t slot = index(cnt);
  // The check comes before the increment because a wrapped count would make used() report an empty
  // history and would break the arithmetic of store_number.
  if (cnt == std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
    too_many_stores();
  ++cnt;
  const thread::Thread& t = current(threads);
  Store st;
  st.value = value;
  st.happens_before = t.causality;
  // The order starts from the thread's clock and absorbs the orders of the stores it must follow.
  // Two stores whose orders do not cover each other stay unordered, and neither then hides the
  // other from a load.
  st.modification_order = t.causality;
  // The count is already raised, so the range includes the slot about to be filled. Once the
  // history is full, that slot still holds the oldest store, whose order can thus be joined before
  // the assignment below overwrites it.
  const std::size_t n_used = used(*this);
  for (std::size_t i = 0; i < n_used; ++i)
    if (last || seen_by(stores[i].first_seen, t.causality)) st.modification_order.join(stores[i].modification_order);
  st.sync = sync;
  st.sync.sync_store(threads, order);
  st.first_seen.touch(threads);
  st.seq_cst = is_seq_cst(order);
  st.thread = static_cast<std::uint8_t>(t.id.id);
  // A position in the total order is taken only in the strict mode and only for seq_cst stores.
  // Any other store keeps its unordered mark until a later seq_cst fence of its thread gives it
  // one in order_before_fence.
  if (threads.seq_cst_strict && st.seq_cst) st.seq_cst_position = threads.seq_cst_take();
  stores[slot] = st;
  if (referenced != nullptr) [[unlikely]] {
    // The value's low bytes are the object's bytes.
    const std::size_t offset = std::endian::native == std::endian::big ? sizeof value - referenced_size : 0;
    // For a four-byte object this copies bytes 0 to 3 of the value on a little-endian machine and
    // bytes 4 to 7 on a big-endian one. The size must not exceed eight, or the copy would run
    // outside the value.
    std::memcpy(referenced, reinterpret_cast<const unsigned char*>(&value) + offset, referenced_size);
  }
}

// Sets up the first store by hand instead of calling store(): the object already holds the value,
// so nothing is written back to it. Unlike init, it records no unsynchronised access, so starting
// to treat an object as atomic does not in itself make another thread's later load fail.
void State::init_referenced(thread::Set& threads, std::uint64_t value, Location location, void* address,
                            std::uint8_t size) {
  created_location = location;
  cnt = 1;
  Store& st = stores[0];
  st.value = value;
  // Zero is at or below any clock component, so the value counts as seen by each thread from the
  // start, and also as seen before whatever yield a thread makes later.
  st.first_seen.stamps.fill(0);
  st.thread = static_cast<std::uint8_t>(current(threads).id.id);
  referenced = address;
  referenced_size = size;
}

// The location is recorded before the check because the check's report reads it back. Passing
// `last` as true makes a plain store the newest in modification order, even if its thread has not
// seen the stores before it; other orders come from other schedules.
void State::write(thread::Set& threads, std::uint64_t value, Location location, Ordering order) {
  stored_locations.track(location, threads);
  track_store(threads);
  store(threads, Synchronize{}, value, order, true);
}

// The slot must be one that match_load_to_stores offered. The sequence matters: the location is
// there for the report of track_load, and coherence is applied with the clock the thread had
// before this load synchronises with anything.
std::uint64_t State::load(thread::Set& threads, std::size_t slot, Location location, Ordering order) {
  loaded_locations.track(location, threads);
  track_load(threads);
  apply_load_coherence(threads, slot);
  stores[slot].first_seen.touch(threads);
  // Done for relaxed loads too. The clock of the store waits in `acquired` until an acquire fence
  // joins it into the thread's causality, which is how a relaxed load followed by a fence
  // synchronises.
  threads.active_mut().acquired.join(stores[slot].sync.happens_before);
  stores[slot].sync.sync_load(threads, order);
  return stores[slot].value;
}

// `f` gets the value read and returns the value to store, or nothing to leave the atomic alone. In
// the second case the operation is just a load with the failure ordering. `read_value` is set
// before `f` runs and so is valid in both cases.
std::optional<std::uint64_t> State::rmw(thread::Set& threads, std::size_t slot, Location location, Ordering success,
                                        Ordering failure, RmwFn f, void* ctx, std::uint64_t* read_value) {
  loaded_locations.track(location, threads);
  track_load(threads);
  apply_load_coherence(threads, slot);
  stores[slot].first_seen.touch(threads);
  threads.active_mut().acquired.join(stores[slot].sync.happens_before);
  const std::uint64_t read = stores[slot].value;
  *read_value = read;
  const std::optional<std::uint64_t> next = f(ctx, read);
  if (next) {
    stored_locations.track(location, threads);
    track_store(threads);
    // The acquire half comes before the store, so the clock the new store is given already
    // includes what this operation has just learned. The clock of the store read is then passed by
    // value, since the new store may land in the very slot it came from.
    stores[slot].sync.sync_load(threads, success);
    // The new store starts from the clock of the store it read: an acquiring
    // load of it synchronises with the whole release sequence.
    store(threads, stores[slot].sync, *next, success);
  } else {
    stores[slot].sync.sync_load(threads, failure);
  }
  return next;
}

namespace {
// The modification orders of the stores in use, loaded for comparison.
struct Orders {
  vv::lanes::Loaded mo[MAX_ATOMIC_HISTORY];
  std::size_t n;
};

// Loads the orders and checks that no two stores share one: with distinct
// orders, store i is ordered before store j exactly when its order is at or
// below j's.
Orders distinct_orders(const State& s) {
  Orders o{};
  o.n = used(s);
  // Equal orders would each count as being before the other. The two stores would then rule each
  // other out, and a load could be left with no candidate, so the check fails loudly instead.
  for (std::size_t i = 0; i < o.n; ++i) o.mo[i] = vv::lanes::loaded(s.stores[i].modification_order.versions);
  for (std::size_t i = 0; i < o.n; ++i)
    for (std::size_t j = i + 1; j < o.n; ++j)
      if (vv::lanes::equal(o.mo[i], o.mo[j]))
        panic("assertion failed: two stores of one atomic have the same modification order");
  return o;
}

// Store i is ordered before store j (i != j).
bool before(const Orders& o, std::size_t i, std::size_t j) { return vv::lanes::at_or_below(o.mo[i], o.mo[j]); }
}  // namespace

std::size_t State::match_load_to_stores(const thread::Set& threads, std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out,
                                        Ordering order) const {
  return match_load_by(current(threads), threads.seq_cst_strict, out, order);
}

// Writes the slots this thread may read, in ascending order, and returns how many. Take stores A,
// B, C in that order with B seen: A is hidden by B, while B and C remain. If the thread has
// yielded since it saw B, B goes as well and only C is left. A store with none after it is never
// dropped, so a history that is not empty gives at least one candidate.
std::size_t State::match_load_by(const thread::Thread& t, bool seq_cst_strict,
                                 std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out, Ordering order) const {
  const Orders o = distinct_orders(*this);
  const std::size_t n_used = o.n;
  // In the strict mode, a store whose seq_cst position comes before `bound`
  // must be read or overwritten: a seq_cst load is bound by every position
  // so far, any other load by its thread's latest seq_cst fence.
  const std::uint32_t bound = !seq_cst_strict ? 0 : is_seq_cst(order) ? NOT_ORDERED : t.seq_cst_fence;
  const vv::VersionVec& causality = t.causality;
  std::array<bool, MAX_ATOMIC_HISTORY> seen{};
  // Positions are unsigned, so outside the strict mode a bound of 0 matches nothing. For a seq_cst
  // load the bound is the unordered mark itself, which takes in each store that has a position and
  // leaves out those that have none.
  for (std::size_t j = 0; j < n_used; ++j)
    seen[j] = seen_by(stores[j].first_seen, causality) || stores[j].seq_cst_position < bound;
  std::size_t n = 0;
  for (std::size_t i = 0; i < n_used; ++i) {
    const Store& si = stores[i];
    const bool seen_before_yield = si.first_seen.is_seen_before_yield_by(t);
    bool candidate = true;
    for (std::size_t j = 0; j < n_used && candidate; ++j) {
      if (j == i || !before(o, i, j)) continue;
      // Store j comes after store i, and hides it for one of three reasons: the thread must
      // already know of j, the thread has yielded since it saw i, or the load and both stores are
      // seq_cst. The last reason does not apply to a weaker load, which may still read i.
      if (seen[j] || seen_before_yield || (is_seq_cst(order) && si.seq_cst && stores[j].seq_cst)) candidate = false;
    }
    if (candidate) out[n++] = static_cast<std::uint8_t>(i);
  }
  return n;
}

// Asks with relaxed ordering whatever the real load uses. Stronger orderings only remove
// candidates, so the answer may be true where a seq_cst load would have no other value to read,
// but not the reverse. Values are compared, not stores: a different store of the same value does
// not count.
bool State::may_load_other(const thread::Thread& t, bool seq_cst_strict, std::uint64_t value) const {
  std::array<std::uint8_t, MAX_ATOMIC_HISTORY> slots{};
  const std::size_t n = match_load_by(t, seq_cst_strict, slots, Ordering::Relaxed);
  for (std::size_t k = 0; k < n; ++k)
    if (stores[slots[k]].value != value) return true;
  return false;
}

// The counterpart of may_load_other for read-modify-writes. It needs no thread, because such an
// operation reads a latest store regardless of what its thread has seen.
bool State::latest_other(std::uint64_t value) const {
  std::array<std::uint8_t, MAX_ATOMIC_HISTORY> slots{};
  const std::size_t n = match_rmw_to_stores(slots);
  for (std::size_t k = 0; k < n; ++k)
    if (stores[slots[k]].value != value) return true;
  return false;
}

// A store qualifies when no other held store is ordered after it. Should several be unordered
// among themselves, all of them are returned and the path chooses between them.
std::size_t State::match_rmw_to_stores(std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out) const {
  const Orders o = distinct_orders(*this);
  std::size_t n = 0;
  for (std::size_t i = 0; i < o.n; ++i) {
    bool latest = true;
    for (std::size_t j = 0; j < o.n && latest; ++j)
      if (j != i && before(o, i, j)) latest = false;
    if (latest) out[n++] = static_cast<std::uint8_t>(i);
  }
  return n;
}

// A failing exchange is a load and may read an old store, but a successful one must read a latest
// store. Take 5 in slot 0, then 6 in slot 1, neither seen. Expecting 6 offers both slots: fail on
// 5, or exchange 6. Expecting 5 offers only slot 1, because the 5 is no longer the latest. A
// latest store is always loadable and either matches or differs, so the result is not empty.
std::size_t State::match_cas_to_stores(const thread::Set& threads,
                                       std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& out, std::uint64_t expected,
                                       Ordering failure) const {
  std::array<std::uint8_t, MAX_ATOMIC_HISTORY> loads{};
  std::array<std::uint8_t, MAX_ATOMIC_HISTORY> latest{};
  const std::size_t n_loads = match_load_to_stores(threads, loads, failure);
  const std::size_t n_latest = match_rmw_to_stores(latest);
  std::array<bool, MAX_ATOMIC_HISTORY> pick{};
  for (std::size_t k = 0; k < n_loads; ++k) pick[loads[k]] = pick[loads[k]] || stores[loads[k]].value != expected;
  for (std::size_t k = 0; k < n_latest; ++k)
    pick[latest[k]] = pick[latest[k]] || stores[latest[k]].value == expected;
  std::size_t n = 0;
  for (std::size_t i = 0; i < MAX_ATOMIC_HISTORY; ++i)
    if (pick[i]) out[n++] = static_cast<std::uint8_t>(i);
  return n;
}

// Called by a strict seq_cst fence on each atomic. The thread's earlier stores that have no
// position take the fence's, so loads bound by a later position must read them or something newer.
// Stores already placed keep their earlier position.
void State::order_before_fence(std::size_t thread, std::uint32_t position) {
  for (std::size_t i = 0; i < used(*this); ++i)
    if (stores[i].thread == thread && stores[i].seq_cst_position == NOT_ORDERED)
      stores[i].seq_cst_position = position;
}

// True when some store after the one in `slot` was already in the past of a thread that called
// notify. wait() uses this to recognise a wake-up that came before it could block.
bool State::newer_store_notified(std::size_t slot) const {
  for (std::size_t j = 0; j < used(*this); ++j)
    if (stores[slot].modification_order < stores[j].modification_order && stores[j].happens_before <= notified)
      return true;
  return false;
}

// Reading a store fixes it after the stores this thread has already seen and those that happened
// before now. The order of the store itself is raised, so the decision holds for the later
// candidate lists of all threads, not just for this one.
void State::apply_load_coherence(const thread::Set& threads, std::size_t slot) {
  const vv::VersionVec& causality = current(threads).causality;
  const std::size_t n_used = used(*this);
  vv::VersionVec& order = stores[slot].modification_order;
  const vv::lanes::Loaded now = vv::lanes::loaded(causality.versions);
  for (std::size_t i = 0; i < n_used; ++i) {
    if (i == slot) continue;
    const Store& other = stores[i];
    if (seen_by(other.first_seen, causality) || vv::lanes::below(vv::lanes::loaded(other.happens_before.versions), now))
      order.join(other.modification_order);
  }
}

void State::track_load(const thread::Set& threads) const {
  const thread::Thread& t = current(threads);
  // `unsync_mut_at` gathers the clocks of the unsynchronised accesses. If the current clock does
  // not cover it, one of them is concurrent with this load. The load's location must have been
  // recorded beforehand, as the report takes it from loaded_locations.
  if (t.causality.ahead(unsync_mut_at))
    location::panic("Causality violation: Concurrent load and mut accesses.")
        .location("created", created_location)
        .thread("load", t.id, loaded_locations[t.id.id])
        .fire();
}

void State::track_store(const thread::Set& threads) const {
  const thread::Thread& t = current(threads);
  if (t.causality.ahead(unsync_mut_at))
    location::panic("Causality violation: Concurrent atomic store and mut accesses.")
        .location("created", created_location)
        .thread("atomic store", t.id, stored_locations[t.id.id])
        .fire();
}

// Only records; the checks are made by the atomic operations that follow. Joining instead of
// assigning keeps earlier accesses by other threads under check as well.
void State::track_unsync_mut(const thread::Set& threads) { unsync_mut_at.join(current(threads).causality); }

Atomic Atomic::new_(std::uint64_t value, Location location) {
  return execution([&](Execution& e) {
    const auto [r, state] = e.objects.emplace<State>();
    state.init(e.threads, value, location);
    trace::created(e.trace, r.index, "Atomic", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::new", log::field("state", r));
    return Atomic{e.objects.handle(r, location)};
  });
}

// Gives the atomic that stands for the object at `address`, making one if needed. An existing one
// is reused only if its size matches and its last store equals `value`. If it last stored 3 and
// `value` is 5, the old atomic is detached, so that its later stores no longer write to the
// object, and a new one starts from 5.
Atomic Atomic::for_address(void* address, std::uint8_t size, std::uint64_t value, Location location) {
  return execution([&](Execution& e) {
    for (std::size_t i = 0; i < e.objects.entries.size(); ++i) {
      State* st = std::get_if<State>(&e.objects.entries[i]);
      if (st == nullptr || st->referenced != address) continue;
      if (st->referenced_size == size && st->last_stored() == value)
        return Atomic{e.objects.handle(Ref<State>{i}, st->created_location)};
      // Written past the atomic: it no longer stands for the object.
      st->referenced = nullptr;
      break;
    }
    const auto [r, state] = e.objects.emplace<State>();
    state.init_referenced(e.threads, value, location, address, size);
    trace::created(e.trace, r.index, "Atomic", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::for_address", log::field("state", r));
    return Atomic{e.objects.handle(r, location)};
  });
}

void Atomic::branch(rt::Action action, Location location) const {
  object::branch_action_checked(state, action, location);
}

std::uint64_t Atomic::load(Location location, Ordering order) const {
  branch(atomic::Action::Load, location);
  return synchronize([&](Execution& e) {
    State& st = get_mut(state, e.objects);
    if (e.path.wants_candidates()) {
      std::array<std::uint8_t, MAX_ATOMIC_HISTORY> buf{};
      const std::size_t n = st.match_load_to_stores(e.threads, buf, order);
      e.path.push_load(std::span(buf.data(), n));
    }
    // The choice recorded is a slot index, so a replay has to make the same stores in the same
    // order up to this point, or the index would name a different store.
    const std::size_t slot = e.path.branch_load();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::load", log::field("state", state),
                   log::field("ordering", order));
    if (e.trace != nullptr) [[unlikely]] {
      const std::uint32_t n = store_number(st, slot);
      const std::uint64_t v = st.load(e.threads, slot, location, order);
      if (e.trace != nullptr) [[unlikely]]
        trace::record(e.trace, e.threads,
                      trace::Event{.render = &render, .obj = state.index, .op = TRACE_LOAD, .order = order, .a = v,
                                   .n = n, .m = st.cnt, .location = location});
      spin::saw(e, state.index, spin::How::Load, v);
      return v;
    }
    const std::uint64_t v = st.load(e.threads, slot, location, order);
    spin::saw(e, state.index, spin::How::Load, v);
    return v;
  });
}

Atomic::RmwResult Atomic::rmw(Location location, Ordering success, Ordering failure, State::RmwFn f, void* ctx,
                              const char* name) const {
  branch(atomic::Action::Rmw, location);
  return synchronize([&](Execution& e) {
    State& st = get_mut(state, e.objects);
    if (e.path.wants_candidates()) {
      std::array<std::uint8_t, MAX_ATOMIC_HISTORY> buf{};
      const std::size_t n = st.match_rmw_to_stores(buf);
      e.path.push_load(std::span(buf.data(), n));
    }
    const std::size_t slot = e.path.branch_load();
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::rmw", log::field("state", state),
                   log::field("success", success), log::field("failure", failure));
    std::uint64_t read = 0;
    // Both numbers are taken before the operation, since a successful one adds a store and may
    // reuse the slot it read. With seven stores, slot 0 holds store 1; after the eighth it holds
    // store 8, and the trace would name the wrong one.
    const std::uint32_t n = e.trace != nullptr ? store_number(st, slot) : 0;
    const std::uint32_t m = st.cnt;
    const std::optional<std::uint64_t> stored = st.rmw(e.threads, slot, location, success, failure, f, ctx, &read);
    const bool ok = stored.has_value();
    spin::saw(e, state.index, spin::How::Rmw, read);
    // Storing back the value just read is not reported as a change, as it gives a thread that
    // waits for a different value nothing new to see.
    if (ok && *stored != read) spin::unsettle(e);
    if (e.trace != nullptr) [[unlikely]]
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_RMW, .order = success,
                                 .order2 = failure, .flag = ok, .a = read, .b = stored.value_or(0), .n = n, .m = m,
                                 .text = name, .location = location});
    return RmwResult{read, ok};
  });
}

}  // namespace vorl::rt::atomic

namespace vorl::rt::atomic {

namespace {
// The one atomic candidate list of a load, read-modify-write or
// compare-exchange: computed the first time the path reaches it, replayed
// afterwards; returns the slot chosen for this execution.
template <class Match>
std::size_t choose_slot(Execution& e, Match match) {
  if (e.path.wants_candidates()) {
    std::array<std::uint8_t, MAX_ATOMIC_HISTORY> buf{};
    const std::size_t n = match(buf);
    e.path.push_load(std::span(buf.data(), n));
  }
  return e.path.branch_load();
}
}  // namespace

void Atomic::store(Location location, std::uint64_t value, Ordering order) const {
  branch(atomic::Action::Store, location);
  synchronize([&](Execution& e) {
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::store", log::field("state", state),
                   log::field("ordering", order));
    State& st = get_mut(state, e.objects);
    // Compared before the write, because afterwards the last stored value is the new one and the
    // test could never succeed.
    if (value != st.last_stored()) spin::unsettle(e);
    st.write(e.threads, value, location, order);
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_STORE, .order = order, .a = value,
                               .n = st.cnt, .location = location});
  });
}

Atomic::RmwResult Atomic::compare_exchange(Location location, std::uint64_t expected, std::uint64_t desired,
                                           Ordering success, Ordering failure, bool weak) const {
  branch(atomic::Action::Rmw, location);
  return synchronize([&](Execution& e) {
    State& st = get_mut(state, e.objects);
    const std::size_t slot = choose_slot(e, [&](std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& buf) {
      return st.match_cas_to_stores(e.threads, buf, expected, failure);
    });
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::compare_exchange", log::field("state", state),
                   log::field("success", success), log::field("failure", failure));
    // A spurious failure is one more choice of the path, offered only while
    // the thread has some left: a retry loop cannot grow the path for ever.
    bool spurious = false;
    // Only a read of the expected value can fail spuriously; any other read fails anyway. The
    // budget is tested first, so once it is used up branch_spurious is not called and the path
    // gets no further choice.
    if (weak && st.stores[slot].value == expected) {
      thread::Thread& t = e.threads.active_mut();
      if (t.spurious_cas < e.max_spurious_cas && e.path.branch_spurious()) {
        spurious = true;
        ++t.spurious_cas;
      }
    }
    // The callback is a plain function pointer and cannot capture, so its inputs travel through
    // the context pointer. The struct lives on this frame, which is enough because State::rmw
    // calls the function before it returns.
    struct Cas {
      std::uint64_t expected, desired;
      bool spurious;
    } cas{expected, desired, spurious};
    const State::RmwFn f = [](void* ctx, std::uint64_t current) -> std::optional<std::uint64_t> {
      const Cas& c = *static_cast<const Cas*>(ctx);
      if (current != c.expected || c.spurious) return std::nullopt;
      return c.desired;
    };
    std::uint64_t read = 0;
    const std::uint32_t n = e.trace != nullptr ? store_number(st, slot) : 0;
    const std::uint32_t m = st.cnt;
    const bool ok = st.rmw(e.threads, slot, location, success, failure, f, &cas, &read).has_value();
    // A failed exchange stores nothing and is therefore reported as a load, in keeping with the
    // failure ordering that State::rmw applied to it.
    spin::saw(e, state.index, ok ? spin::How::Rmw : spin::How::Load, read);
    if (ok && desired != read) spin::unsettle(e);
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_CAS, .order = success,
                               .order2 = failure, .flag = ok, .a = read, .b = desired, .c = expected, .n = n, .m = m,
                               .location = location});
    return RmwResult{read, ok};
  });
}

// Each round is a load at a branch point of its own. The function returns only with a value other
// than `old`; being woken is no reason to return, it merely leads to another load.
std::uint64_t Atomic::wait(Location location, std::uint64_t old, Ordering order) const {
  for (;;) {
    branch(atomic::Action::Load, location);
    struct Read {
      std::uint64_t value;
      bool notified;
    };
    const Read read = synchronize([&](Execution& e) {
      State& st = get_mut(state, e.objects);
      const std::size_t slot = choose_slot(e, [&](std::array<std::uint8_t, MAX_ATOMIC_HISTORY>& buf) {
        return st.match_load_to_stores(e.threads, buf, order);
      });
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::load", log::field("state", state),
                     log::field("ordering", order));
      const std::uint32_t n = e.trace != nullptr ? store_number(st, slot) : 0;
      const std::uint64_t v = st.load(e.threads, slot, location, order);
      // The thread read `old` although a newer store has already been notified. Blocking now could
      // wait for ever, as that notify is over and will not wake it.
      const bool notified = v == old && st.newer_store_notified(slot);
      spin::saw(e, state.index, spin::How::Load, v);
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_WAIT, .order = order, .a = v,
                                 .b = v != old ? WAIT_RETURNS : notified ? WAIT_LOADS_AGAIN : WAIT_BLOCKS,
                                 .c = old, .n = n, .m = st.cnt, .location = location});
      // Woken at once, as if blocked and notified: the next load reads past
      // the store just read.
      if (notified) {
        // The load above stamped its store no later than this version, so match_load_by now treats
        // it as seen before a yield. newer_store_notified has just found a store ordered after it,
        // so the next load must move on.
        thread::Thread& t = e.threads.active_mut();
        t.last_yield = t.causality[t.id];
      }
      return Read{v, notified};
    });
    if (read.value != old) return read.value;
    if (read.notified) continue;
    // Blocks at once: nothing else runs between the load and this point, so
    // a notify made after the load finds the thread waiting.
    const Ref<State> before = state;
    rt::branch([&](Execution& e) {
      VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::wait", log::field("state", state));
      // notify() finds its waiters by the object index of their pending operation, so this action
      // has to be set before the thread blocks.
      object::set_action(e, state, atomic::Action::Load, location);
      thread::Thread& t = e.threads.active_mut();
      // Once woken, the thread passes over the store it read if there is a newer one. If there is
      // none, that store is still readable, and the thread reads `old` again and blocks again.
      t.last_yield = t.causality[t.id];
      t.set_blocked(location);
    });
    if (!before.ref_eq(state))
      panic(
          "Internal state mutated during branch. This is usually due to a bug in the algorithm being tested "
          "writing in an invalid memory location.");
  }
}

// Wakes threads blocked in wait() on this atomic: all of them, or one chosen by the path. It
// stores nothing and changes no value, so a woken thread decides by its own load whether to go on.
void Atomic::notify(Location location, bool all) const {
  branch(atomic::Action::Store, location);
  execution([&](Execution& e) {
    spin::unsettle(e);
    // Recorded even when nobody is waiting: a thread that reads an older store afterwards learns
    // through newer_store_notified that it must not block.
    get_mut(state, e.objects).notified.join(e.threads.active_().causality);
    std::array<std::uint8_t, THREAD_CAPACITY> waiters{};
    std::size_t n = 0;
    for (const thread::Thread& u : e.threads.threads)
      if (u.is_blocked() && u.operation && u.operation->obj.index == state.index)
        waiters[n++] = static_cast<std::uint8_t>(u.id.id);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "Atomic::notify", log::field("state", state),
                   log::field("all", all), log::field("waiters", n));
    // The single waiter needs no choice and adds nothing to the path. With no waiter the 0 is a
    // mere filler, since the trace prints "woke nobody" for a count of zero.
    std::size_t woken = n == 0 ? 0 : waiters[0];
    if (!all && n > 1) {
      // Which waiter notify_one wakes is a choice of the path, recorded like
      // the choice of a store (thread indices stand for slots).
      // With more threads than a load entry has candidates, the choice
      // is of a waiter's position, made in rounds.
      if constexpr (THREAD_CAPACITY <= sync_choice::MOST_PER_ENTRY) {
        if (e.path.wants_candidates()) e.path.push_load(std::span(waiters.data(), n));
        woken = e.path.branch_load();
      } else {
        woken = waiters[sync_choice::choose_one(e.path, n)];
      }
    }
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_NOTIFY, .flag = all,
                               .a = all ? n : std::min<std::size_t>(n, 1), .b = woken, .location = location});
    if (n == 0) return;
    if (!all) {
      e.threads.threads.at(woken).set_unparked();
      return;
    }
    for (std::size_t k = 0; k < n; ++k) e.threads.threads[waiters[k]].set_unparked();
  });
}

// Not a branch point: the fence acts on the clocks of the running thread and, in the strict mode,
// on the positions of its stores.
void fence(Ordering order, Location location) {
  execution([&](Execution& e) {
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::atomic", "fence", log::field("ordering", order));
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .op = TRACE_FENCE, .order = order, .location = location});
    thread::Thread& t = e.threads.active_mut();
    const bool acquire = order == Ordering::Acquire || order == Ordering::AcqRel || order == Ordering::SeqCst;
    const bool release = order == Ordering::Release || order == Ordering::AcqRel || order == Ordering::SeqCst;
    // The acquire half goes first, so for acq_rel and seq_cst the released clock also carries what
    // earlier relaxed loads have just contributed.
    if (acquire) t.causality.join(t.acquired);
    if (release) t.released.join(t.causality);
    if (order == Ordering::SeqCst && e.threads.seq_cst_strict) {
      const std::uint32_t position = e.threads.seq_cst_take();
      // The bound is exclusive, hence the addition. A fence at position 4 sets 5, so later loads
      // of this thread are bound by stores at positions 0 to 4, including those that took the
      // position of this very fence.
      t.seq_cst_fence = checked_add<std::uint32_t>(position, 1);
      for (object::Entry& entry : e.objects.entries)
        if (State* st = std::get_if<State>(&entry)) st->order_before_fence(t.id.id, position);
    }
  });
}

}  // namespace vorl::rt::atomic

namespace vorl::sync::atomic::detail {

namespace {
const char* order_name(std::memory_order order) noexcept {
  switch (order) {
    case std::memory_order_relaxed:
      return "memory_order_relaxed";
    case std::memory_order_consume:
      return "memory_order_consume";
    case std::memory_order_acquire:
      return "memory_order_acquire";
    case std::memory_order_release:
      return "memory_order_release";
    case std::memory_order_acq_rel:
      return "memory_order_acq_rel";
    case std::memory_order_seq_cst:
      break;
  }
  // Reached for seq_cst and for a value that is none of the enumerators, so the caller always gets
  // a printable name.
  return "memory_order_seq_cst";
}
}  // namespace

void bad_store_ordering(std::memory_order order, srcloc::SourceLocation loc) {
  panic(std::string("invalid memory order for an atomic store: ") + order_name(order) +
            " (a store takes memory_order_relaxed, memory_order_release or memory_order_seq_cst)",
        loc);
}

// A failed exchange stores nothing, so an ordering with a release half has no meaning for it. The
// message names the rejected ordering, and `loc` is handed on so that the failure carries the
// position given by the caller.
void bad_failure_ordering(std::memory_order order, srcloc::SourceLocation loc) {
  panic(std::string("invalid failure memory order for an atomic compare_exchange: ") + order_name(order) +
            " (a failed compare_exchange is a load)",
        loc);
}

}  // namespace vorl::sync::atomic::detail
