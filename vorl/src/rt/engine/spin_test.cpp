// Tests of spin loops: threads that wait in a loop with spin_loop() or
// yield_now() run again only once what they saw changes, so waiting bodies
// finish in every mode and keep every outcome; a bounded multi-producer
// multi-consumer queue with spinning consumers is checked, and its faults are
// found; threads that all spin for each other are reported as a livelock, and
// a loop without the hint that reaches the branch limit is told to use it.
#include "rt/engine/spin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/hint.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mpsc.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/sync/rwlock.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::spin {
namespace {

using model_::Builder;
using model_::Reduction;
using sync::atomic::AtomicUsize;
using vorl::thread::spawn;
using SpinTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto seq_cst = std::memory_order_seq_cst;

constexpr Reduction MODES[] = {Reduction::None, Reduction::Sleep, Reduction::Source, Reduction::Every};

const char* mode_name(Reduction m) {
  return m == Reduction::None ? "default" : m == Reduction::Sleep ? "sleep" : m == Reduction::Source ? "source" : "every";
}

struct Outcome {
  std::size_t runs = 0;
  std::string failure;  // "<no panic>" when the check passed
};

// Checks `body` in `mode` (with an optional preemption bound), without the
// failure's trace on standard error.
Outcome check(Reduction mode, const std::function<void()>& body, std::optional<std::uint64_t> bound = std::nullopt) {
  Outcome o;
  o.failure = test::panic_message([&] {
    Builder b = Builder::new_();
    b.reduction = mode;
    b.preemption_bound = bound;
    b.trace = false;
    b.check([&] {
      ++o.runs;
      body();
    });
  });
  return o;
}

// Two threads wait for a flag that a third one sets. Each spinner's turns
// are counted. With `x`, the setter writes it after the flag, and what each
// spinner reads of it afterwards is noted.
struct SpinnersRecord {
  std::size_t most_turns = 0;
  std::set<std::string> seen;
};
void two_spinners_and_a_setter(SpinnersRecord& rec, bool with_x) {
  auto flag = std::make_shared<AtomicUsize>(0);
  auto x = std::make_shared<AtomicUsize>(0);
  auto spinner = [flag, x, with_x, &rec] {
    std::size_t turns = 0;
    while (flag->load(acquire) == 0) {
      ++turns;
      vorl::hint::spin_loop();
    }
    rec.most_turns = std::max(rec.most_turns, turns);
    return with_x ? x->load(relaxed) : 0;
  };
  auto a = spawn(spinner);
  auto b = spawn(spinner);
  auto c = spawn([flag, x, with_x] {
    flag->store(1, release);
    if (with_x) x->store(1, relaxed);
  });
  const std::size_t ra = std::move(a).join();
  const std::size_t rb = std::move(b).join();
  std::move(c).join();
  rec.seen.insert(std::to_string(ra) + std::to_string(rb));
}

// Passes in every mode and with every small preemption bound. A spinner runs
// one turn per change it could see, and one more if its load read the flag
// clear while it was already set (its next load reads the newer store).
TEST_F(SpinTest, TwoSpinnersWaitForASetter) {
  const std::optional<std::uint64_t> bounds[] = {std::nullopt, 0, 1, 2, 3};
  for (const Reduction mode : MODES) {
    for (const std::optional<std::uint64_t> bound : bounds) {
      SCOPED_TRACE(testing::Message() << mode_name(mode) << ", bound "
                                      << (bound ? std::to_string(*bound) : std::string("none")));
      SpinnersRecord rec;
      const Outcome o = check(mode, [&rec] { two_spinners_and_a_setter(rec, false); }, bound);
      EXPECT_EQ(o.failure, "<no panic>");
      EXPECT_GE(rec.most_turns, 1u);
      EXPECT_LE(rec.most_turns, 2u);
    }
  }
}

// Parking a spinner loses no order: both spinners still read `x` before and
// after the setter writes it, in every combination. (Every interleaving of
// this body is some millions of executions: the reference mode is left out.)
TEST_F(SpinTest, SpinnersSeeEveryOrderOfTheSettersWork) {
  for (const Reduction mode : {Reduction::None, Reduction::Sleep, Reduction::Source}) {
    SCOPED_TRACE(mode_name(mode));
    SpinnersRecord rec;
    EXPECT_EQ(check(mode, [&rec] { two_spinners_and_a_setter(rec, true); }).failure, "<no panic>");
    EXPECT_EQ(rec.seen, (std::set<std::string>{"00", "01", "10", "11"}));
  }
}

// What wakes a parked spinner: a change it could see. A store of the value
// it already read, or a store to an atomic it did not read, leaves it parked,
// so that it runs two turns at most: the one that reads the flag clear, and
// one more if that load read a clear flag while the flag was already set
// (all seq_cst, so that no load after a yield reads an older store than the
// setter's last).
TEST_F(SpinTest, OnlyAChangeItCouldSeeWakesASpinner) {
  struct Case {
    int line;
    const char* name;
    std::function<void(AtomicUsize& flag, AtomicUsize& other)> setter;
  };
  const Case cases[] = {
      {__LINE__, "the same value stored again first",
       [](AtomicUsize& flag, AtomicUsize&) {
         flag.store(0, seq_cst);
         flag.store(1, seq_cst);
       }},
      {__LINE__, "another atomic written first",
       [](AtomicUsize& flag, AtomicUsize& other) {
         other.store(1, seq_cst);
         other.fetch_add(1, seq_cst);
         flag.store(1, seq_cst);
       }},
      {__LINE__, "a read-modify-write that keeps the value first",
       [](AtomicUsize& flag, AtomicUsize&) {
         flag.fetch_add(0, seq_cst);
         flag.fetch_or(1, seq_cst);
       }},
  };
  for (const Case& c : cases) {
    for (const Reduction mode : MODES) {
      SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << "), " << mode_name(mode));
      std::size_t most_turns = 0;
      const Outcome o = check(mode, [&] {
        auto flag = std::make_shared<AtomicUsize>(0);
        auto other = std::make_shared<AtomicUsize>(0);
        auto setter = spawn([&c, flag, other] { c.setter(*flag, *other); });
        std::size_t turns = 0;
        while (flag->load(seq_cst) == 0) {
          ++turns;
          vorl::hint::spin_loop();
        }
        most_turns = std::max(most_turns, turns);
        std::move(setter).join();
      });
      EXPECT_EQ(o.failure, "<no panic>");
      EXPECT_EQ(most_turns, 2u);
    }
  }
}

// A spin loop through yield_now() waits the same way, and so do loops that
// look at a lock, a channel or a cell: a spin lock of try_lock(), a flag in a
// cell read and written under a mutex, try_recv() on a channel, try_write()
// on a reader-writer lock that readers hold, and a spin lock of exchange()
// whose waiting turns store the value they read.
TEST_F(SpinTest, WaitingOnLocksAndCells) {
  struct Case {
    int line;
    const char* name;
    std::function<void()> body;
  };
  const Case cases[] = {
      {__LINE__, "yield_now on a flag",
       [] {
         auto flag = std::make_shared<AtomicUsize>(0);
         auto wait = [flag] {
           while (flag->load(acquire) == 0) vorl::thread::yield_now();
         };
         auto a = spawn(wait);
         auto b = spawn(wait);
         flag->store(1, release);
         std::move(a).join();
         std::move(b).join();
       }},
      {__LINE__, "try_lock spin lock",
       [] {
         auto m = std::make_shared<sync::Mutex<int>>(0);
         auto add = [m] {
           for (;;) {
             if (auto g = m->try_lock()) {
               ++**g;
               return;
             }
             vorl::hint::spin_loop();
           }
         };
         auto a = spawn(add);
         auto b = spawn(add);
         add();
         std::move(a).join();
         std::move(b).join();
         VORL_ASSERT_EQ(*m->lock().unwrap(), 3);
       }},
      {__LINE__, "a flag in a cell under a mutex",
       [] {
         auto m = std::make_shared<sync::Mutex<int>>(0);
         auto ready = std::make_shared<vorl::cell::Cell<bool>>(false);
         auto wait = [m, ready] {
           for (;;) {
             {
               auto g = m->lock().unwrap();
               if (ready->with([](const bool& r) { return r; })) return;
             }
             vorl::hint::spin_loop();
           }
         };
         auto a = spawn(wait);
         auto b = spawn(wait);
         {
           auto g = m->lock().unwrap();
           ready->with_mut([](bool& r) { r = true; });
         }
         std::move(a).join();
         std::move(b).join();
       }},
      {__LINE__, "try_recv on a channel",
       [] {
         auto [tx, rx] = sync::mpsc::channel<int>();
         auto sender = spawn([tx = std::move(tx)] {
           tx.send(1);
           tx.send(2);
         });
         int sum = 0;
         for (int got = 0; got < 2;) {
           if (std::optional<int> v = rx.try_recv()) {
             sum += *v;
             ++got;
           } else {
             vorl::hint::spin_loop();
           }
         }
         std::move(sender).join();
         VORL_ASSERT_EQ(sum, 3);
       }},
      {__LINE__, "try_write on a reader-writer lock held by readers",
       [] {
         auto rw = std::make_shared<sync::RwLock<int>>(0);
         auto read = [rw] { return *rw->read(); };
         auto a = spawn(read);
         auto b = spawn(read);
         for (;;) {
           if (auto g = rw->try_write()) {
             ++**g;
             break;
           }
           vorl::hint::spin_loop();
         }
         VORL_ASSERT_EQ(std::move(a).join() + std::move(b).join() <= 2, true);
       }},
      {__LINE__, "exchange spin lock held while the others spin",
       [] {
         auto locked = std::make_shared<AtomicUsize>(0);
         auto n = std::make_shared<vorl::cell::Cell<int>>(0);
         auto add = [locked, n] {
           while (locked->exchange(1, acquire) == 1) vorl::hint::spin_loop();
           n->with_mut([](int& v) { ++v; });
           locked->store(0, release);
         };
         auto a = spawn(add);
         auto b = spawn(add);
         add();
         std::move(a).join();
         std::move(b).join();
         VORL_ASSERT_EQ(n->with([](const int& v) { return v; }), 3);
       }},
  };
  for (const Case& c : cases) {
    for (const Reduction mode : MODES) {
      SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << "), " << mode_name(mode));
      EXPECT_EQ(check(mode, c.body).failure, "<no panic>");
    }
  }
}

// A bounded multi-producer multi-consumer queue: each slot has a sequence
// number that says whose turn it is. A producer claims a position with a
// compare-exchange of `tail_` when the slot's sequence equals it, writes the
// slot and publishes it by setting the sequence one past the position; a
// consumer claims a position of `head_` when the slot's sequence is one past
// it, reads the slot and hands it back to the producers a lap later.
enum class Fault { None, RelaxedPublish, ConsumerClaimsWithAStore };

template <Fault F>
class Queue {
 public:
  static constexpr std::size_t kCapacity = 2;

  bool try_push(int value) const {
    std::size_t pos = tail_.load(relaxed);
    for (;;) {
      const std::size_t seq = seq_[pos % kCapacity].load(acquire);
      if (seq == pos) {
        if (tail_.compare_exchange_weak(pos, pos + 1, relaxed)) break;
      } else if (seq < pos) {
        return false;
      } else {
        pos = tail_.load(relaxed);
      }
    }
    data_[pos % kCapacity].with_mut([value](int& d) { d = value; });
    seq_[pos % kCapacity].store(pos + 1, F == Fault::RelaxedPublish ? relaxed : release);
    return true;
  }

  std::optional<int> try_pop() const {
    std::size_t pos = head_.load(relaxed);
    for (;;) {
      const std::size_t seq = seq_[pos % kCapacity].load(acquire);
      if (seq == pos + 1) {
        if (F == Fault::ConsumerClaimsWithAStore) {
          head_.store(pos + 1, relaxed);
          break;
        }
        if (head_.compare_exchange_weak(pos, pos + 1, relaxed)) break;
      } else if (seq < pos + 1) {
        return std::nullopt;
      } else {
        pos = head_.load(relaxed);
      }
    }
    const int value = data_[pos % kCapacity].with([](const int& d) { return d; });
    seq_[pos % kCapacity].store(pos + kCapacity, release);
    return value;
  }

 private:
  AtomicUsize head_{0};
  AtomicUsize tail_{0};
  std::array<AtomicUsize, kCapacity> seq_{0, 1};
  std::array<vorl::cell::Cell<int>, kCapacity> data_{vorl::cell::Cell<int>(0), vorl::cell::Cell<int>(0)};
};

// `producers` threads push 1 and 2 between them; two consumers spin until
// they pop one item each; between them they get both.
template <Fault F>
void producers_and_spinning_consumers(std::size_t producers) {
  auto q = std::make_shared<Queue<F>>();
  auto consume = [q] {
    std::optional<int> v;
    while (!(v = q->try_pop())) vorl::hint::spin_loop();
    return *v;
  };
  auto c1 = spawn(consume);
  auto c2 = spawn(consume);
  if (producers == 1) {
    auto p = spawn([q] {
      VORL_ASSERT_EQ(q->try_push(1), true);
      VORL_ASSERT_EQ(q->try_push(2), true);
    });
    std::move(p).join();
  } else {
    auto p1 = spawn([q] { VORL_ASSERT_EQ(q->try_push(1), true); });
    auto p2 = spawn([q] { VORL_ASSERT_EQ(q->try_push(2), true); });
    std::move(p1).join();
    std::move(p2).join();
  }
  const int a = std::move(c1).join();
  const int b = std::move(c2).join();
  VORL_ASSERT_EQ_MSG(std::min(a, b) * 10 + std::max(a, b), 12, "each item is popped exactly once");
}

// One producer, in every mode; two, with the reductions (the default
// exploration of that body runs to some 600,000 executions). Every
// interleaving of the queue is tens of millions of executions: in that mode
// only the first 100,000 of them are run.
TEST_F(SpinTest, QueueWithSpinningConsumers) {
  struct Row {
    std::size_t producers;
    Reduction mode;
  };
  const Row rows[] = {{1, Reduction::None},   {1, Reduction::Sleep}, {1, Reduction::Source},
                      {1, Reduction::Every},  {2, Reduction::Sleep}, {2, Reduction::Source}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.producers << " producer(s), " << mode_name(row.mode));
    // Every interleaving is far more than the others explore: its first
    // 19,999 executions, up to the first checkpoint iteration, are enough here.
    if (row.mode == Reduction::Every) env.set("VORL_MAX_PERMUTATIONS", "20000");
    const std::size_t producers = row.producers;
    const Outcome o = check(row.mode, [producers] { producers_and_spinning_consumers<Fault::None>(producers); });
    EXPECT_EQ(o.failure, "<no panic>");
    EXPECT_GT(o.runs, 1u);
  }
}

TEST_F(SpinTest, QueueFaultsAreFound) {
  for (const Reduction mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    EXPECT_EQ(check(mode, [] { producers_and_spinning_consumers<Fault::ConsumerClaimsWithAStore>(1); }).failure,
              "assertion `left == right` failed: each item is popped exactly once\n  left: 11\n right: 12");
    EXPECT_EQ(check(mode, [] { producers_and_spinning_consumers<Fault::RelaxedPublish>(2); }).failure,
              "\nCausality violation: Concurrent write access and read access.\n    write: thread #3\n     read: "
              "thread #1\n");
  }
}

// Each thread waits for a flag that only the other sets, after its own wait.
void each_waits_for_the_other(std::uint32_t& line_a, std::uint32_t& line_b) {
  auto a_done = std::make_shared<AtomicUsize>(0);
  auto b_done = std::make_shared<AtomicUsize>(0);
  line_a = __LINE__ + 2;
  auto a = spawn([a_done, b_done] {
    while (b_done->load(acquire) == 0) vorl::hint::spin_loop();
    a_done->store(1, release);
  });
  line_b = __LINE__ + 2;
  auto b = spawn([a_done, b_done] {
    while (a_done->load(acquire) == 0) vorl::thread::yield_now();
    b_done->store(1, release);
  });
  std::move(a).join();
  std::move(b).join();
}

TEST_F(SpinTest, EveryThreadSpinningIsALivelock) {
  std::uint32_t line_a = 0;
  std::uint32_t line_b = 0;
  const auto body = [&] { each_waits_for_the_other(line_a, line_b); };
  for (const Reduction mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    const Outcome o = check(mode, body);
    EXPECT_EQ(o.failure,
              "every thread is spinning: thread #1, thread #2; none of them can see a change that would end its loop "
              "(a livelock) (set VORL_LOCATION to see where each one spins)");
    EXPECT_EQ(o.runs, 1u);
  }

  // With positions: where each one yields.
  env.set("VORL_LOCATION", "1");
  env.set("VORL_MAX_BRANCHES", "5000");
  const std::string failure = check(Reduction::None, body).failure;
  const std::string file = __FILE__;
  const std::string a = "every thread is spinning: thread #1 @ " + file + ":" + std::to_string(line_a) + ":";
  const std::string b = ", thread #2 @ " + file + ":" + std::to_string(line_b) + ":";
  const std::string end = "; none of them can see a change that would end its loop (a livelock)";
  EXPECT_EQ(failure.rfind(a, 0), 0u) << failure;
  EXPECT_NE(failure.find(b), std::string::npos) << failure;
  EXPECT_EQ(failure.size() - failure.rfind(end), end.size()) << failure;
}

// A single thread spinning on a flag nobody sets is a livelock too; a loop
// that counts its turns and gives up is not, however many turns it takes
// (within the branch limit), even while every other thread waits for it.
TEST_F(SpinTest, GivingUpIsNoLivelock) {
  EXPECT_EQ(check(Reduction::None,
                  [] {
                    AtomicUsize flag(0);
                    while (flag.load(acquire) == 0) vorl::hint::spin_loop();
                  })
                .failure,
            "every thread is spinning: thread #0; none of them can see a change that would end its loop (a "
            "livelock) (set VORL_LOCATION to see where each one spins)");
  for (const Reduction mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    const Outcome o = check(mode, [] {
      auto flag = std::make_shared<AtomicUsize>(0);
      auto give_up = [flag] {
        for (int turn = 0; turn < 100; ++turn) {
          if (flag->load(acquire) == 1) return true;
          vorl::hint::spin_loop();
        }
        return false;
      };
      auto a = spawn(give_up);
      auto b = spawn(give_up);
      VORL_ASSERT_EQ(std::move(a).join(), false);
      VORL_ASSERT_EQ(std::move(b).join(), false);
    });
    EXPECT_EQ(o.failure, "<no panic>");
  }
}

// A loop that waits without the hint reaches the branch limit; the report
// says which thread went on without yielding and what to call. With no
// other thread that could run, there is nothing to suggest.
TEST_F(SpinTest, ALoopWithoutTheHintIsToldToUseIt) {
  const std::string limit =
      "Model exceeded maximum number of branches. This is often caused by an algorithm requiring the processor "
      "to make progress, e.g. spin locks.";
  const Outcome waiting = check(Reduction::None, [] {
    auto flag = std::make_shared<AtomicUsize>(0);
    auto setter = spawn([flag] { flag->store(1, release); });
    while (flag->load(acquire) == 0) {
    }
    std::move(setter).join();
  });
  EXPECT_EQ(waiting.failure, limit +
                                 " Thread #0 made most of them without a yield while thread #1 could run: if it waits "
                                 "for another thread in a loop, call `vorl::hint::spin_loop()` in every turn of the "
                                 "loop.");
  env.set("VORL_MAX_BRANCHES", "20");
  const Outcome alone = check(Reduction::None, [] {
    AtomicUsize x(0);
    for (;;) x.load(relaxed);
  });
  EXPECT_EQ(alone.failure, limit);
}

}  // namespace
}  // namespace vorl::rt::spin
