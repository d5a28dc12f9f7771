// The exploration path: every nondeterministic choice of the current
// execution (which thread runs, which store a load reads, whether a wait
// wakes spuriously), in order, with the alternatives still to try.
// Each execution replays a recorded prefix, then records default choices;
// step() then moves to the next untried alternative, depth first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rt/engine/ref.hpp"
#include "rt/engine/vv.hpp"

namespace vorl::rt::path {

// Marker of one thread in a scheduling entry (one byte).
enum class Thread : std::uint8_t { Disabled = 0, Skip = 1, Yield = 2, Pending = 3, Active = 4, Visited = 5 };

inline bool is_enabled(Thread t) noexcept { return t != Thread::Disabled; }
inline bool is_disabled(Thread t) noexcept { return t == Thread::Disabled; }
inline bool is_pending(Thread t) noexcept { return t == Thread::Pending; }
inline bool is_active(Thread t) noexcept { return t == Thread::Active; }
inline void explore(Thread& t) noexcept {
  if (t == Thread::Skip) t = Thread::Pending;
}

struct Schedule {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::path::Schedule";
  std::uint8_t preemptions = 0;
  std::optional<std::uint8_t> initial_active;
  std::array<Thread, THREAD_CAPACITY> threads{};
  std::optional<Ref<Schedule>> prev;
  bool exploring = true;

  // Preemptions up to and including this entry.
  std::uint8_t preemptions_() const;
  // The same, given this entry's active_thread_index().
  std::uint8_t preemptions_(std::optional<std::size_t> active) const {
    if (initial_active && (!active || *initial_active != *active)) return checked_add<std::uint8_t>(preemptions, 1);
    return preemptions;
  }
  std::optional<std::size_t> active_thread_index() const noexcept {
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
      if (threads[i] == Thread::Active) return i;
    return std::nullopt;
  }
  void backtrack(std::size_t thread_index, std::optional<std::uint8_t> bound) {
    if (!exploring) [[unlikely]]
      not_exploring();
    if (bound) {
      if (preemptions > *bound) [[unlikely]]
        over_bound(*bound);
      if (preemptions == *bound) return;
    }
    if (thread_index >= THREAD_CAPACITY) return;
    if (threads[thread_index] != Thread::Disabled) {
      explore(threads[thread_index]);
    } else {
      for (Thread& t : threads) explore(t);
    }
  }

 private:
  [[noreturn, gnu::cold]] static void not_exploring();
  [[noreturn, gnu::cold]] void over_bound(std::uint8_t bound) const;
};

struct Load {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::path::Load";
  std::array<std::uint8_t, 7> values{};
  std::uint8_t pos = 0;
  std::uint8_t len = 0;
  bool exploring = true;
};

struct Spurious {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::path::Spurious";
  bool spur = false;
  bool exploring = true;
};

using Entry = std::variant<Schedule, Load, Spurious>;

struct Forced;  // rt/replay.hpp

class Path {
 public:
  std::optional<std::uint8_t> preemption_bound;
  std::size_t pos = 0;
  Store<Entry> branches;
  bool exploring = true;
  bool skipping = false;
  bool exploring_on_start = true;
  // Choices imposed on new entries while a token is replayed; null otherwise.
  Forced* forced = nullptr;

  // Room for min(max_branches, RESERVED_BRANCHES) entries is reserved up
  // front; beyond that the path grows as it is used, and keeps its capacity
  // from one execution to the next.
  static constexpr std::size_t RESERVED_BRANCHES = 4096;

  Path(std::size_t max_branches, std::optional<std::uint8_t> preemption_bound, bool exploring);

  void set_max_branches(std::size_t max_branches);
  // Replaces the entries with saved ones (a checkpoint) and moves to the
  // start, as step() leaves a path between executions.
  void restore(std::vector<Entry> entries);
  std::size_t max_branches() const noexcept { return max_branches_; }
  bool is_traversed() const noexcept { return pos == branches.len(); }
  std::size_t pos_() const noexcept { return pos; }

  // The thread to run at this scheduling point; `seed` has one marker per
  // existing thread, in index order.
  std::optional<thread::Id> branch_thread(execution_::Id execution_id, std::span<const Thread> seed);
  void push_load(std::span<const std::uint8_t> candidates);
  std::size_t branch_load();
  bool branch_spurious();
  // Arranges for `thread_id` to be tried at the scheduling entry at or before `point`.
  void backtrack(std::size_t point, thread::Id thread_id) {
    if (thread_id.id < THREAD_CAPACITY && point < branches.len() && backtracked_[thread_id.id] == point) return;
    backtrack_new(point, thread_id);
  }
  // Moves to the next alternative; false when the exploration is complete.
  bool step();

  std::optional<Ref<Schedule>> last_schedule() const { return last_schedule_; }

 private:
  // Per thread, the point of its latest back-track request in this
  // execution. What a request marks depends only on the entries up to its
  // point, which stay as they are until step(), and marking twice changes
  // nothing: the same request again is skipped.
  static constexpr std::size_t NO_POINT = static_cast<std::size_t>(-1);
  std::array<std::size_t, THREAD_CAPACITY> backtracked_ = [] {
    std::array<std::size_t, THREAD_CAPACITY> a{};
    a.fill(NO_POINT);
    return a;
  }();
  std::size_t max_branches_ = 0;
  // The latest Schedule entry, kept as entries are appended and removed.
  std::optional<Ref<Schedule>> last_schedule_;
  std::optional<Ref<Schedule>> find_last_schedule() const;
  void backtrack_once(std::size_t point, thread::Id thread_id);
  // backtrack() of a request not made before.
  void backtrack_new(std::size_t point, thread::Id thread_id);
  void check_branch_limit() const {
    if (branches.len() >= max_branches_) [[unlikely]]
      branch_limit_reached();
  }
  void branch_limit_reached() const;
};

}  // namespace vorl::rt::path
