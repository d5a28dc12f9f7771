// vorl_peer_bench: the peer's runs, behind a plain interface (its headers do
// not mix with this checker's).
#pragma once

#include <cstdint>

namespace vorl_peer {

enum class Op { FetchAdd, Mutex };

// The preemption bound of the large cases, and the peer's context bound there.
inline constexpr unsigned BOUND = 3;

struct Run {
  bool ok = false;              // the peer found no failure
  std::uint64_t executions = 0;  // executions explored
  double seconds = 0;           // CPU time of the whole exploration
};

// One whole exploration by the peer of `threads` threads doing `ops`
// operations each on one shared object.
Run relacy(Op op, int threads, int ops, bool bounded);

}  // namespace vorl_peer
