// Recording, replaying and advancing the exploration path.
#include "rt/engine/path.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "rt/engine/recycle.hpp"
#include "rt/engine/replay.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::path {

namespace {
constexpr const char* BRANCH_LIMIT =
    "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the "
    "processor to make progress, e.g. spin locks.";
constexpr const char* NOT_DETERMINISTIC =
    "Reached unexpected exploration state. Is the model fully deterministic?";
// Bounds two things: the number a candidate may have (0 to 6) and how many one load may list (7).
// push_load checks both before it writes to Load::values.
constexpr std::size_t MAX_LOAD_CANDIDATES = 7;

std::string debug_bound(std::optional<std::uint8_t> bound) {
  return bound ? "Some(" + std::to_string(*bound) + ")" : "None";
}

// The first marker equal to `m` of a scheduling entry, or THREAD_CAPACITY.
// With fewer than eight slots the markers are the low bytes of one word: a
// byte equal to `m` becomes zero; the lowest zero byte is found exactly by
// the usual bit trick (only bytes above it may be flagged wrongly). With
// more, a plain search.
std::size_t first_of(const std::array<Thread, THREAD_CAPACITY>& threads, Thread m) noexcept {
  if constexpr (THREAD_CAPACITY < 8) {
    static_assert(sizeof(Thread) == 1);
    // (The discarded branch of a larger capacity is still checked: its shift
    // must stay in range.)
    constexpr std::size_t BYTES = THREAD_CAPACITY < 8 ? THREAD_CAPACITY : 7;
    std::uint64_t markers = 0;
    // On a little-endian machine marker i lands in byte i, which the division by 8 at the end
    // relies on. Bytes past BYTES stay zero and are masked out of the result.
    std::memcpy(&markers, threads.data(), BYTES);
    constexpr std::uint64_t ONES = 0x0101010101010101ULL >> (8 * (8 - BYTES));
    const std::uint64_t x = markers ^ (ONES * static_cast<std::uint8_t>(m));
    const std::uint64_t zero = (x - ONES) & ~x & (ONES << 7);
    // A first match in slot 2 has bit 23 as its lowest flag, and 23 / 8 gives 2. The test for zero
    // comes first because __builtin_ctzll has no defined result for 0.
    return zero == 0 ? THREAD_CAPACITY : static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
  } else {
    return static_cast<std::size_t>(std::find(threads.begin(), threads.end(), m) - threads.begin());
  }
}

[[noreturn, gnu::cold, gnu::noinline]] void over_bound(std::optional<std::uint8_t> bound, std::uint8_t preemptions) {
  internal_bug("max = " + debug_bound(bound) + "; curr = " + std::to_string(preemptions));
}
}  // namespace

std::uint8_t Schedule::preemptions_() const { return preemptions_(active_thread_index()); }

void Schedule::not_exploring() { panic("assertion failed: self.exploring"); }

void Schedule::over_bound(std::uint8_t bound) const {
  internal_bug("actual = " + std::to_string(preemptions) + ", bound = " + std::to_string(bound));
}

// At most RESERVED_BRANCHES entries are asked for up front, however large the limit; max_branches_
// holds the limit itself. exploring_on_start is kept so that restore, clear and step can put
// exploring back.
Path::Path(std::size_t max_branches, std::optional<std::uint8_t> bound, bool exploring_)
    : preemption_bound(bound),
      branches{recycle::take_vector<Entry>(std::min(max_branches, RESERVED_BRANCHES))},
      exploring(exploring_),
      exploring_on_start(exploring_),
      max_branches_(max_branches) {}

void Path::set_max_branches(std::size_t max_branches) {
  const std::size_t more = checked_sub(max_branches, branches.len());
  branches.reserve_exact(std::min(more, RESERVED_BRANCHES));
  max_branches_ = max_branches;
}

// Puts the given entries in place of the current path, to be replayed from entry 0. last_schedule_
// has to be searched for again, as the old ref belongs to entries that are gone, and branch_thread
// links its next new entry to it.
void Path::restore(std::vector<Entry> entries) {
  branches.entries.clear();
  if (entries.size() > branches.capacity()) branches.reserve_exact(entries.size());
  for (Entry& e : entries) branches.entries.push_back(std::move(e));
  pos = 0;
  exploring = exploring_on_start;
  skipping = false;
  last_schedule_ = find_last_schedule();
}

void Path::branch_limit_reached() const {
  // A destructor that reaches a branch point while its thread unwinds a
  // failure must not replace that failure with this one.
  if (std::uncaught_exceptions() == 0) panic(spin::limit_message(*this, BRANCH_LIMIT));
}

std::optional<Ref<Schedule>> Path::find_last_schedule() const {
  for (std::size_t i = branches.len(); i-- > 0;)
    if (std::holds_alternative<Schedule>(branches.entries[i])) return Ref<Schedule>{i};
  return std::nullopt;
}

// Records a choice at the end of the path, or replays the one at pos. A replay takes the thread
// from the recorded markers and ignores seed, so the body must reach the same kinds of branch
// point in the same order. Returns nullopt when no marker is Active.
std::optional<thread::Id> Path::branch_thread(execution_::Id execution_id, std::span<const Thread> seed) {
  if (is_traversed()) {
    check_branch_limit();
    if (seed.size() > THREAD_CAPACITY) internal_bug("");
    const std::optional<Ref<Schedule>> prev = last_schedule();
    // Markers past the seed stay Disabled (zero).
    Schedule entry;
    entry.prev = prev;
    entry.exploring = exploring;
    std::optional<std::size_t> active;
    for (std::size_t i = 0; i < seed.size(); ++i) {
      entry.threads[i] = seed[i];
      if (seed[i] == Thread::Active) {
        if (active) internal_bug("only one thread should start as active");
        active = i;
      }
    }
    // With no thread given as active, the first yielding one runs instead: Disabled, Yield, Yield
    // becomes Disabled, Active, Yield.
    if (!active) {
      for (std::size_t i = 0; i < seed.size(); ++i) {
        if (entry.threads[i] == Thread::Yield) {
          entry.threads[i] = Thread::Active;
          active = i;
          break;
        }
      }
    }

    std::optional<std::uint8_t> initial_active;
    if (active) initial_active = static_cast<std::uint8_t>(*active);
    std::uint8_t preemptions = 0;
    if (prev) {
      const Schedule& p = get(*prev, branches);
      const std::optional<std::size_t> prev_active = p.active_thread_index();
      // Past the first entry, initial_active stays set only if this entry would go on with the
      // thread that ran at the previous one. If thread 0 ran there and the seed now has thread 1
      // active, it is cleared.
      if (prev_active != active) initial_active.reset();
      preemptions = p.preemptions_(prev_active);
    }
    // These may move the active marker, so active is read again after the insert. initial_active
    // and preemptions are settled before and do not follow that change.
    if (forced != nullptr) [[unlikely]]
      forced->thread(entry.threads, active);
    else if (chooser != nullptr) [[unlikely]]
      chooser->thread(entry.threads, active);
    if (preemption_bound && preemptions > *preemption_bound) [[unlikely]]
      over_bound(preemption_bound, preemptions);
    entry.initial_active = initial_active;
    entry.preemptions = preemptions;
    last_schedule_ = branches.insert(entry);
    ++pos;
    if (forced != nullptr || chooser != nullptr) [[unlikely]]
      active = entry.active_thread_index();
    if (active) return thread::Id::new_(execution_id, *active);
    return std::nullopt;
  }

  const Schedule* s = std::get_if<Schedule>(&branches.at(pos));
  if (s == nullptr) panic(NOT_DETERMINISTIC);
  ++pos;
  if (const std::optional<std::size_t> i = s->active_thread_index())
    return thread::Id::new_(execution_id, *i);
  return std::nullopt;
}

// Adds the load entry at pos and leaves pos there, so that branch_load then reads it and moves on.
// With watch set, a replayed load is only checked and nothing is inserted.
void Path::push_load(std::span<const std::uint8_t> candidates) {
  if (watch != nullptr) [[unlikely]] {
    watch_load(candidates);
    if (!is_traversed()) return;
  }
  check_branch_limit();
  Load load;
  load.exploring = exploring;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i] >= MAX_LOAD_CANDIDATES)
      internal_bug("store = " + std::to_string(candidates[i]) + "; max = 7");
    if (i >= MAX_LOAD_CANDIDATES) internal_bug("i = " + std::to_string(i) + "; max = 7");
    load.values[i] = candidates[i];
    ++load.len;
  }
  if (forced != nullptr) [[unlikely]]
    forced->load(load);
  else if (chooser != nullptr) [[unlikely]]
    chooser->load(load);
  branches.insert(load);
}

std::size_t Path::branch_load() {
  if (is_traversed()) internal_bug("");
  const Load* load = std::get_if<Load>(&branches.at(pos));
  if (load == nullptr) panic(NOT_DETERMINISTIC);
  ++pos;
  // The entry's own pos, not the path's, picks the candidate. Candidates 2, 0 give 2 at first;
  // step raises pos to 1 and the next execution gets 0.
  return load->values[load->pos];
}

// A new entry is inserted without moving pos, so the code after it reads it just as on replay.
// With neither forced nor chooser the first choice is false, and step later turns it to true.
bool Path::branch_spurious() {
  if (watch != nullptr) [[unlikely]]
    watch_spurious();
  if (is_traversed()) {
    check_branch_limit();
    const bool spur = forced != nullptr ? forced->spurious() : chooser != nullptr && chooser->spurious();
    branches.insert(Spurious{spur, exploring});
  }
  const Spurious* s = std::get_if<Spurious>(&branches.at(pos));
  if (s == nullptr) panic(NOT_DETERMINISTIC);
  ++pos;
  return s->spur;
}

// Notes the last point handled for each thread. step and clear reset these notes, since a point is
// an index into a path that they change.
void Path::backtrack_new(std::size_t point, thread::Id thread_id) {
  backtrack_once(point, thread_id);
  if (thread_id.id < THREAD_CAPACITY && point < branches.len()) backtracked_[thread_id.id] = point;
}

// Looks from point down to 0 for the nearest scheduling entry that is being explored and adds the
// thread there. Indices past the end and entries of other kinds are passed over; with none found,
// nothing is added.
void Path::backtrack_once(std::size_t point, thread::Id thread_id) {
  std::optional<std::size_t> found;
  for (std::size_t i = point + 1; i-- > 0;) {
    if (i >= branches.len()) continue;
    if (const Schedule* s = std::get_if<Schedule>(&branches.entries[i]); s && s->exploring) {
      found = i;
      break;
    }
  }
  if (!found) return;
  Schedule& entry = get_mut(Ref<Schedule>{*found}, branches);
  entry.backtrack(thread_id.id, preemption_bound);

  if (!preemption_bound) return;
  // A second point: the latest earlier entry where the running thread changed
  // (or the first scheduling entry), so that a bounded search still reaches
  // the preemption that makes this interleaving possible.
  std::optional<Ref<Schedule>> curr = entry.prev;
  // If threads 0, 0, 1, 1 ran at entries 0 to 3 and the first point is entry 3, the walk stops at
  // 2, where 0 gave way to 1. A change at an entry not being explored does not count, and the walk
  // goes on.
  while (curr) {
    Schedule& s = get_mut(*curr, branches);
    if (!s.prev) {
      if (s.exploring) s.backtrack(thread_id.id, preemption_bound);
      return;
    }
    const Schedule& p = get(*s.prev, branches);
    if (s.active_thread_index() != p.active_thread_index() && s.exploring) {
      s.backtrack(thread_id.id, preemption_bound);
      return;
    }
    curr = s.prev;
  }
}

namespace {
// A marker as the threads' states give it: disabled, runnable, or yielding.
std::uint64_t marker_class(Thread t) noexcept {
  // Active, Pending, Skip and Visited share one class: step moves a thread between such markers
  // while its state in the body is the same, and the watch sum must not change with that.
  return t == Thread::Disabled ? 0 : t == Thread::Yield ? 2 : 1;
}
}  // namespace

void Path::refuse_resumed(const std::string& why) {
  // Both fields are set before panic leaves the function: with checking off, a branch point
  // reached while unwinding is not refused a second time.
  watch->refusal = why;
  watch->checking = false;
  panic(why);
}

// Each sum builds on the one before pos, so the sum at the last saved entry covers the whole saved
// path and one comparison is enough. Callers must come here before pos advances: with check_len 4,
// the comparison happens at pos 3.
void Path::watched(std::uint64_t observation) {
  const std::uint64_t sum = Watch::mix(watch->sum_before(pos), observation);
  if (watch->sums.size() <= pos) watch->sums.resize(pos + 1);
  watch->sums[pos] = sum;
  if (!watch->checking || pos + 1 != watch->check_len) return;
  // The last saved entry: every entry before it fitted the body.
  if (Watch::seal(sum, watch->key) != watch->expected)
    refuse_resumed("the body does not do what the saved path records (the file was made by another test body, or "
                   "edited)");
  watch->checking = false;
}

void Path::watch_schedule(std::span<const Thread> seed, std::uint64_t operations) {
  // Two bits per thread, 32 threads to a word; every full word is mixed in
  // before the next.
  std::uint64_t h = 1;
  std::uint64_t classes = 0;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    if (i != 0 && i % 32 == 0) {
      h = Watch::mix(h, classes);
      classes = 0;
    }
    // Classes 1, 0, 2 for threads 0 to 2 pack to 1 + 2 * 16 = 33. The last word, full or not, is
    // mixed in after the loop.
    classes |= marker_class(seed[i]) << (2 * (i % 32));
  }
  if (watch->checking && pos < watch->check_len) {
    const std::string at = "path entry " + std::to_string(pos);
    const Schedule* s = std::get_if<Schedule>(&branches.at(pos));
    if (s == nullptr)
      refuse_resumed(at + " is no scheduling entry, but the body reaches one there (another test body?)");
    bool runnable = false;
    for (std::size_t i = 0; i < seed.size(); ++i) runnable = runnable || marker_class(seed[i]) == 1;
    // Runs over all slots, not just the seed's, so that a saved marker for a thread the body has
    // not spawned is caught.
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) {
      const Thread saved = s->threads[i];
      const Thread now = i < seed.size() ? seed[i] : Thread::Disabled;
      // What exploring leaves of each marker: a runnable thread's may be
      // tried or still to try; a yielding thread runs only when none can.
      bool fits = false;
      switch (marker_class(now)) {
        case 0: fits = saved == Thread::Disabled; break;
        case 1: fits = saved == Thread::Skip || saved == Thread::Pending || saved == Thread::Active ||
                       saved == Thread::Visited; break;
        default: fits = saved == Thread::Yield || (!runnable && (saved == Thread::Active || saved == Thread::Visited));
      }
      if (!fits)
        refuse_resumed(at + ": thread " + std::to_string(i) + " is " +
                       (marker_class(now) == 0 ? std::string(i < seed.size() ? "blocked or done" : "never spawned") :
                                                 std::string("able to run")) +
                       " there, unlike in the saved path (another test body?)");
    }
  }
  watched(Watch::mix(Watch::mix(h, classes), operations));
}

void Path::watch_load(std::span<const std::uint8_t> candidates) {
  // Starts from 2, where a scheduling entry starts from 1 and a spurious choice is just 3, so the
  // kind of entry is part of the sum.
  std::uint64_t h = Watch::mix(2, candidates.size());
  for (const std::uint8_t c : candidates) h = Watch::mix(h, c);
  if (watch->checking && pos < watch->check_len) {
    const std::string at = "path entry " + std::to_string(pos);
    const Load* l = std::get_if<Load>(&branches.at(pos));
    if (l == nullptr) refuse_resumed(at + " is no load, but the body reaches one there (another test body?)");
    // The length is compared first: std::equal takes its length from candidates alone and could
    // read past the saved ones.
    if (l->len != candidates.size() || !std::equal(candidates.begin(), candidates.end(), l->values.begin()))
      refuse_resumed(at + ": the load has other candidates than in the saved path (another test body?)");
  }
  watched(h);
}

void Path::watch_spurious() {
  if (watch->checking && pos < watch->check_len && !std::holds_alternative<Spurious>(branches.at(pos)))
    refuse_resumed("path entry " + std::to_string(pos) +
                   " is no spurious wake-up choice, but the body reaches one there (another test body?)");
  watched(3);
}

void Path::clear() {
  backtracked_.fill(NO_POINT);
  branches.clear();
  pos = 0;
  exploring = exploring_on_start;
  skipping = false;
  last_schedule_.reset();
}

// Searches depth-first: the latest open choice changes and the entries before it are replayed as
// they are. Returns true when there is another execution to run, false when the path is exhausted.
bool Path::step() {
  backtracked_.fill(NO_POINT);
  pos = 0;
  exploring = exploring_on_start;
  skipping = false;
  // The latest entry with an untried alternative is advanced; the entries
  // after it go.
  for (std::size_t last = branches.len(); last-- > 0;) {
    Entry& e = branches.entries[last];
    if (Schedule* s = std::get_if<Schedule>(&e)) {
      if (!s->exploring) continue;
      // The thread that ran is done with; the first pending one runs next.
      const std::size_t a = first_of(s->threads, Thread::Active);
      // Both slots are found before either marker is written. Active, Pending, Pending becomes
      // Visited, Active, Pending, and the next time Visited, Visited, Active.
      const std::size_t pending = first_of(s->threads, Thread::Pending);
      if (a != THREAD_CAPACITY) s->threads[a] = Thread::Visited;
      if (pending != THREAD_CAPACITY) {
        s->threads[pending] = Thread::Active;
        // Truncation keeps the entry at last, whose new choice the next execution replays. As a
        // scheduling entry it is itself the latest one; the load and spurious cases have to look
        // back for theirs.
        branches.truncate(Ref<void>{last});
        last_schedule_ = Ref<Schedule>{last};
        return true;
      }
    } else if (Load* l = std::get_if<Load>(&e)) {
      if (!l->exploring) continue;
      ++l->pos;
      if (l->pos < l->len) {
        branches.truncate(Ref<void>{last});
        last_schedule_ = find_last_schedule();
        return true;
      }
    } else if (Spurious* sp = std::get_if<Spurious>(&e)) {
      if (!sp->exploring) continue;
      // An entry that is already true has had both choices tried, so the search moves on to an
      // earlier one.
      if (!sp->spur) {
        sp->spur = true;
        branches.truncate(Ref<void>{last});
        last_schedule_ = find_last_schedule();
        return true;
      }
    }
  }
  // Exhausted: only the first entry stays.
  if (branches.len() > 1) branches.truncate(Ref<void>{0});
  last_schedule_ = find_last_schedule();
  return false;
}

}  // namespace vorl::rt::path
