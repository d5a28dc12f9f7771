// A bounded multi-producer multi-consumer queue whose consumers spin until
// an item comes, and a publication with the wrong memory order.
//
// Each slot carries a sequence number that says whose turn it is. A producer
// claims position `pos` with a compare-exchange of `tail_` when the slot's
// sequence equals `pos`, writes the slot, then publishes it by storing
// `pos + 1` into the sequence with release. A consumer claims position `pos`
// of `head_` when the slot's sequence is `pos + 1` (its acquire load makes
// the slot's write visible), reads the slot, and hands it back to the
// producers of the next lap by storing `pos + capacity`. The consumers spin
// with vorl::hint::spin_loop() while the queue is empty: the checker runs a
// spinner again only once something it looked at has changed, so the
// waiting costs a few executions rather than the branch limit.
//
// Publish the sequence relaxed and a consumer may claim the slot and read it
// without the producer's write happening before: a data race on the slot.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/hint.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace {

using vorl::sync::atomic::AtomicUsize;

template <std::memory_order kPublish>
class Queue {
 public:
  static constexpr std::size_t kCapacity = 2;

  bool try_push(int value) const {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t seq = seq_[pos % kCapacity].load(std::memory_order_acquire);
      if (seq == pos) {
        // On failure the compare-exchange loads the current tail into pos.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (seq < pos) {
        return false;  // full: the slot still holds last lap's item
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    slots_[pos % kCapacity].with_mut([value](int& slot) { slot = value; });
    seq_[pos % kCapacity].store(pos + 1, kPublish);
    return true;
  }

  std::optional<int> try_pop() const {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t seq = seq_[pos % kCapacity].load(std::memory_order_acquire);
      if (seq == pos + 1) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (seq < pos + 1) {
        return std::nullopt;  // empty: the slot's item is not published yet
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    const int value = slots_[pos % kCapacity].with([](const int& slot) { return slot; });
    seq_[pos % kCapacity].store(pos + kCapacity, std::memory_order_release);
    return value;
  }

 private:
  AtomicUsize head_{0};
  AtomicUsize tail_{0};
  std::array<AtomicUsize, kCapacity> seq_{0, 1};
  std::array<vorl::cell::Cell<int>, kCapacity> slots_{vorl::cell::Cell<int>(0), vorl::cell::Cell<int>(0)};
};

// One producer pushes 1 and 2; two consumers spin until each has popped one
// item. Between them they get both, each once.
template <std::memory_order kPublish>
void spinning_consumers_get_every_item_once() {
  vorl::model([] {
    auto queue = std::make_shared<Queue<kPublish>>();
    auto consume = [queue] {
      std::optional<int> item;
      while (!(item = queue->try_pop())) vorl::hint::spin_loop();
      return *item;
    };
    auto first = vorl::thread::spawn(consume);
    auto second = vorl::thread::spawn(consume);
    auto producer = vorl::thread::spawn([queue] {
      VORL_ASSERT_EQ(queue->try_push(1), true);
      VORL_ASSERT_EQ(queue->try_push(2), true);
    });
    std::move(producer).join();
    const int a = std::move(first).join();
    const int b = std::move(second).join();
    VORL_ASSERT_EQ_MSG(a + b == 3 && a != b, true, "each item is popped exactly once");
  });
}

}  // namespace

VORL_TEST(mpmc_queue, spinning_consumers_get_every_item_once) {
  spinning_consumers_get_every_item_once<std::memory_order_release>();
}

VORL_TEST_SHOULD_FAIL(mpmc_queue, relaxed_publish_races_on_the_slot, "Concurrent write access and read access") {
  spinning_consumers_get_every_item_once<std::memory_order_relaxed>();
}
