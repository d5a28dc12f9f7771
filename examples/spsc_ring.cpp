// A single-producer single-consumer ring buffer, and a publication with the
// wrong memory order.
//
// The producer writes a slot and then advances `tail`; the consumer reads
// `tail`, then the slot. Advancing `tail` with release and reading it with
// acquire makes the slot write visible to the consumer. Advance it relaxed
// and the consumer may see the new index but still read the slot's old value.
// (The slots are relaxed atomics standing in for plain memory.) Each side
// keeps its own index in a local copy, as real rings do to spare a load.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace {

using vorl::sync::atomic::Atomic;
using vorl::sync::atomic::AtomicUsize;

template <std::memory_order kPublish>
class Ring {
 public:
  static constexpr std::size_t kCapacity = 2;

  // Producer only.
  bool try_push(std::uint64_t value) const {
    const std::size_t tail = pushed_;  // the producer's own copy of tail_
    if (tail - head_.load(std::memory_order_acquire) == kCapacity) return false;
    slots_[tail % kCapacity].store(value, std::memory_order_relaxed);
    tail_.store(tail + 1, kPublish);
    ++pushed_;
    return true;
  }

  // Consumer only.
  std::optional<std::uint64_t> try_pop() const {
    const std::size_t head = popped_;  // the consumer's own copy of head_
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    const std::uint64_t value = slots_[head % kCapacity].load(std::memory_order_relaxed);
    head_.store(head + 1, std::memory_order_release);
    ++popped_;
    return value;
  }

 private:
  AtomicUsize head_{0};
  AtomicUsize tail_{0};
  mutable std::size_t pushed_ = 0;  // written and read by the producer only
  mutable std::size_t popped_ = 0;  // written and read by the consumer only
  std::array<Atomic<std::uint64_t>, kCapacity> slots_{0, 0};
};

// The producer pushes 1 and 2; the consumer tries to pop twice. Whatever it
// gets comes in order and is a value that was pushed, never an empty slot.
template <std::memory_order kPublish>
void consumer_sees_pushed_values_in_order() {
  vorl::model([] {
    vorl::sync::Arc<Ring<kPublish>> ring(std::in_place);
    auto producer = vorl::thread::spawn([r = ring.clone()] {
      VORL_ASSERT_EQ(r->try_push(1), true);
      VORL_ASSERT_EQ(r->try_push(2), true);
    });
    std::uint64_t expected = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (const std::optional<std::uint64_t> v = ring->try_pop()) {
        VORL_ASSERT_EQ_MSG(*v, expected, "the consumer read a slot the producer had not published");
        ++expected;
      }
    }
    std::move(producer).join();
  });
}

}  // namespace

VORL_TEST(spsc_ring, release_acquire_publishes_the_slot) {
  consumer_sees_pushed_values_in_order<std::memory_order_release>();
}

VORL_TEST_SHOULD_FAIL(spsc_ring, relaxed_tail_reads_an_unpublished_slot, "had not published") {
  consumer_sees_pushed_values_in_order<std::memory_order_relaxed>();
}
