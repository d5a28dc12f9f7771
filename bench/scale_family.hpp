// The scaling family's bodies, shared by vorl_bench, vorl_peer_bench and
// vorl_estimate_quality (with the readers family's, at the end):
// thread 0 spawns `spawned` threads; every thread, thread 0 included, does
// `ops` operations on one shared object (a relaxed fetch_add on one counter,
// or a lock, an increment of the guarded value and an unlock of one mutex),
// then thread 0 joins them all. The cases past fifty thousand executions in
// full are bounded to three preemptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl_scale {

constexpr std::uint64_t BOUND_PREEMPTIONS = 3;

inline bool bounded(int spawned, int ops) { return spawned == 4 || (spawned == 3 && ops >= 2); }

struct FetchAddCase {
  static constexpr const char* NAME = "fetch_add";
  vorl::sync::atomic::AtomicU64 counter{0};
  void op() const { counter.fetch_add(1, std::memory_order_relaxed); }
};

struct MutexCase {
  static constexpr const char* NAME = "mutex";
  vorl::sync::Mutex<std::uint64_t> lock{0};
  void op() const {
    auto guard = lock.lock().unwrap();
    ++*guard;
  }
};

template <class Case>
void body(int spawned, int ops) {
  const Case shared;
  auto work = [&shared, ops] {
    for (int k = 0; k < ops; ++k) shared.op();
  };
  std::vector<vorl::thread::JoinHandle<std::monostate>> threads;
  threads.reserve(static_cast<std::size_t>(spawned));
  for (int i = 0; i < spawned; ++i) threads.push_back(vorl::thread::spawn(work));
  work();
  for (auto& t : threads) std::move(t).join();
}

// The readers family: thread 0 spawns one writer doing a relaxed fetch_add
// and `readers` readers doing one relaxed load each, then joins them.
inline void readers_body(int readers) {
  vorl::sync::atomic::AtomicU64 x(0);
  std::vector<vorl::thread::JoinHandle<std::monostate>> threads;
  threads.reserve(static_cast<std::size_t>(readers) + 1);
  threads.push_back(vorl::thread::spawn([&x] { x.fetch_add(1, std::memory_order_relaxed); }));
  for (int i = 0; i < readers; ++i)
    threads.push_back(vorl::thread::spawn([&x] { (void)x.load(std::memory_order_relaxed); }));
  for (auto& t : threads) std::move(t).join();
}

}  // namespace vorl_scale
