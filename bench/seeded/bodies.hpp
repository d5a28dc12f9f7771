// The seeded-bug bodies: each a body with one planted bug, switched on by
// `faulty`, of a known depth d (the number of orderings between operations
// of different threads that the bug needs, the d of probabilistic
// concurrency testing). Every body runs four spawned threads beside thread
// 0, and the threads do tens of operations of work (relaxed increments of
// one shared counter) around the few that race, so that exhaustive search cannot finish them and a randomized
// search has to find the race among many scheduling decisions.
#pragma once

#include <cstdint>
#include <span>

namespace vorl_seeded {

struct Body {
  const char* name;
  const char* kind;
  // The bug's depth: how many orderings it needs (1, 2 or 3).
  std::uint64_t depth;
  // Runs one execution of the body; `faulty` plants the bug.
  void (*run)(bool faulty);
};

// Every body, in the order of the report.
std::span<const Body> bodies();

}  // namespace vorl_seeded
