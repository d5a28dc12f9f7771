// A bounded multi-producer multi-consumer queue with a sequence number per
// slot, written against the standard library. A slot's sequence says whose
// turn it is: `pos` when it is free for the producer of position `pos`,
// `pos + 1` once that producer published its value, `pos + kCapacity` once
// the consumer handed it to the producer of the next lap. Producers and
// consumers claim positions with a compare-exchange on the tail and the head.
//
// kConsumerOffByOne = true plants a fault in the consumer's check: it takes
// the slot when the sequence is `pos` (free) rather than `pos + 1`
// (published), so it can read a slot no producer has written yet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "sync.hpp"

namespace app {

template <class T, std::size_t kCapacity, bool kConsumerOffByOne = false>
class BasicMpmcQueue {
 public:
  BasicMpmcQueue() {
    for (std::size_t i = 0; i < kCapacity; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool try_push(T value) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
      slot = &slots_[pos % kCapacity];
      const std::size_t seq = slot->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        // On failure the compare-exchange loads the current tail into pos.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full: the slot still holds the last lap's value
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    slot->value = std::move(value);
    slot->sequence.store(pos + 1, std::memory_order_release);
    return true;
  }

  std::optional<T> try_pop() {
    constexpr std::size_t kPublished = kConsumerOffByOne ? 0 : 1;
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
      slot = &slots_[pos % kCapacity];
      const std::size_t seq = slot->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + kPublished);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return std::nullopt;  // empty: the producer of this position has not published
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    std::optional<T> out(std::move(slot->value));
    slot->sequence.store(pos + kCapacity, std::memory_order_release);
    return out;
  }

 private:
  struct Slot {
    sync::atomic<std::size_t> sequence{0};
    T value{};
  };
  std::array<Slot, kCapacity> slots_;
  sync::atomic<std::size_t> head_{0};
  sync::atomic<std::size_t> tail_{0};
};

template <class T, std::size_t kCapacity>
using MpmcQueue = BasicMpmcQueue<T, kCapacity>;

}  // namespace app
