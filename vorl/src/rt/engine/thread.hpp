// Model threads of one execution: the per-thread record (state, pending
// operation, clocks, yields, thread-locals, log span) and the thread set with
// its active thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/engine/box.hpp"
#include "rt/engine/inline_vec.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/operation.hpp"
#include "rt/engine/vv.hpp"
#include "vorl/platform/log/log.hpp"

namespace vorl::rt::thread {

struct Runnable {
  bool unparked = false;
};
struct Blocked {
  Location location;
};
struct Yield {};
struct Terminated {};
// Tags in this order: Runnable 0, Blocked 1, Yield 2, Terminated 3.
using State = std::variant<Runnable, Blocked, Yield, Terminated>;
void debug_fmt(std::string& out, const State& s);

// The address of a thread-local key.
struct LocalKeyId {
  std::size_t value = 0;
  static LocalKeyId new_(const void* key) { return {reinterpret_cast<std::size_t>(key)}; }
  bool operator==(const LocalKeyId&) const = default;
};
struct LocalValue {
  Box value;
  // Provided: value-initialising an empty one does not clear the box's buffer.
  LocalValue() noexcept {}
  explicit LocalValue(Box v) noexcept : value(std::move(v)) {}
};
using Locals = InlineVec<std::pair<LocalKeyId, LocalValue>, 2>;

// Values taken out of a thread's locals, for the caller to destroy once it
// has left the execution. Destroying them may run model operations.
class LocalsBundle {
 public:
  void push(Box value) { values_.push_back(std::move(value)); }
  std::size_t size() const noexcept { return values_.size(); }
  // Destroys the values, in the order they were taken.
  void clear() noexcept(false) {
    for (std::size_t i = 0; i < values_.size(); ++i) values_[i].reset();
  }
  ~LocalsBundle() noexcept(false) { clear(); }
  LocalsBundle() = default;
  LocalsBundle(LocalsBundle&&) noexcept = default;
  LocalsBundle& operator=(LocalsBundle&&) = delete;

 private:
  InlineVec<Box, 2> values_;
};

// One object a thread looked at during a turn of a spin loop and what it saw
// there (`how` is a spin::How; rt/spin.hpp says what `value` holds for each).
struct Seen {
  std::uint32_t obj = 0;
  std::uint8_t how = 0;
  std::uint64_t value = 0;
  bool operator==(const Seen&) const = default;
};

// What a thread did between two yields (a turn of a spin loop), in the order
// it first looked at each object. A turn that changed nothing other threads
// can see and looked at no more than CAPACITY objects is a pure wait: run
// again while what it saw stays the same, it does exactly the same.
struct Turn {
  static constexpr std::size_t CAPACITY = 8;
  std::array<Seen, CAPACITY> seen{};
  std::uint8_t n = 0;
  // Not a pure wait: it changed what another thread can see, saw an object
  // change while it ran, or looked at more objects than fit.
  bool unsettled = false;
};

class Thread {
 public:
  Id id;
  State state = Runnable{};
  bool critical = false;
  std::optional<Operation> operation;
  vv::VersionVec causality;
  vv::VersionVec released;
  vv::VersionVec dpor_vv;
  // What the stores this thread has read published (acquire clocks, joined
  // by every load); an acquire fence joins it into causality. Not part of
  // the debug form.
  vv::VersionVec acquired;
  // With strict sequential consistency: one past the position of this
  // thread's latest seq_cst fence in the total order (0: none yet).
  std::uint32_t seq_cst_fence = 0;
  // Spurious failures of compare_exchange_weak so far in this execution.
  std::uint64_t spurious_cas = 0;
  std::optional<std::uint32_t> last_yield;
  std::size_t yield_count = 0;
  // Spin loops: where the latest yield was made (captured with locations
  // on), its place among the execution's yields (0: none yet), and the
  // scheduling decisions made since then. The turns are further down.
  Location yield_location;
  std::uint32_t yield_order = 0;
  std::uint32_t runs_since_yield = 0;
  // Before the locals, which are large: every scheduling decision reads the
  // fields above and this one.
  log::Span span;
  Locals locals;
  // Spin loops: the turn that ended at the latest yield, and the turn since
  // then (or since the start). Apart from the fields above: a decision reads
  // them only while some thread has yielded.
  Turn last_turn;
  Turn turn;

  Thread(Id id_, const log::Span& parent);

  bool is_runnable() const noexcept { return std::holds_alternative<Runnable>(state); }
  bool is_blocked() const noexcept { return std::holds_alternative<Blocked>(state); }
  bool is_yield() const noexcept { return std::holds_alternative<Yield>(state); }
  bool is_terminated() const noexcept { return std::holds_alternative<Terminated>(state); }

  void set_runnable() noexcept { state = Runnable{false}; }
  void set_blocked(Location location) noexcept { state = Blocked{location}; }
  // Gives up the processor: the turn running so far becomes last_turn.
  void set_yield();
  void set_terminated() noexcept { state = Terminated{}; }
  // Joins the unparker's causality, then set_unparked().
  void unpark(const Thread& unparker);
  void set_unparked() noexcept;
  // Takes every value out of `locals` (keys stay) for destruction later.
  LocalsBundle drop_locals();
};
// The multi-line debug form, "Thread {\n    id: Id(0),\n ..."
std::string debug_pretty(const Thread& t);

class Set {
 public:
  execution_::Id execution_id;
  std::vector<Thread> threads;
  std::optional<std::size_t> active;
  vv::VersionVec seq_cst_causality;
  // Strict sequential consistency (a setting; kept by clear()): seq_cst
  // stores and fences take positions in one total order, handed out in the
  // order they run.
  bool seq_cst_strict = false;
  std::uint32_t seq_cst_next = 0;
  // Spin loops: the yields and scheduling decisions of this execution so
  // far; and, while every thread that can run waits in a spin loop with
  // nothing new to see, the thread let run for one more turn (a livelock if
  // that goes on).
  static constexpr std::size_t NO_THREAD = static_cast<std::size_t>(-1);
  std::uint32_t yields = 0;
  std::uint32_t decisions = 0;
  std::size_t spin_stuck = NO_THREAD;
  log::Span iteration_span;
  // The table's limit; its storage may be larger (it is reused).
  std::size_t max_threads_ = 0;

  Set(execution_::Id execution_id, std::size_t max_threads);
  void clear(execution_::Id new_id);

  std::size_t max() const noexcept { return max_threads_; }
  Id new_thread();

  bool is_active() const noexcept { return active.has_value(); }
  bool is_complete() const;
  Id active_id() const {
    if (!active) [[unlikely]] no_active_thread();
    return Id::new_(execution_id, *active);
  }
  const Thread& active_() const {
    if (!active) [[unlikely]] no_active_thread();
    return threads[*active];
  }
  Thread& active_mut() {
    if (!active) [[unlikely]] no_active_thread();
    return threads[*active];
  }
  void set_active(std::optional<Id> next) {
    // Spans are disabled unless a collector records them: then nothing is
    // entered or left.
    const bool leaving = active && threads.at(*active).span.is_enabled();
    const bool entering = next && next->id < threads.size() && threads[next->id].span.is_enabled();
    if (leaving || entering) [[unlikely]]
      switch_spans(next);
    active = next ? std::optional<std::size_t>(next->id) : std::nullopt;
  }
  // Leaves the active thread's span and enters next's.
  void switch_spans(std::optional<Id> next) const;
  std::pair<Thread&, Thread&> active2_mut(Id other);
  // The active thread and every other thread, in index order.
  struct SplitActive {
    Thread& active;
    std::span<Thread> before;
    std::span<Thread> after;
  };
  SplitActive split_active();
  void active_causality_inc() {
    Thread& t = active_mut();
    t.causality.inc(t.id);
  }
  std::uint32_t active_atomic_version() const {
    const Thread& t = active_();
    return t.causality[t.id];
  }
  void seq_cst() noexcept {}
  // The next position in the seq_cst total order.
  std::uint32_t seq_cst_take() {
    const std::uint32_t p = seq_cst_next;
    seq_cst_next = checked_add<std::uint32_t>(seq_cst_next, 1);
    return p;
  }

  Thread& operator[](Id id) { return threads.at(id.id); }
  const Thread& operator[](Id id) const { return threads.at(id.id); }

  [[noreturn]] static void no_active_thread();

  // Stores `value` as a thread-local of the active thread under `key`.
  void local_init(const void* key, Box&& value);
};

}  // namespace vorl::rt::thread
