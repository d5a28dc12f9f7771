// An estimate of how many executions a check has in all, from the shape of
// the exploration tree seen so far.
//
// The path is the current branch of a depth-first search: each entry is a
// node whose alternatives are the children, some done, one being explored,
// some still to try. Every execution that passes through an entry's current
// child reaches the next entry, so the subtree of that child is the subtree
// rooted at the next entry. The estimator records, per entry, how many
// executions had finished when the entry was made and when its current child
// began: the done children's subtrees are then known exactly, and a child
// still to try is taken to be as large as the average of its done siblings
// and the current one. From the last entry up:
//
//   E(last + 1) = 1                       (the execution that just ended)
//   E(d) = done(d) + E(d + 1) + todo(d) * (done(d) + E(d + 1)) / (kids(d) + 1)
//
// where done(d) counts the executions under the entry's done children and
// kids(d) their number. The estimate is E(0).
//
// Children of a scheduling entry differ in a known way: the executions
// below an entry are the orders of the steps that remain, and the orders
// that start with thread t are, among all orders, as many as t's share of
// the remaining steps. So each child of a scheduling entry is weighed by
// its thread's steps from that entry on, as the execution that ended last
// took them, and the children still to try are sized by weight at the rate
// (executions per weight) of the children done and the current one. A back-tracking rule that adds
// alternatives to an entry as the search below it finds races makes the
// early estimates low; the rule finds most of an entry's alternatives within
// its first child, so they settle once the search has moved past it.
//
// Bookkeeping per execution is constant: the entries an execution made all
// share one record (the executions finished when it began), kept on a stack
// of such records that follows the path's own; a step writes the counts at
// the entry it advances. Storage is kept from one execution to the next. The
// estimate walks the path, and is made only when asked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rt/engine/path.hpp"

namespace vorl::rt::estimate {

using Steps = std::array<std::uint32_t, THREAD_CAPACITY>;

// The entries from `from` on were made by one execution, which began when
// `made` executions had finished.
struct Made {
  std::size_t from = 0;
  std::uint64_t made = 0;
};

struct Estimator {
  // The records of the entries on the path, in path order.
  std::vector<Made> made;
  // Per entry that has advanced since it was made: the executions finished
  // when its current child began.
  std::vector<std::uint64_t> child;
  // Per entry of a resumed check's saved path: the children done before the
  // estimator saw it, whose sizes are not known (taken as the average).
  std::vector<std::uint32_t> unseen;
  // Entries at and after this one were made by the execution under way.
  std::size_t fresh_from = 0;
  // Executions finished since the estimator started.
  std::uint64_t done = 0;
  // Between count_step() and the next count_execution(): the last entry's
  // current child has no execution yet, and the entries after it are gone.
  bool stepped = false;
  // Each thread's steps in the last execution, as remember() saw them.
  Steps steps{};
  // The check's preemption bound, if any.
  std::optional<std::uint8_t> bound;
  // Scratch of total(): each thread's steps before each entry.
  mutable std::vector<Steps> before;
};

// The path of a resumed check, restored and not yet run: every entry and its
// done children predate the estimator.
void resume(Estimator& e, const path::Path& path);
// The execution that made `path` has ended.
inline void count_execution(Estimator& e, const path::Path& path) {
  const std::size_t len = path.branches.len();
  if (e.fresh_from < len) e.made.push_back(Made{e.fresh_from, e.done});
  e.fresh_from = len;
  e.stepped = false;
  ++e.done;
}
// step() has advanced `path` to its next alternative (it returned true).
void count_step(Estimator& e, const path::Path& path);
// Keeps what the execution that ended took of each thread, for an estimate
// made after the step that follows (a check cut there).
void remember(Estimator& e, const path::Path& path);

// The estimate of the whole check. A resumed check's earlier executions are
// in it, estimated like the children still to try.
double total(const Estimator& e, const path::Path& path);

}  // namespace vorl::rt::estimate
