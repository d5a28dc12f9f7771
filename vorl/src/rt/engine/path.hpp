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
#include <string>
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
  // The same, given this entry's active_thread_index(). The count stops at
  // 255, the largest bound: it only ever matters below a bound.
  std::uint8_t preemptions_(std::optional<std::size_t> active) const {
    if (initial_active && (!active || *initial_active != *active) && preemptions != UINT8_MAX)
      return static_cast<std::uint8_t>(preemptions + 1);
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

// Takes the choice at each new entry in place of the default one: a search
// that samples executions rather than enumerating them (rt/strategy). The
// choice stays within what the default search could try at the entry.
class Chooser {
 public:
  // Picks the active thread of a new scheduling entry whose default is
  // `active`: marks the chosen one Active and the default Skip.
  virtual void thread(std::array<Thread, THREAD_CAPACITY>& threads, std::optional<std::size_t> active) = 0;
  // Picks the candidate a new load entry reads (its `pos`).
  virtual void load(Load& entry) = 0;
  // Whether a new wait wakes spuriously.
  virtual bool spurious() = 0;

 protected:
  Chooser() = default;
  Chooser(const Chooser&) = default;
  Chooser& operator=(const Chooser&) = default;
  ~Chooser() = default;
};

// What the body does at each entry of a watched execution, summed up entry by
// entry: the thread markers and pending operations at a scheduling entry,
// the candidates of a load, the place of a spurious wake-up. A checkpoint
// keeps the sum of its path; the first execution of a resumed check is
// watched with `checking` set and compares what the body does with the saved
// entries, then the sum with the saved one, before any saved choice takes
// effect past what it can verify.
struct Watch {
  // The sum of an empty path.
  static constexpr std::uint64_t EMPTY = 0x76f12c0e5a3b9d41ULL;
  // sums[p]: the sum after entry p, for the entries this execution reached.
  std::vector<std::uint64_t> sums;
  // A resumed path being checked: its length and the value the sum of its
  // entries must give through `seal` (see below).
  bool checking = false;
  std::size_t check_len = 0;
  std::uint64_t expected = 0;
  // Mixed into the final sum: the digest of the file's content, so that a
  // changed entry whose change the body cannot see still fails the check.
  std::uint64_t key = 0;
  // Set when the path does not fit the body; the check stops with it.
  std::string refusal;
  // The pending operations of the threads at the coming scheduling entry.
  std::uint64_t operations = 0;

  std::uint64_t sum_before(std::size_t p) const { return p == 0 ? EMPTY : p <= sums.size() ? sums[p - 1] : 0; }
  static std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  static std::uint64_t seal(std::uint64_t sum, std::uint64_t key) noexcept { return mix(mix(sum, key), 0x5ea1ULL); }
};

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
  // The choices of a sampling search at new entries; null in an exhaustive one.
  Chooser* chooser = nullptr;
  // Set while an execution is watched (a checkpoint is saved after it, or it
  // checks a resumed path); null otherwise.
  Watch* watch = nullptr;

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
  // Whether a load must compute its candidates and pass them to push_load:
  // on a new entry, and on every entry of a watched execution.
  bool wants_candidates() const noexcept { return is_traversed() || watch != nullptr; }
  // The watch's side of the scheduling entry at `pos`, with the markers the
  // threads' states give (before any reduction steers them) and the threads'
  // pending operations summed up in `operations`.
  void watch_schedule(std::span<const Thread> seed, std::uint64_t operations);

  // The thread to run at this scheduling point; `seed` has one marker per
  // existing thread, in index order.
  std::optional<thread::Id> branch_thread(execution_::Id execution_id, std::span<const Thread> seed);
  // A new load entry with these candidates; on an entry being replayed
  // (watched executions only) the candidates are only observed.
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
  // Empties the path for an execution that starts afresh (a sampling search).
  void clear();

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
  // The watch's side of each kind of entry, before the entry at `pos` is
  // made or replayed.
  void watch_load(std::span<const std::uint8_t> candidates);
  void watch_spurious();
  void watched(std::uint64_t observation);
  [[noreturn]] void refuse_resumed(const std::string& why);
};

}  // namespace vorl::rt::path
