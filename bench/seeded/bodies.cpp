#include "seeded/bodies.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/sync/rwlock.hpp"
#include "vorl/thread.hpp"

namespace vorl_seeded {
namespace {

using vorl::sync::atomic::Atomic;
using vorl::sync::atomic::AtomicBool;
using vorl::sync::atomic::AtomicU64;
using Handle = vorl::thread::JoinHandle<std::monostate>;

constexpr auto RELAXED = std::memory_order_relaxed;
constexpr auto ACQUIRE = std::memory_order_acquire;
constexpr auto RELEASE = std::memory_order_release;
constexpr auto SEQ_CST = std::memory_order_seq_cst;

// Work around the race: `n` relaxed increments of a counter that every
// thread's work shares. Increments of one counter do not commute for the
// exploration, so every interleaving of the threads' work is a distinct
// execution to an exhaustive search; none of them orders the threads (a
// relaxed read-modify-write synchronises nothing), so the work neither hides
// nor causes the bug.
struct Pads {
  AtomicU64 work{0};
  void operator()(int /*thread*/, int n) const {
    for (int i = 0; i < n; ++i) work.fetch_add(1, RELAXED);
  }
};

// The latest value of `a`: a read-modify-write reads the last value in the
// modification order, where a load may read an older one that no
// happens-before hides. The bodies whose bug is an order of steps read so,
// so that a stale read does not stand in for the orders the bug needs.
template <class T>
T latest(const Atomic<T>& a) {
  return a.fetch_add(0, SEQ_CST);
}

// Spawns f(1) .. f(4), runs f(0) on thread 0, joins them all.
template <class F>
void four_threads(F f) {
  std::array<std::optional<Handle>, 4> threads;
  for (int i = 1; i <= 4; ++i) threads[static_cast<std::size_t>(i - 1)].emplace(vorl::thread::spawn([&f, i] { f(i); }));
  f(0);
  for (auto& t : threads) std::move(*t).join();
}

// Lost update: every spawned thread adds 1 to a shared counter three times,
// by a load and a separate store in the faulty variant, by fetch_add in the
// correct one. Depth 2: thread A's load before B's store and B's load before
// A's store (both read the same value).
void lost_update(bool faulty) {
  Pads pads;
  AtomicU64 counter{0};
  four_threads([&](int t) {
    if (t == 0) return pads(0, 8);
    for (int round = 0; round < 3; ++round) {
      pads(t, 4);
      if (faulty) {
        const std::uint64_t v = latest(counter);
        counter.store(v + 1, SEQ_CST);
      } else {
        counter.fetch_add(1, SEQ_CST);
      }
    }
    pads(t, 4);
  });
  VORL_ASSERT_EQ_MSG(counter.load(SEQ_CST), 12u, "an increment was lost");
}

// Unpublished write: a producer fills a plain buffer and raises a flag;
// readers that see the flag read the buffer. Faulty: the flag is raised
// before the buffer is written (so a reader that sees it races the write).
// Depth 1: a reader's flag load after the producer's flag store.
void unpublished_write(bool faulty) {
  Pads pads;
  vorl::cell::Cell<std::uint64_t> buffer(0);
  AtomicBool ready{false};
  four_threads([&](int t) {
    pads(t, 10);
    if (t == 1) {
      if (faulty) ready.store(true, RELEASE);
      buffer.with_mut([](std::uint64_t& b) { b = 42; });
      if (!faulty) ready.store(true, RELEASE);
    } else if (t >= 2) {
      for (int i = 0; i < 3; ++i) {
        if (ready.load(ACQUIRE)) {
          VORL_ASSERT_EQ(buffer.with([](const std::uint64_t& b) { return b; }), 42u);
          break;
        }
        pads(t, 3);
      }
    }
    pads(t, 6);
  });
}

// ABA: a lock-free stack of node indices with an untagged head (faulty) or
// a head tagged with a counter of successful swaps (correct). Thread 1 pops
// once; thread 2 pops twice and pushes its first node back; threads 3 and 4
// pop once each later on. Every node must end in exactly one place.
// Depth 2: thread 1 reads the head and its successor before thread 2's first
// pop, and thread 2's push back comes before thread 1's compare-and-swap.
class Stack {
 public:
  static constexpr std::uint64_t NIL = 0xffff;
  explicit Stack(bool tagged) : tagged_(tagged) {
    for (std::uint64_t i = 0; i < next_.size(); ++i) next_[i].store(i + 1 < next_.size() ? i + 1 : NIL, RELAXED);
  }
  void push(std::uint64_t node) const {
    std::uint64_t head = head_.load(ACQUIRE);
    do {
      next_[node].store(head & 0xffff, RELAXED);
    } while (!head_.compare_exchange_strong(head, with(head, node), std::memory_order_acq_rel, ACQUIRE));
  }
  std::uint64_t pop() const {
    std::uint64_t head = head_.load(ACQUIRE);
    for (;;) {
      if ((head & 0xffff) == NIL) return NIL;
      const std::uint64_t next = next_[head & 0xffff].load(RELAXED);
      if (head_.compare_exchange_strong(head, with(head, next), std::memory_order_acq_rel, ACQUIRE))
        return head & 0xffff;
    }
  }
  // Adds one to seen[i] for every node i on the stack (at most 8 steps).
  void count(std::array<int, 5>& seen) const {
    std::uint64_t i = head_.load(ACQUIRE) & 0xffff;
    for (int steps = 0; i != NIL && steps < 8; ++steps, i = next_[i].load(ACQUIRE)) ++seen[i];
  }

 private:
  std::uint64_t with(std::uint64_t head, std::uint64_t node) const {
    return tagged_ ? (((head >> 16) + 1) << 16) | node : node;
  }
  bool tagged_;
  Atomic<std::uint64_t> head_{0};
  std::array<Atomic<std::uint64_t>, 4> next_{0, 0, 0, 0};
};

void aba(bool faulty) {
  Pads pads;
  Stack stack(!faulty);
  std::array<AtomicU64, 5> taken{Stack::NIL, Stack::NIL, Stack::NIL, Stack::NIL, Stack::NIL};
  AtomicU64 second{Stack::NIL};
  four_threads([&](int t) {
    pads(t, 6);
    if (t == 1) {
      taken[1].store(stack.pop(), RELAXED);
    } else if (t == 2) {
      const std::uint64_t first = stack.pop();
      second.store(stack.pop(), RELAXED);
      if (first != Stack::NIL) stack.push(first);
    } else if (t >= 3) {
      pads(t, 6);
      taken[static_cast<std::size_t>(t)].store(stack.pop(), RELAXED);
    }
    pads(t, 6);
  });
  std::array<int, 5> seen{};
  for (int t : {1, 3, 4}) {
    const std::uint64_t v = taken[static_cast<std::size_t>(t)].load(RELAXED);
    if (v != Stack::NIL) ++seen[v];
  }
  if (second.load(RELAXED) != Stack::NIL) ++seen[second.load(RELAXED)];
  stack.count(seen);
  for (int i = 0; i < 4; ++i) VORL_ASSERT_EQ_MSG(seen[static_cast<std::size_t>(i)], 1, "a node is lost or in two places");
}

// Order violation: thread 0 sets up a configuration that thread 4 uses
// after a long stretch of work of its own. Faulty: thread 0 sets it up after
// spawning thread 4 (and a step of work), correct: before spawning. Depth 1:
// thread 4's load before thread 0's store. The order needs thread 4 to run
// far ahead of thread 0, which a choice per step rarely makes.
void order_violation(bool faulty) {
  Pads pads;
  AtomicU64 config{0};
  if (!faulty) config.store(7, SEQ_CST);
  four_threads([&](int t) {
    if (t == 0) {
      pads(0, 1);
      if (faulty) config.store(7, SEQ_CST);
    } else if (t == 4) {
      pads(4, 12);
      VORL_ASSERT_EQ_MSG(latest(config), 7u, "used before it was set up");
    }
    pads(t, 12);
  });
}

// Lost wake-up: two consumers wait on a condition variable for a flag that a
// producer raises and then notifies. Faulty: the flag is raised without the
// lock, so it can land between a consumer's check and its wait, and the
// notification finds no waiter: the consumer sleeps for ever (a deadlock).
// Depth 2: a consumer's check before the producer's store, and the
// producer's notification before that consumer's wait. A waiter may wake
// spuriously once and check again; the deadlock then also needs that check
// to read the flag stale (the load is not ordered after the store), which
// is why the flag is read by a load here.
void lost_wakeup(bool faulty) {
  Pads pads;
  vorl::sync::Mutex<int> lock(0);
  vorl::sync::Condvar cv;
  AtomicBool ready{false};
  four_threads([&](int t) {
    pads(t, 8);
    if (t == 1) {
      if (faulty) {
        ready.store(true, SEQ_CST);
      } else {
        auto guard = lock.lock().unwrap();
        ready.store(true, SEQ_CST);
      }
      cv.notify_all();
    } else if (t == 2 || t == 3) {
      auto guard = lock.lock().unwrap();
      while (!ready.load(SEQ_CST)) cv.wait(guard);
    }
    pads(t, 8);
  });
}

// A relaxed-memory bug: message passing with a relaxed flag (faulty) or a
// release store of the flag (correct). Readers that see the flag must see
// the message; with a relaxed flag they may read the message's old value.
// Depth 1: a reader's flag load after the writer's flag store; the failure
// also needs two load results (the flag's new value, the message's stale
// one), which no order of steps forces.
void relaxed_message(bool faulty) {
  Pads pads;
  AtomicU64 message{0};
  AtomicBool flag{false};
  four_threads([&](int t) {
    pads(t, 8);
    if (t == 1) {
      message.store(42, RELAXED);
      flag.store(true, faulty ? RELAXED : RELEASE);
    } else if (t >= 2) {
      for (int i = 0; i < 4; ++i) {
        if (flag.load(ACQUIRE)) {
          VORL_ASSERT_EQ_MSG(message.load(RELAXED), 42u, "the message was read stale");
          break;
        }
        pads(t, 2);
      }
    }
    pads(t, 6);
  });
}

// Atomicity violation (check-then-act): threads withdraw from a shared
// balance of 3 units, 2 at a time, each checking the balance first.
// Faulty: the check and the subtraction are two steps; correct: one
// compare-and-swap. Depth 2: A's check before B's subtraction and B's check
// before A's subtraction.
void check_then_act(bool faulty) {
  Pads pads;
  Atomic<std::int64_t> balance{3};
  four_threads([&](int t) {
    pads(t, 8);
    if (t >= 1) {
      if (faulty) {
        if (latest(balance) >= 2) balance.fetch_sub(2, SEQ_CST);
      } else {
        std::int64_t b = balance.load(SEQ_CST);
        while (b >= 2 && !balance.compare_exchange_strong(b, b - 2, SEQ_CST)) {
        }
      }
    }
    pads(t, 8);
  });
  VORL_ASSERT_EQ_MSG(balance.load(SEQ_CST) >= 0, true, "the balance went below zero");
}

// Double-checked initialisation: every thread gets a lazily built value
// through a fast path (a flag check) and a slow path under a lock. Faulty:
// the builder raises the flag before writing the value, so a fast-path
// reader races the write. Depth 1: a reader's fast-path check after the
// builder's flag store.
void double_checked_init(bool faulty) {
  Pads pads;
  vorl::sync::Mutex<int> lock(0);
  AtomicBool built{false};
  vorl::cell::Cell<std::uint64_t> value(0);
  auto get = [&]() -> std::uint64_t {
    if (!built.load(ACQUIRE)) {
      auto guard = lock.lock().unwrap();
      if (!built.load(RELAXED)) {
        if (faulty) built.store(true, RELEASE);
        value.with_mut([](std::uint64_t& v) { v = 99; });
        if (!faulty) built.store(true, RELEASE);
      }
    }
    return value.with([](const std::uint64_t& v) { return v; });
  };
  four_threads([&](int t) {
    pads(t, 6 + 2 * t);
    VORL_ASSERT_EQ_MSG(get(), 99u, "the value was read unbuilt");
    pads(t, 6);
  });
}

// A bounded queue with an off-by-one fullness check (faulty: full at more
// than the capacity, so a third push onto two slots overwrites the oldest
// item). Two producers push three items each when there is room, one
// consumer pops four times; thread 0 drains the rest. Every accepted item
// must come out exactly once. Depth 1: the consumer's first pop after the
// third push (of either producer).
struct Queue {
  static constexpr std::uint64_t CAPACITY = 2;
  std::array<std::uint64_t, CAPACITY> slots{};
  std::uint64_t head = 0;
  std::uint64_t count = 0;
};

void bounded_queue(bool faulty) {
  Pads pads;
  vorl::sync::Mutex<Queue> queue(Queue{});
  AtomicU64 accepted{0};  // 4 bits per item: how often it went in
  AtomicU64 taken{0};     // and how often it came out
  auto try_pop = [&]() -> bool {
    auto q = queue.lock().unwrap();
    if (q->count == 0) return false;
    const std::uint64_t item = q->slots[q->head % Queue::CAPACITY];
    ++q->head;
    --q->count;
    taken.fetch_add(std::uint64_t{1} << (4 * item), RELAXED);
    return true;
  };
  four_threads([&](int t) {
    pads(t, 6);
    if (t == 1 || t == 2) {
      for (std::uint64_t i = 0; i < 3; ++i) {
        const std::uint64_t item = static_cast<std::uint64_t>(t - 1) * 3 + i;
        auto q = queue.lock().unwrap();
        const bool full = faulty ? q->count > Queue::CAPACITY : q->count >= Queue::CAPACITY;
        if (!full) {
          q->slots[(q->head + q->count) % Queue::CAPACITY] = item;
          ++q->count;
          accepted.fetch_add(std::uint64_t{1} << (4 * item), RELAXED);
        }
        pads(t, 2);
      }
    } else if (t == 3) {
      for (int i = 0; i < 4; ++i) {
        pads(t, 2);
        (void)try_pop();
      }
    }
    pads(t, 6);
  });
  while (try_pop()) {
  }
  VORL_ASSERT_EQ_MSG(taken.load(RELAXED), accepted.load(RELAXED), "an item was lost or came out twice");
}

// A reader-writer bug: threads admit themselves to a pool of three places,
// checking the count under the read lock and adding to it under a write lock
// taken afterwards (faulty), or checking and adding under one write lock
// (correct). Four threads try; at most three may get in. Depth 2: the last
// place needs two threads' checks each before the other's add.
void reader_writer(bool faulty) {
  Pads pads;
  vorl::sync::RwLock<std::uint64_t> admitted(0);
  four_threads([&](int t) {
    pads(t, 6);
    if (t >= 1) {
      if (faulty) {
        bool room = false;
        {
          auto r = admitted.read();
          room = *r < 3;
        }
        pads(t, 1);
        if (room) {
          auto w = admitted.write();
          ++*w;
        }
      } else {
        auto w = admitted.write();
        if (*w < 3) ++*w;
      }
    } else {
      for (int i = 0; i < 3; ++i) {
        pads(0, 3);
        auto r = admitted.read();
        (void)*r;
      }
    }
    pads(t, 6);
  });
  VORL_ASSERT_EQ_MSG(*admitted.read() <= 3, true, "more admitted than there are places");
}

// An order violation of three steps: thread 1 publishes x and then y;
// thread 2 sets z if it sees x published and y not yet; thread 3 fails if
// it sees z set and then y not yet published. Faulty: thread 1 publishes x
// first; correct: y first (then no thread sees x without y and z stays
// unset). Depth 3: thread 1's x store before thread 2's x load, thread 2's
// z store before thread 3's z load, and thread 3's y load before thread 1's
// y store.
void three_step_order(bool faulty) {
  Pads pads;
  AtomicU64 x{0};
  AtomicU64 y{0};
  AtomicU64 z{0};
  four_threads([&](int t) {
    pads(t, 8);
    if (t == 1) {
      (faulty ? x : y).store(1, SEQ_CST);
      pads(1, 4);
      (faulty ? y : x).store(1, SEQ_CST);
    } else if (t == 2) {
      if (latest(x) == 1 && latest(y) == 0) z.store(1, SEQ_CST);
    } else if (t == 3) {
      const bool half_done = latest(z) == 1 && latest(y) == 0;
      VORL_ASSERT_EQ_MSG(half_done, false, "the hand-off was seen half done");
    }
    pads(t, 8);
  });
}

constexpr Body BODIES[] = {
    {"lost_update", "lost update", 2, lost_update},
    {"unpublished_write", "unpublished write", 1, unpublished_write},
    {"aba", "ABA", 2, aba},
    {"order_violation", "order violation", 1, order_violation},
    {"lost_wakeup", "lost wake-up", 2, lost_wakeup},
    {"relaxed_message", "stale read (relaxed only)", 1, relaxed_message},
    {"check_then_act", "atomicity violation", 2, check_then_act},
    {"double_checked_init", "double-checked init", 1, double_checked_init},
    {"bounded_queue", "queue off-by-one", 1, bounded_queue},
    {"reader_writer", "reader-writer", 2, reader_writer},
    {"three_step_order", "order violation", 3, three_step_order},
};

}  // namespace

std::span<const Body> bodies() { return BODIES; }

}  // namespace vorl_seeded
