// The estimate of a check's executions from the exploration tree.
#include "rt/engine/estimate.hpp"

#include <variant>

namespace vorl::rt::estimate {

namespace {

// An entry's children: how many there are so far and how many are done.
struct Kids {
  std::uint32_t all = 1;
  std::uint32_t done = 0;
};

Kids kids(const path::Entry& entry) {
  Kids k;
  if (const auto* s = std::get_if<path::Schedule>(&entry)) {
    if (!s->exploring) return k;
    k.all = 0;
    for (const path::Thread t : s->threads) {
      if (t == path::Thread::Visited) ++k.done;
      if (t == path::Thread::Visited || t == path::Thread::Active || t == path::Thread::Pending) ++k.all;
    }
    if (k.all == 0) k.all = 1;
  } else if (const auto* l = std::get_if<path::Load>(&entry)) {
    if (!l->exploring) return k;
    k.all = l->len == 0 ? 1 : l->len;
    k.done = l->pos;
  } else if (const auto* sp = std::get_if<path::Spurious>(&entry)) {
    if (!sp->exploring) return k;
    k.all = 2;
    k.done = sp->spur ? 1 : 0;
  }
  return k;
}

// The thread that ran at a scheduling entry, or THREAD_CAPACITY.
std::size_t active_at(const path::Entry& entry) {
  const auto* s = std::get_if<path::Schedule>(&entry);
  if (s == nullptr) return THREAD_CAPACITY;
  return s->active_thread_index().value_or(THREAD_CAPACITY);
}

}  // namespace

void resume(Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  e.made.assign(1, Made{});
  e.child.assign(len, 0);
  e.unseen.assign(len, 0);
  for (std::size_t d = 0; d < len; ++d) e.unseen[d] = kids(path.branches.entries[d]).done;
  e.fresh_from = len;
  remember(e, path);
}

void count_step(Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  if (len == 0) return;
  while (!e.made.empty() && e.made.back().from >= len) e.made.pop_back();
  if (e.child.size() < len) e.child.resize(len);
  e.child[len - 1] = e.done;
  e.fresh_from = len;
  e.stepped = true;
}

void remember(Estimator& e, const path::Path& path) {
  e.steps = {};
  for (const path::Entry& entry : path.branches.entries)
    if (const std::size_t t = active_at(entry); t < THREAD_CAPACITY) ++e.steps[t];
}

double total(const Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  double out = 0;
  // Each thread's steps before each entry, and in the execution that ended
  // (after a step, the part of it past the advanced entry is gone: the
  // remembered counts stand in).
  if (e.before.size() < len) e.before.resize(len);
  Steps steps{};
  for (std::size_t d = 0; d < len; ++d) {
    e.before[d] = steps;
    if (const std::size_t t = active_at(path.branches.entries[d]); t < THREAD_CAPACITY) ++steps[t];
  }
  if (e.stepped)
    for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) steps[t] = std::max(steps[t], e.steps[t]);
  // The subtree of the last entry's current child: the execution that just
  // ended, or, right after a step, none yet (sized like its siblings).
  const bool fresh = e.stepped && len > 0;
  if (!fresh) out = 1;
  std::size_t record = e.made.size();
  for (std::size_t d = len; d-- > 0;) {
    while (record > 0 && e.made[record - 1].from > d) --record;
    const std::uint64_t made = record > 0 ? e.made[record - 1].made : 0;
    const std::uint32_t unseen = d < e.unseen.size() ? e.unseen[d] : 0;
    const path::Entry& entry = path.branches.entries[d];
    const Kids c = kids(entry);
    // Executions under the done children: none until the entry advanced.
    const std::uint64_t child = c.done > unseen && d < e.child.size() ? e.child[d] : made;
    const bool current_known = !(fresh && d == len - 1);
    // The weights of the done children, the current one and those to try:
    // by thread at a scheduling entry, one each elsewhere.
    double done_weight = c.done;
    double current_weight = 1;
    double todo_weight = c.all > c.done + 1 ? c.all - c.done - 1 : 0;
    if (const auto* s = std::get_if<path::Schedule>(&entry); s != nullptr && s->exploring && unseen == 0) {
      done_weight = current_weight = todo_weight = 0;
      std::array<double, THREAD_CAPACITY> w{};
      double remaining = 0;
      double runnable = 0;
      for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
        const double left = steps[t] > e.before[d][t] ? steps[t] - e.before[d][t] : 0;
        w[t] = std::max(1.0, left);
        remaining += left;
        runnable += path::is_enabled(s->threads[t]) ? 1 : 0;
      }
      if (e.bound && s->initial_active) {
        // Under a bound, a child that preempts has one preemption less to
        // spend on the steps that remain: of the orders with at most r
        // preemptions, those that spend one now are about r / ((N - r) *
        // (k - 1)) of those that do not, for N steps and k threads.
        const double r = *e.bound > s->preemptions ? *e.bound - s->preemptions : 0;
        const double share = r / std::max(1.0, remaining - r) / std::max(1.0, runnable - 1);
        for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) w[t] = t == *s->initial_active ? 1.0 : share;
      }
      for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
        if (s->threads[t] == path::Thread::Visited) done_weight += w[t];
        if (s->threads[t] == path::Thread::Active) current_weight += w[t];
        if (s->threads[t] == path::Thread::Pending) todo_weight += w[t];
      }
    } else if (unseen != 0) {
      // Children done before: sized as the average of the rest.
      done_weight = c.done - unseen;
      todo_weight += unseen;
    }
    const auto measured = static_cast<double>(child - made);
    const double known = current_known ? measured + out : measured;
    const double weight = current_known ? done_weight + current_weight : done_weight;
    const double rate = weight > 0 ? known / weight : 1.0;
    out = known + rate * (current_known ? todo_weight : current_weight + todo_weight);
  }
  return out;
}

}  // namespace vorl::rt::estimate
