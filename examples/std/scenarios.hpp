// Uses of the components, written against the standard library like the
// components themselves: run on real threads by native_main.cpp and under the
// model checker by checked.cpp. Each throws std::logic_error when what it
// observed is wrong.
#pragma once

#include <stdexcept>
#include <string>

#include "buffer_pool.hpp"
#include "mpmc_queue.hpp"
#include "seqlock.hpp"
#include "sync.hpp"
#include "thread_pool.hpp"

namespace app::scenarios {

inline void expect(bool ok, const std::string& what) {
  if (!ok) throw std::logic_error(what);
}

// One job, one worker: wait_idle() returns after the job ran.
template <bool kRecheckAfterWait = true>
void pool_runs_the_job() {
  sync::atomic<int> done{0};
  BasicThreadPool<kRecheckAfterWait> pool(1);
  pool.submit([&done] { done.fetch_add(1, std::memory_order_relaxed); });
  pool.wait_idle();
  expect(done.load(std::memory_order_relaxed) == 1, "wait_idle() returned before the job ran");
}

// A reader beside one write sees the words of a whole write, never a mix or
// the words from before the sequence it read.
template <bool kAcquireFirstRead = true>
void seqlock_reads_whole_writes() {
  BasicSeqLock<kAcquireFirstRead> lock;
  sync::thread writer([&lock] { lock.write(1, 1); });
  const auto snap = lock.read();
  writer.join();
  expect(snap.first == snap.second && snap.first == snap.sequence / 2,
         "read sequence " + std::to_string(snap.sequence) + " with words " + std::to_string(snap.first) + " and " +
             std::to_string(snap.second));
}

// Two values through a two-slot queue to a consumer that spins while it is
// empty: each arrives once, in order.
template <bool kConsumerOffByOne = false>
void queue_delivers_in_order() {
  BasicMpmcQueue<int, 2, kConsumerOffByOne> queue;
  sync::thread producer([&queue] {
    for (int v = 1; v <= 2; ++v)
      while (!queue.try_push(v)) sync::this_thread::yield();
  });
  for (int want = 1; want <= 2; ++want) {
    std::optional<int> got;
    while (!(got = queue.try_pop())) sync::this_thread::yield();
    expect(*got == want, "popped " + std::to_string(*got) + " where " + std::to_string(want) + " was pushed");
  }
  producer.join();
}

// Two handles to one buffer, let go of in two threads: the one that reads
// last still sees what was written.
template <bool kDecrementAfterLastUse = true>
void handle_reads_before_the_buffer_is_recycled() {
  BasicBufferPool<1, kDecrementAfterLastUse> pool;
  auto handle = pool.take();
  handle.write(42);
  sync::atomic<int> seen{-1};
  sync::thread user([copy = handle, &seen]() mutable { seen.store(copy.consume(), std::memory_order_relaxed); });
  handle.reset();
  user.join();
  expect(seen.load(std::memory_order_relaxed) == 42,
         "the last reader saw " + std::to_string(seen.load(std::memory_order_relaxed)) + ", not 42");
}

}  // namespace app::scenarios
