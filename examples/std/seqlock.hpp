// A sequence lock over a pair of words, written against the standard
// library: the writer makes the sequence odd, writes the words and makes it
// even again; a reader retries until it read the same even sequence before
// and after the words. The words are relaxed atomics, so that a torn read is
// a detected retry rather than a data race; the fences and the acquire load
// order the words between the two sequence reads.
//
// kAcquireFirstRead = false plants the classic fault: the reader's first
// sequence load is relaxed, so a reader that sees the writer's final
// sequence may still read the words from before the write.
#pragma once

#include <cstdint>
#include <utility>

#include "sync.hpp"

namespace app {

template <bool kAcquireFirstRead = true>
class BasicSeqLock {
 public:
  struct Snapshot {
    std::uint32_t sequence;
    std::uint32_t first;
    std::uint32_t second;
  };

  // Only one writer at a time.
  void write(std::uint32_t first, std::uint32_t second) {
    const std::uint32_t seq = sequence_.load(std::memory_order_relaxed);
    sequence_.store(seq + 1, std::memory_order_relaxed);
    sync::atomic_thread_fence(std::memory_order_release);
    first_.store(first, std::memory_order_relaxed);
    second_.store(second, std::memory_order_relaxed);
    sequence_.store(seq + 2, std::memory_order_release);
  }

  Snapshot read() const {
    constexpr std::memory_order kFirstRead =
        kAcquireFirstRead ? std::memory_order_acquire : std::memory_order_relaxed;
    for (;;) {
      const std::uint32_t before = sequence_.load(kFirstRead);
      if (before % 2 == 0) {
        const std::uint32_t first = first_.load(std::memory_order_relaxed);
        const std::uint32_t second = second_.load(std::memory_order_relaxed);
        sync::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) return Snapshot{before, first, second};
      }
      sync::this_thread::yield();  // a write is under way
    }
  }

 private:
  sync::atomic<std::uint32_t> sequence_{0};
  sync::atomic<std::uint32_t> first_{0};
  sync::atomic<std::uint32_t> second_{0};
};

using SeqLock = BasicSeqLock<>;

}  // namespace app
