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

std::uint8_t skips(const path::Entry& entry) {
  const auto* s = std::get_if<path::Schedule>(&entry);
  if (s == nullptr || !s->exploring) return 0;
  std::uint8_t n = 0;
  for (const path::Thread t : s->threads) n += t == path::Thread::Skip ? 1 : 0;
  return n;
}

}  // namespace

void resume(Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  e.nodes.assign(len, Node{});
  std::array<std::uint32_t, THREAD_CAPACITY> before{};
  for (std::size_t d = 0; d < len; ++d) {
    e.nodes[d].unseen = kids(path.branches.entries[d]).done;
    e.nodes[d].before = before;
    if (const std::size_t t = active_at(path.branches.entries[d]); t < THREAD_CAPACITY) ++before[t];
  }
  e.steps = before;
  e.fresh_from = len;
}

void count_execution(Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  if (e.nodes.size() != len) e.nodes.resize(len);
  std::array<std::uint32_t, THREAD_CAPACITY> before{};
  if (e.fresh_from > 0 && e.fresh_from <= len) {
    before = e.nodes[e.fresh_from - 1].before;
    if (const std::size_t t = active_at(path.branches.entries[e.fresh_from - 1]); t < THREAD_CAPACITY) ++before[t];
  }
  for (std::size_t d = std::min(e.fresh_from, len); d < len; ++d) {
    const path::Entry& entry = path.branches.entries[d];
    e.nodes[d] = Node{e.done, e.done, 0, before, static_cast<std::uint8_t>(kids(entry).all), skips(entry)};
    if (const std::size_t t = active_at(path.branches.entries[d]); t < THREAD_CAPACITY) ++before[t];
  }
  if (e.fresh_from <= len) e.steps = before;
  e.stepped = false;
  std::uint8_t preemptions = 0;
  if (const std::optional<Ref<path::Schedule>> last = path.last_schedule())
    preemptions = get(*last, path.branches).preemptions_();
  for (std::size_t k = 0; k < KINDS; ++k)
    if (preemptions <= BOUNDS[k]) ++e.done[k];
  // The entries the step drops are done with: what was added to them after
  // they were made is learnt.
  for (std::size_t d = len; d-- > 0;) {
    const path::Entry& entry = path.branches.entries[d];
    const Kids c = kids(entry);
    if (c.done + 1 < c.all) break;
    const Node& n = e.nodes[d];
    if (n.unseen != 0 || n.skipped == 0) continue;
    e.added += c.all > n.made_with ? c.all - n.made_with : 0;
    e.skipped += n.skipped;
  }
}

void count_step(Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  if (len == 0) return;
  e.nodes.resize(len);
  e.nodes[len - 1].child = e.done;
  e.fresh_from = len;
  e.stepped = true;
}

std::array<double, KINDS> totals(const Estimator& e, const path::Path& path) {
  const std::size_t len = std::min(path.branches.len(), e.nodes.size());
  std::array<double, KINDS> out{};
  // The subtree of the last entry's current child: the execution that just
  // ended, or, right after a step, none yet (sized like its siblings).
  const bool fresh = e.stepped && len > 0;
  if (!fresh) {
    std::uint8_t preemptions = 0;
    if (const std::optional<Ref<path::Schedule>> last = path.last_schedule())
      preemptions = get(*last, path.branches).preemptions_();
    for (std::size_t k = 0; k < KINDS; ++k) out[k] = preemptions <= BOUNDS[k] ? 1.0 : 0.0;
  }
  for (std::size_t d = len; d-- > 0;) {
    const Node& n = e.nodes[d];
    const path::Entry& entry = path.branches.entries[d];
    const Kids c = kids(entry);
    const bool current_known = !(fresh && d == len - 1);
    // The weights of the done children, the current one and those to try:
    // by thread at a scheduling entry, one each elsewhere.
    double done_weight = c.done;
    double current_weight = 1;
    double todo_weight = c.all > c.done + 1 ? c.all - c.done - 1 : 0;
    if (const auto* s = std::get_if<path::Schedule>(&entry); s != nullptr && s->exploring && n.unseen == 0) {
      done_weight = current_weight = todo_weight = 0;
      std::array<double, THREAD_CAPACITY> w{};
      double steps = 0;
      double runnable = 0;
      for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
        w[t] = std::max<double>(1, e.steps[t] >= n.before[t] ? e.steps[t] - n.before[t] : 0);
        steps += e.steps[t] >= n.before[t] ? e.steps[t] - n.before[t] : 0;
        runnable += path::is_enabled(s->threads[t]) ? 1 : 0;
      }
      if (e.bound && s->initial_active) {
        // Under a bound, a child that preempts has one preemption less to
        // spend on the steps that remain: of the orders with at most r
        // preemptions, those that spend one now are about r / ((N - r) *
        // (k - 1)) of those that do not, for N steps and k threads.
        const double r = *e.bound > s->preemptions ? *e.bound - s->preemptions : 0;
        const double share = r / std::max(1.0, steps - r) / std::max(1.0, runnable - 1);
        for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) w[t] = t == *s->initial_active ? 1.0 : share;
      }
      // Runnable threads skipped so far may still be added, as often as
      // they were to the entries done with.
      const double later = e.skipped > 0 ? e.added / e.skipped : 0;
      for (std::size_t t = 0; t < THREAD_CAPACITY; ++t) {
        if (s->threads[t] == path::Thread::Visited) done_weight += w[t];
        if (s->threads[t] == path::Thread::Active) current_weight += w[t];
        if (s->threads[t] == path::Thread::Pending) todo_weight += w[t];
        if (s->threads[t] == path::Thread::Skip && !e.bound) todo_weight += later * w[t];
      }
    } else if (n.unseen != 0) {
      // Children done before: sized as the average of the rest.
      done_weight = c.done - n.unseen;
      todo_weight += n.unseen;
    }
    for (std::size_t k = 0; k < KINDS; ++k) {
      const auto measured = static_cast<double>(n.child[k] - n.made[k]);
      const double known = current_known ? measured + out[k] : measured;
      const double weight = current_known ? done_weight + current_weight : done_weight;
      const double rate = weight > 0 ? known / weight : 1.0;
      out[k] = known + rate * (current_known ? todo_weight : current_weight + todo_weight);
    }
  }
  return out;
}

}  // namespace vorl::rt::estimate
