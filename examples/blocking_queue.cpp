// A bounded blocking queue on one condition variable, and a lost wake-up.
//
// push() waits while the queue is full, pop() while it is empty; both wait on
// the same condition variable and notify it after each change. With a
// producer and consumers waiting on one variable, notify_one may wake a
// waiter of the wrong kind: a consumer pops, and its notification wakes the
// other consumer (still nothing to pop, so it waits again) instead of the
// producer waiting for room. That notification is lost, and both sleep for
// ever: a deadlock. notify_all wakes every waiter, and each one re-checks its
// own condition.
#include <array>
#include <cstddef>
#include <cstdint>

#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace {

enum class Notify { One, All };

template <Notify kNotify>
class BlockingQueue {
 public:
  static constexpr std::size_t kCapacity = 1;

  void push(std::uint64_t value) const {
    auto guard = state_.lock().unwrap();
    changed_.wait(guard, [](const State& s) { return s.size < kCapacity; });
    guard->slots[(guard->head + guard->size) % kCapacity] = value;
    ++guard->size;
    notify();
  }

  std::uint64_t pop() const {
    auto guard = state_.lock().unwrap();
    changed_.wait(guard, [](const State& s) { return s.size > 0; });
    const std::uint64_t value = guard->slots[guard->head];
    guard->head = (guard->head + 1) % kCapacity;
    --guard->size;
    notify();
    return value;
  }

 private:
  struct State {
    std::array<std::uint64_t, kCapacity> slots{};
    std::size_t head = 0;
    std::size_t size = 0;
  };

  void notify() const {
    if constexpr (kNotify == Notify::All) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  vorl::sync::Mutex<State> state_{State{}};
  vorl::sync::Condvar changed_;
};

// The body's thread pushes 1 and 2 into a queue of one slot while two
// consumers pop one value each: both values arrive, each once.
template <Notify kNotify>
void one_producer_two_consumers() {
  vorl::model([] {
    vorl::sync::Arc<BlockingQueue<kNotify>> queue(std::in_place);
    auto c1 = vorl::thread::spawn([q = queue.clone()] { return q->pop(); });
    auto c2 = vorl::thread::spawn([q = queue.clone()] { return q->pop(); });
    queue->push(1);
    queue->push(2);
    const std::uint64_t first = std::move(c1).join();
    const std::uint64_t second = std::move(c2).join();
    VORL_ASSERT_EQ_MSG(first + second, 3u, "a value was lost or delivered twice");
    VORL_ASSERT_NE(first, second);
  });
}

}  // namespace

VORL_TEST(blocking_queue, notify_all_delivers_every_value) { one_producer_two_consumers<Notify::All>(); }

VORL_TEST_SHOULD_FAIL(blocking_queue, notify_one_wakes_the_wrong_waiter, "deadlock") {
  one_producer_two_consumers<Notify::One>();
}
