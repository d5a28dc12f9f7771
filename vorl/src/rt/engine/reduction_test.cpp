// Tests of the opt-in reductions: the setting, the executions each mode
// explores on the counter and reader families (against the number of orders
// that matter), and soundness: every mode sees the same outcomes as the
// default exploration on a table of small bodies over every primitive and on
// random bodies, and every faulty body fails in every mode with the same text.
// A reduced check resumed from checkpoints explores what it explores in one
// go, and a failure's replay token reproduces it in every mode.
#include "rt/engine/reduction.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "checkpoint.hpp"
#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/cell.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mpsc.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/sync/rwlock.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::reduction {
namespace {

using model_::Builder;
using model_::Reduction;
using sync::atomic::AtomicU64;
using Raw = sync::atomic::atomic::Atomic<std::uint64_t>;
using StdAtomic = sync::atomic::Atomic<std::uint64_t>;
using ReductionTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;

[[maybe_unused]] constexpr Reduction MODES[] = {Reduction::None, Reduction::Sleep, Reduction::Source};

const char* mode_name(Reduction m) {
  return m == Reduction::None ? "none" : m == Reduction::Sleep ? "sleep" : m == Reduction::Source ? "source" : "every";
}

// Runs the check of `body` in `mode`; returns the number of executions.
std::size_t executions(Reduction mode, const std::function<void()>& body) {
  Builder b = Builder::new_();
  b.reduction = mode;
  std::size_t runs = 0;
  b.check([&runs, &body] {
    ++runs;
    body();
  });
  return runs;
}

// Thread 0 spawns threads-1 threads; every thread does `ops` operations on
// one shared object (a relaxed fetch_add, or a lock and increment of one
// mutex); thread 0 joins them all.
void counters(std::size_t threads, std::size_t ops, bool mutex) {
  auto counter = std::make_shared<AtomicU64>(0);
  auto lock = std::make_shared<sync::Mutex<std::uint64_t>>(0);
  auto work = [counter, lock, ops, mutex] {
    for (std::size_t k = 0; k < ops; ++k) {
      if (mutex) {
        auto guard = lock->lock().unwrap();
        ++*guard;
      } else {
        counter->fetch_add(1, relaxed);
      }
    }
  };
  std::vector<vorl::thread::JoinHandle<std::monostate>> spawned;
  for (std::size_t i = 1; i < threads; ++i) spawned.push_back(vorl::thread::spawn(work));
  work();
  for (auto& h : spawned) std::move(h).join();
}

// Thread 0 spawns a writer doing one fetch_add and `readers` threads doing
// one relaxed load each, then joins them.
void readers(std::size_t readers) {
  auto x = std::make_shared<AtomicU64>(0);
  std::vector<vorl::thread::JoinHandle<std::monostate>> spawned;
  spawned.push_back(vorl::thread::spawn([x] { x->fetch_add(1, relaxed); }));
  for (std::size_t i = 0; i < readers; ++i) spawned.push_back(vorl::thread::spawn([x] { (void)x->load(relaxed); }));
  for (auto& h : spawned) std::move(h).join();
}

std::size_t factorial(std::size_t n) { return n <= 1 ? 1 : n * factorial(n - 1); }

// Source sets reach the number of orders that matter on the counter
// families and at most 3^N on the readers family; sleep sets stay within
// twice that (cut executions included).
TEST_F(ReductionTest, FamilyCounts) {
  struct Row {
    int line;
    const char* family;
    std::size_t threads;  // readers for the readers family
    std::size_t ops;
    std::size_t lower_bound;
  };
  const std::size_t f3 = factorial(3), f4 = factorial(4), f5 = factorial(5);
  const Row rows[] = {
      {__LINE__, "fetch_add", 2, 1, 2},           {__LINE__, "fetch_add", 3, 1, f3},
      {__LINE__, "fetch_add", 4, 1, f4},          {__LINE__, "fetch_add", 5, 1, f5},
      {__LINE__, "fetch_add", 3, 2, 90},          {__LINE__, "mutex", 2, 1, 2},
      {__LINE__, "mutex", 3, 1, f3},              {__LINE__, "mutex", 4, 1, f4},
      {__LINE__, "mutex", 5, 1, f5},              {__LINE__, "mutex", 3, 2, 90},
      {__LINE__, "readers", 1, 0, 3},             {__LINE__, "readers", 2, 0, 9},
      {__LINE__, "readers", 3, 0, 27},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    const std::string family = row.family;
    auto body = [&] {
      if (family == "readers") {
        readers(row.threads);
      } else {
        counters(row.threads, row.ops, family == "mutex");
      }
    };
    const std::size_t source = executions(Reduction::Source, body);
    if (family == "readers") {
      EXPECT_LE(source, row.lower_bound);
    } else {
      EXPECT_EQ(source, row.lower_bound);
    }
    EXPECT_LE(executions(Reduction::Sleep, body), 2 * row.lower_bound);
  }
}

// The default exploration is untouched: the same counts with the setting
// unset, empty, or set through the environment and the field alike.
TEST_F(ReductionTest, DefaultModeCountsStay) {
  auto body = [] { counters(3, 1, false); };
  EXPECT_EQ(executions(Reduction::None, body), 94u);
  env.set("VORL_REDUCTION", "");
  EXPECT_EQ(test::executions(body), 94u);
  env.set("VORL_REDUCTION", "source");
  EXPECT_EQ(test::executions(body), 6u);
  env.set("VORL_REDUCTION", "sleep");
  EXPECT_EQ(test::executions(body), 7u);
}

// The default exploration reverses a write with the load of every thread
// since the previous write, not only with the latest access: A's load ran
// before B's load and store, and A also reads B's store. The counts of
// each mode on the body A: load ∥ B: load, store (relaxed); before, the
// default explored 1 execution and never saw A read 1.
TEST_F(ReductionTest, DefaultCountsWithAWriteAfterLoadsOfTwoThreads) {
  auto body = [] {
    auto x = std::make_shared<StdAtomic>(0);
    auto h = vorl::thread::spawn([x] {
      (void)x->load(relaxed);
      x->store(1, relaxed);
    });
    (void)x->load(relaxed);
    std::move(h).join();
  };
  struct Row {
    Reduction mode;
    std::size_t count;
  };
  for (const Row& row : {Row{Reduction::None, 6}, Row{Reduction::Sleep, 3}, Row{Reduction::Source, 3},
                         Row{Reduction::Every, 7}})
    EXPECT_EQ(executions(row.mode, body), row.count) << mode_name(row.mode);
}

// With steering off (the benchmarks' way to time the bookkeeping alone), a
// reduced mode explores exactly the default's executions.
TEST_F(ReductionTest, WithoutSteeringTheDefaultExecutionsRun) {
  struct Steering {
    Steering() { set_steering(false); }
    ~Steering() { set_steering(true); }
  };
  const std::pair<const char*, std::function<void()>> bodies[] = {
      {"fetch_add 3x1", [] { counters(3, 1, false); }},
      {"fetch_add 3x2", [] { counters(3, 2, false); }},
      {"mutex 3x1", [] { counters(3, 1, true); }},
      {"readers 2", [] { readers(2); }},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const std::size_t none = executions(Reduction::None, body);
    const std::size_t source = executions(Reduction::Source, body);
    {
      const Steering off;
      EXPECT_EQ(executions(Reduction::Source, body), none);
      EXPECT_EQ(executions(Reduction::Sleep, body), none);
    }
    EXPECT_TRUE(steering());
    EXPECT_EQ(executions(Reduction::Source, body), source);
  }
}

TEST_F(ReductionTest, Setting) {
  struct Row {
    int line;
    const char* value;  // nullptr: unset
    Reduction expected;
    const char* error;  // nullptr: accepted
  };
  const Row rows[] = {
      {__LINE__, nullptr, Reduction::None, nullptr},
      {__LINE__, "", Reduction::None, nullptr},
      {__LINE__, "sleep", Reduction::Sleep, nullptr},
      {__LINE__, "source", Reduction::Source, nullptr},
      // Not valid UTF-8: a bad value, like in every other setting.
      {__LINE__, "\xff", Reduction::None, "invalid value for `VORL_REDUCTION`: the value is not valid UTF-8"},
      {__LINE__, "Source", Reduction::None,
       "invalid value for `VORL_REDUCTION`: expected `sleep`, `source`, `every` or nothing, got `Source`"},
      {__LINE__, "sleep ", Reduction::None,
       "invalid value for `VORL_REDUCTION`: expected `sleep`, `source`, `every` or nothing, got `sleep `"},
      {__LINE__, "optimal", Reduction::None,
       "invalid value for `VORL_REDUCTION`: expected `sleep`, `source`, `every` or nothing, got `optimal`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    if (row.value) {
      env.set("VORL_REDUCTION", row.value);
    } else {
      unsetenv("VORL_REDUCTION");
    }
    if (row.error) {
      EXPECT_EQ(test::panic_message([] { (void)Builder::new_(); }), row.error);
      // The check fails before the body runs.
      bool ran = false;
      EXPECT_EQ(test::model_failure([&ran] { ran = true; }), row.error);
      EXPECT_FALSE(ran);
    } else {
      EXPECT_EQ(Builder::new_().reduction, row.expected);
    }
  }
  // Read after every other setting: an earlier bad value is the one reported.
  env.set("VORL_REDUCTION", "bogus");
  env.set("VORL_MAX_PREEMPTIONS", "x");
  EXPECT_EQ(test::panic_message([] { (void)Builder::new_(); }),
            "invalid value for `VORL_MAX_PREEMPTIONS`: invalid digit found in string");
}

// The field of vorl::Settings takes the precedence of the others: the
// variable when it is set (empty asks for the default exploration), then the
// code, then the default. The check explores as the winner says.
TEST_F(ReductionTest, SettingInCode) {
  struct Row {
    int line;
    const char* value;  // nullptr: unset
    std::optional<Reduction> code;
    Reduction expected;
  };
  const Row rows[] = {
      {__LINE__, nullptr, std::nullopt, Reduction::None},
      {__LINE__, nullptr, Reduction::Source, Reduction::Source},
      {__LINE__, nullptr, Reduction::Every, Reduction::Every},
      {__LINE__, "sleep", Reduction::Source, Reduction::Sleep},
      {__LINE__, "source", std::nullopt, Reduction::Source},
      {__LINE__, "", Reduction::Sleep, Reduction::None},
  };
  const auto body = [] { counters(3, 1, false); };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    if (row.value) {
      env.set("VORL_REDUCTION", row.value);
    } else {
      unsetenv("VORL_REDUCTION");
    }
    const vorl::Settings settings{.reduction = row.code};
    EXPECT_EQ(Builder::new_(settings).reduction, row.expected);
    std::size_t runs = 0;
    vorl::model(settings, [&runs, &body] {
      ++runs;
      body();
    });
    unsetenv("VORL_REDUCTION");
    EXPECT_EQ(runs, executions(row.expected, body));
  }
  // A bad value in the environment is an error, whatever the code says.
  env.set("VORL_REDUCTION", "\xff");
  EXPECT_EQ(test::panic_message([] { vorl::model(vorl::Settings{.reduction = Reduction::Sleep}, [] {}); }),
            "invalid value for `VORL_REDUCTION`: the value is not valid UTF-8");
  env.set("VORL_REDUCTION", "fast");
  EXPECT_EQ(test::model_failure([] {}),
            "invalid value for `VORL_REDUCTION`: expected `sleep`, `source`, `every` or nothing, got `fast`");
  EXPECT_EQ(test::panic_message([] { vorl::model(vorl::Settings{.reduction = Reduction::Sleep}, [] {}); }),
            "invalid value for `VORL_REDUCTION`: expected `sleep`, `source`, `every` or nothing, got `fast`");
}

// Output of a check run with the environment as set, and its executions.
struct Logged {
  std::size_t runs = 0;
  std::string output;
};
Logged run_logged(const std::function<void()>& body) {
  Logged l;
  auto buffer = std::make_shared<capture::Buffer>();
  {
    capture::Scope scope(buffer);
    vorl::model([&l, &body] {
      ++l.runs;
      body();
    });
  }
  l.output = buffer->data;
  return l;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The preemptions of the running execution so far.
std::uint8_t preemptions_so_far() {
  return rt::execution([](Execution& e) {
    const std::optional<Ref<path::Schedule>> last = e.path.last_schedule();
    return last ? get(*last, e.path.branches).preemptions_() : std::uint8_t{0};
  });
}

// Under a preemption bound the reduction stays on: `every` explores the
// executions with up to that many preemptions, the reduced modes fewer, and
// none goes past the bound.
TEST_F(ReductionTest, PreemptionBoundKeepsTheReduction) {
  auto body = [] { counters(3, 1, false); };
  env.set("VORL_LOG", "info");
  for (const std::uint8_t bound : {0, 1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "bound " << int{bound});
    env.set("VORL_MAX_PREEMPTIONS", std::to_string(bound).c_str());
    std::size_t every = 0;
    for (const char* mode : {"every", "sleep", "source"}) {
      SCOPED_TRACE(mode);
      env.set("VORL_REDUCTION", mode);
      std::uint8_t most = 0;
      const Logged l = run_logged([&] {
        body();
        most = std::max(most, preemptions_so_far());
      });
      EXPECT_EQ(occurrences(l.output, "is off for this check"), 0u);
      if (every == 0) {
        every = l.runs;
        EXPECT_EQ(most, bound);
      } else {
        EXPECT_LT(l.runs, every);
        EXPECT_LE(most, bound);
      }
    }
  }
}

// What the threads of one execution saw: the values each thread read or got
// back, in its own order, and the order in which locks were taken. A check
// collects the set of these over all its executions.
class Outcomes {
 public:
  // Notes `what` for the running model thread.
  void note(const std::string& what) {
    const std::size_t t = test::active_thread();
    if (t >= current_.size()) current_.resize(t + 1);
    current_[t] += what;
    current_[t] += ' ';
  }
  // Ends the execution's record; thread 0 calls it once all others joined.
  void finish() {
    std::string all;
    for (std::size_t t = 0; t < current_.size(); ++t) all += "#" + std::to_string(t) + ": " + current_[t] + "| ";
    seen_.insert(all);
    order_.push_back(std::move(all));
    current_.clear();
  }
  const std::set<std::string>& seen() const { return seen_; }
  // Every execution's record, in the order they ran.
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::vector<std::string> current_;
  std::set<std::string> seen_;
  std::vector<std::string> order_;
};

using RecordedBody = std::function<void(Outcomes&)>;

// The outcomes of `body` checked in `mode`; nullopt when the check passed
// `cap` executions (only with a cap).
std::optional<std::set<std::string>> outcomes(Reduction mode, const RecordedBody& body,
                                              std::optional<std::size_t> cap = std::nullopt,
                                              model_::SeqCst seq_cst = model_::SeqCst::Default,
                                              std::uint64_t max_spurious_cas = 0,
                                              std::optional<std::uint64_t> bound = std::nullopt) {
  Builder b = Builder::new_();
  b.reduction = mode;
  b.preemption_bound = bound;
  b.seq_cst = seq_cst;
  b.max_spurious_cas = max_spurious_cas;
  if (cap) {
    b.checkpoint_interval = 1;
    b.max_permutations = *cap + 1;
  }
  Outcomes o;
  std::size_t runs = 0;
  b.check([&o, &body, &runs] {
    ++runs;
    body(o);
    o.finish();
  });
  if (cap && runs >= *cap) return std::nullopt;
  return o.seen();
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& x : s) out += "  " + x + "\n";
  return out;
}

// What `a` has and `b` has not.
std::set<std::string> difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::string str(std::uint64_t v) { return std::to_string(v); }

template <class F>
auto spawn(F f) {
  return vorl::thread::spawn(std::move(f));
}

// Small bodies over every primitive; each notes what its threads saw.
struct Case {
  int line;
  const char* name;
  RecordedBody body;
};
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {__LINE__, "load races fetch_add",
       [](Outcomes& o) {
         auto x = std::make_shared<AtomicU64>(0);
         auto h = spawn([x, &o] { o.note(str(x->fetch_add(1, relaxed))); });
         o.note(str(x->load(relaxed)));
         o.note(str(x->load(relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "message passing, release and acquire",
       [](Outcomes& o) {
         auto data = std::make_shared<AtomicU64>(0);
         auto flag = std::make_shared<AtomicU64>(0);
         auto h = spawn([data, flag] {
           data->fetch_add(1, relaxed);
           flag->fetch_add(1, std::memory_order_release);
         });
         const std::uint64_t f = flag->load(std::memory_order_acquire);
         o.note(str(f) + "/" + str(data->load(relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "store buffering with read-modify-writes",
       [](Outcomes& o) {
         auto x = std::make_shared<Raw>(0);
         auto y = std::make_shared<Raw>(0);
         auto h = spawn([x, y, &o] {
           (void)x->rmw(relaxed, [](std::uint64_t) { return std::uint64_t{1}; });
           o.note(str(y->load(relaxed)));
         });
         (void)y->rmw(std::memory_order_seq_cst, [](std::uint64_t) { return std::uint64_t{1}; });
         o.note(str(x->load(std::memory_order_seq_cst)));
         std::move(h).join();
       }},
      {__LINE__, "two readers, two writers",
       [](Outcomes& o) {
         auto x = std::make_shared<AtomicU64>(0);
         std::vector<vorl::thread::JoinHandle<std::monostate>> hs;
         hs.push_back(spawn([x] { x->fetch_add(1, relaxed); }));
         hs.push_back(spawn([x, &o] { o.note(str(x->load(relaxed))); }));
         x->fetch_add(2, relaxed);
         o.note(str(x->load(std::memory_order_acquire)));
         for (auto& h : hs) std::move(h).join();
       }},
      {__LINE__, "failing and succeeding conditional updates",
       [](Outcomes& o) {
         auto x = std::make_shared<Raw>(0);
         auto claim = [x, &o](std::uint64_t me) {
           const auto r = x->try_rmw(std::memory_order_acq_rel, std::memory_order_acquire,
                                             [me](std::uint64_t v) -> std::optional<std::uint64_t> {
                                               if (v != 0) return std::nullopt;
                                               return me;
                                             });
           o.note(str(r.value) + (r.ok ? "+" : "-"));
         };
         auto h1 = spawn([claim] { claim(1); });
         auto h2 = spawn([claim] { claim(2); });
         claim(3);
         std::move(h1).join();
         std::move(h2).join();
       }},
      {__LINE__, "stores, exchange and compare-exchange",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([x, &o] {
           x->store(1, std::memory_order_release);
           o.note(str(x->exchange(2, std::memory_order_acq_rel)));
         });
         std::uint64_t expected = 1;
         const bool ok = x->compare_exchange_strong(expected, 5);
         o.note(std::string(ok ? "+" : "-") + str(expected) + " " + str(x->load(std::memory_order_acquire)));
         std::move(h).join();
       }},
      {__LINE__, "lock order of three threads",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto take = [m, &o] {
           auto g = m->lock().unwrap();
           o.note(str((*g)++));
         };
         auto h1 = spawn(take);
         auto h2 = spawn(take);
         take();
         std::move(h1).join();
         std::move(h2).join();
       }},
      {__LINE__, "atomic updated inside and outside a lock",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto x = std::make_shared<AtomicU64>(0);
         auto y = std::make_shared<AtomicU64>(0);
         auto h = spawn([m, x, y, &o] {
           {
             auto g = m->lock().unwrap();
             x->fetch_add(1, relaxed);
             ++*g;
           }
           o.note(str(y->load(relaxed)));
         });
         y->fetch_add(1, relaxed);
         {
           auto g = m->lock().unwrap();
           o.note(str(x->load(relaxed)) + "/" + str(*g));
         }
         std::move(h).join();
       }},
      {__LINE__, "nested locks taken in one order, unlocked inside another operation",
       [](Outcomes& o) {
         auto a = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto b = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto x = std::make_shared<AtomicU64>(0);
         auto h = spawn([a, b, x, &o] {
           auto ga = a->lock().unwrap();
           auto gb = b->lock().unwrap();
           o.note(str(x->fetch_add(1, relaxed)));
           ++*ga;
         });
         auto h2 = spawn([a, x, &o] {
           auto ga = a->lock().unwrap();
           o.note(str(*ga) + "/" + str(x->load(relaxed)));
         });
         {
           auto gb = b->lock().unwrap();
           o.note(str(x->fetch_add(10, relaxed)));
         }
         std::move(h).join();
         std::move(h2).join();
       }},
      {__LINE__, "shared pointers cloned and released across threads",
       [](Outcomes& o) {
         sync::Arc<AtomicU64> p(std::in_place, 0);
         sync::Arc<AtomicU64> p1 = p.clone();
         auto h = spawn([p1 = std::move(p1), &o]() mutable {
           sync::Arc<AtomicU64> p2 = p1.clone();
           o.note(str(p2->fetch_add(1, relaxed)));
         });
         o.note(str(p->fetch_add(1, relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "join results and a nested spawn",
       [](Outcomes& o) {
         auto x = std::make_shared<AtomicU64>(0);
         auto h = spawn([x] {
           auto inner = spawn([x] { return x->load(relaxed); });
           const std::uint64_t mine = x->fetch_add(1, relaxed);
           return mine * 10 + std::move(inner).join();
         });
         x->fetch_add(5, relaxed);
         o.note(str(std::move(h).join()));
       }},
      {__LINE__, "spin on a flag with yields",
       [](Outcomes& o) {
         auto data = std::make_shared<AtomicU64>(0);
         auto flag = std::make_shared<AtomicU64>(0);
         auto h = spawn([data, flag] {
           data->fetch_add(7, relaxed);
           flag->fetch_add(1, std::memory_order_release);
         });
         bool spun = false;
         while (flag->load(std::memory_order_acquire) == 0) {
           spun = true;
           rt::yield_now();
         }
         o.note(str(data->load(relaxed)) + (spun ? " after spinning" : ""));
         std::move(h).join();
       }},
      // The race on y is reversed at the entry of the reader's load, where
      // the writer of y sleeps (its first operation commutes with the
      // reader's start): the third thread has to run there instead, so that
      // it can write x before the writer does.
      {__LINE__, "a race reversed where its writer sleeps",
       [](Outcomes& o) {
         auto x = std::make_shared<AtomicU64>(0);
         auto y = std::make_shared<AtomicU64>(0);
         auto reader = spawn([x, y, &o] {
           o.note(str(y->load(relaxed)));
           o.note(str(x->fetch_add(1, relaxed)));
         });
         auto other = spawn([x, &o] { o.note(str(x->fetch_add(5, relaxed))); });
         o.note(str(x->fetch_add(1, relaxed)));
         y->store(1, relaxed);
         std::move(reader).join();
         std::move(other).join();
       }},
      // The race of the first reader's load with the write is not the
      // latest race of the write (a second reader's load inside its read
      // lock is), but only its reversal leads to the first reader seeing the
      // write while the second one read before it.
      {__LINE__, "an earlier race than the latest one",
       [](Outcomes& o) {
         auto x = std::make_shared<AtomicU64>(0);
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto rw = std::make_shared<sync::RwLock<std::uint64_t>>(0);
         auto first = spawn([x, m, rw, &o] {
           {
             auto g = m->lock().unwrap();
             o.note(str(x->load(relaxed)));
           }
           auto g = rw->read();
           o.note(str(*g) + ":" + str(x->load(relaxed)));
         });
         auto second = spawn([x, rw, &o] {
           auto g = rw->read();
           o.note(str(*g) + ":" + str(x->load(relaxed)));
         });
         {
           auto g = rw->write();
           ++*g;
           x->fetch_add(1, relaxed);
         }
         std::move(first).join();
         std::move(second).join();
       }},
      // The try fails only while the lock is held. The lock's release is
      // made inside the holder's next operation, after its branch point, and
      // orders that operation after the failed try: the holder cannot start
      // the order where the reader sees its add and the try fails.
      {__LINE__, "a try that fails while the lock is held",
       [](Outcomes& o) {
         auto x = std::make_shared<AtomicU64>(0);
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto reader = spawn([x, &o] {
           o.note(str(x->load(relaxed)));
           o.note(str(x->fetch_add(1, relaxed)));
         });
         auto trier = spawn([x, m, &o] {
           if (auto g = m->try_lock()) {
             o.note(str(x->fetch_add(1, relaxed)));
           } else {
             o.note("busy");
           }
         });
         {
           auto g = m->lock().unwrap();
           o.note(str(x->fetch_add(1, relaxed)));
         }
         std::move(reader).join();
         std::move(trier).join();
       }},
      // Under a preemption bound of 1, thread 0 reads 1: thread 1 stores it
      // while thread 0 holds the lock, then blocks on the lock, and switching
      // back to thread 0 costs no preemption (with the lock free, thread 1
      // would go on to store 2 first). The search tries thread 1 there for
      // the race of thread 0's release with thread 1's acquisition.
      {__LINE__, "an acquisition that blocks until a release",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto x = std::make_shared<AtomicU64>(0);
         auto y = std::make_shared<StdAtomic>(0);
         auto h = spawn([m, y] {
           y->store(1, relaxed);
           auto g = m->lock().unwrap();
           y->store(2, relaxed);
         });
         {
           auto g = m->lock().unwrap();
           o.note(str(x->load(relaxed)));
         }
         o.note(str(y->fetch_add(0, relaxed)));
         std::move(h).join();
       }},
  };
  return table;
}

// Every mode, the default exploration included, sees exactly the outcomes
// of every interleaving.
TEST_F(ReductionTest, SameOutcomesAsEveryInterleaving) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << ")");
    const std::set<std::string> every = *outcomes(Reduction::Every, c.body);
    EXPECT_GT(every.size(), 1u);
    for (Reduction mode : {Reduction::None, Reduction::Sleep, Reduction::Source}) {
      const std::set<std::string> reduced = *outcomes(mode, c.body);
      EXPECT_EQ(reduced, every) << mode_name(mode) << " saw\n" << joined(reduced) << "every saw\n" << joined(every);
    }
  }
}

// The preemption bounds of the bounded comparisons.
constexpr std::uint64_t BOUNDS[] = {0, 1, 2, 3};

// Under a preemption bound, every mode sees the outcomes of every
// interleaving within the same bound.
TEST_F(ReductionTest, SameOutcomesAsEveryInterleavingUnderABound) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << ")");
    for (const std::uint64_t bound : BOUNDS) {
      SCOPED_TRACE(testing::Message() << "bound " << bound);
      const std::set<std::string> every =
          *outcomes(Reduction::Every, c.body, std::nullopt, model_::SeqCst::Default, 0, bound);
      for (Reduction mode : {Reduction::Sleep, Reduction::Source}) {
        const std::set<std::string> reduced = *outcomes(mode, c.body, std::nullopt, model_::SeqCst::Default, 0, bound);
        EXPECT_EQ(reduced, every) << mode_name(mode) << " missed\n" << joined(difference(every, reduced))
                                  << "and saw beyond every\n" << joined(difference(reduced, every));
      }
    }
  }
}

// Under the strict seq_cst model, seq_cst fences on different atomics are
// ordered by when they run: store buffering with fences between.
TEST_F(ReductionTest, StrictSeqCstFences) {
  const RecordedBody body = [](Outcomes& o) {
    auto x = std::make_shared<StdAtomic>(0);
    auto y = std::make_shared<StdAtomic>(0);
    auto h = spawn([x, y, &o] {
      y->store(1, relaxed);
      sync::atomic::fence(std::memory_order_seq_cst);
      o.note(str(x->load(relaxed)));
    });
    x->store(1, relaxed);
    sync::atomic::fence(std::memory_order_seq_cst);
    o.note(str(y->load(relaxed)));
    std::move(h).join();
  };
  for (model_::SeqCst model : {model_::SeqCst::Default, model_::SeqCst::Strict}) {
    const std::set<std::string> every = *outcomes(Reduction::Every, body, std::nullopt, model);
    for (Reduction mode : {Reduction::Sleep, Reduction::Source})
      EXPECT_EQ(*outcomes(mode, body, std::nullopt, model), every) << mode_name(mode);
  }
}

// Bodies over the blocking primitives, plain memory, waits on atomics,
// spurious failures and the strict seq_cst model. Their operations create
// dependencies between branch points (a lock released inside another
// operation, a wait registered before it blocks, a try that sees a release).
struct PrimitiveCase {
  int line;
  const char* name;
  RecordedBody body;
  model_::SeqCst seq_cst = model_::SeqCst::Default;
  std::uint64_t max_spurious_cas = 0;
};
const std::vector<PrimitiveCase>& primitive_cases() {
  using std::memory_order_acquire, std::memory_order_release, std::memory_order_seq_cst, std::memory_order_acq_rel;
  static const std::vector<PrimitiveCase> table = {
      {__LINE__, "condition variable with a predicate",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto cv = std::make_shared<sync::Condvar>();
         auto h = spawn([m, cv] {
           *m->lock().unwrap() = 1;
           cv->notify_one();
         });
         {
           auto g = m->lock().unwrap();
           std::string seen;
           while (*g == 0) {
             seen += "waited ";
             cv->wait(g);
           }
           o.note(seen + str(*g));
         }
         std::move(h).join();
       }},
      {__LINE__, "condition variable, notify before the waiter takes the lock",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto cv = std::make_shared<sync::Condvar>();
         auto x = std::make_shared<AtomicU64>(0);
         auto h = spawn([m, cv, x, &o] {
           auto g = m->lock().unwrap();
           cv->wait(g, [&] { return *g != 0; });
           o.note(str(x->load(relaxed)));
         });
         x->fetch_add(1, relaxed);
         *m->lock().unwrap() = 1;
         cv->notify_all();
         o.note(str(x->fetch_add(1, relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "reader-writer lock with two readers and a writer",
       [](Outcomes& o) {
         auto rw = std::make_shared<sync::RwLock<std::uint64_t>>(0);
         auto reader = [rw, &o] { o.note(str(*rw->read())); };
         auto h1 = spawn(reader);
         auto h2 = spawn(reader);
         *rw->write() += 1;
         std::move(h1).join();
         std::move(h2).join();
       }},
      {__LINE__, "reader-writer lock tries",
       [](Outcomes& o) {
         auto rw = std::make_shared<sync::RwLock<std::uint64_t>>(0);
         auto h = spawn([rw, &o] {
           auto r = rw->read();
           o.note(str(*r));
         });
         if (auto w = rw->try_write()) {
           **w = 5;
           o.note("w+");
         } else {
           o.note("w-");
         }
         if (auto r = rw->try_read()) o.note("r" + str(**r));
         std::move(h).join();
       }},
      {__LINE__, "mutex try_lock against a lock held across another operation",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto x = std::make_shared<AtomicU64>(0);
         auto h = spawn([m, x] {
           auto g = m->lock().unwrap();
           x->fetch_add(1, relaxed);
           *g = 1;
         });
         if (auto g = m->try_lock()) {
           o.note("+" + str(**g) + "/" + str(x->load(relaxed)));
         } else {
           o.note("-" + str(x->load(relaxed)));
         }
         std::move(h).join();
       }},
      {__LINE__, "channel with two senders, try_recv then recv",
       [](Outcomes& o) {
         auto ends = sync::mpsc::channel<std::uint64_t>();
         const sync::mpsc::Sender<std::uint64_t> tx = ends.first;
         const sync::mpsc::Receiver<std::uint64_t>& rx = ends.second;
         auto h1 = spawn([tx] { tx.send(1); });
         auto h2 = spawn([tx] { tx.send(2); });
         std::size_t got = 0;
         if (auto v = rx.try_recv()) {
           o.note("t" + str(*v));
           ++got;
         } else {
           o.note("t-");
         }
         for (; got < 2; ++got) o.note(str(rx.recv()));
         std::move(h1).join();
         std::move(h2).join();
       }},
      {__LINE__, "plain memory ordered by a lock and by release and acquire",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto c = std::make_shared<vorl::cell::Cell<std::uint64_t>>(0);
         auto flag = std::make_shared<StdAtomic>(0);
         auto h = spawn([m, c, flag] {
           {
             auto g = m->lock().unwrap();
             c->with_mut([](std::uint64_t& v) { v = v * 10 + 1; });
           }
           flag->store(1, memory_order_release);
         });
         {
           auto g = m->lock().unwrap();
           c->with_mut([](std::uint64_t& v) { v = v * 10 + 2; });
         }
         if (flag->load(memory_order_acquire) == 1) o.note(str(c->with([](const std::uint64_t& v) { return v; })));
         std::move(h).join();
       }},
      {__LINE__, "wait and notify on an atomic",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto y = std::make_shared<AtomicU64>(0);
         auto h = spawn([x, y] {
           y->fetch_add(1, relaxed);
           x->store(1, memory_order_release);
           x->notify_one();
         });
         std::uint64_t rounds = 0;
         while (x->load(memory_order_acquire) == 0) {
           ++rounds;
           x->wait(0, memory_order_acquire);
         }
         o.note(str(rounds) + "/" + str(y->load(relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "weak compare-exchange with spurious failures",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto claim = [x, &o](std::uint64_t me) {
           std::uint64_t expected = 0;
           const bool ok = x->compare_exchange_weak(expected, me, memory_order_acq_rel, memory_order_acquire);
           o.note(std::string(ok ? "+" : "-") + str(expected));
         };
         auto h = spawn([claim] { claim(1); });
         claim(2);
         std::move(h).join();
       },
       model_::SeqCst::Default, 1},
      {__LINE__, "store buffering with seq_cst accesses, strict model",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto y = std::make_shared<StdAtomic>(0);
         auto h = spawn([x, y, &o] {
           y->store(1, memory_order_seq_cst);
           o.note(str(x->load(memory_order_seq_cst)));
         });
         x->store(1, memory_order_seq_cst);
         o.note(str(y->load(memory_order_seq_cst)));
         std::move(h).join();
       },
       model_::SeqCst::Strict},
      {__LINE__, "seq_cst read-modify-write and a fence, strict model",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto y = std::make_shared<StdAtomic>(0);
         auto h = spawn([x, y, &o] {
           o.note(str(y->fetch_add(1, memory_order_seq_cst)));
           o.note(str(x->load(relaxed)));
         });
         x->store(1, relaxed);
         sync::atomic::fence(memory_order_seq_cst);
         o.note(str(y->load(relaxed)));
         std::move(h).join();
       },
       model_::SeqCst::Strict},
      // A load whose reversal with a later write of another thread is hidden
      // behind that thread's own earlier load of the same object.
      {__LINE__, "a load against another thread's load then store",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([x, &o] {
           o.note(str(x->load(relaxed)));
           x->store(1, relaxed);
         });
         o.note(str(x->load(relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "a load against another thread's load then fetch_add",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([x, &o] {
           o.note(str(x->load(relaxed)));
           o.note(str(x->fetch_add(1, relaxed)));
         });
         o.note(str(x->load(relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "a spawned thread's load against a load then fetch_add",
       [](Outcomes& o) {
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([x, &o] { o.note(str(x->load(relaxed))); });
         o.note(str(x->load(relaxed)));
         o.note(str(x->fetch_add(1, relaxed)));
         std::move(h).join();
       }},
      {__LINE__, "a release sequence broken by another thread's plain store",
       [](Outcomes& o) {
         auto data = std::make_shared<StdAtomic>(0);
         auto flag = std::make_shared<StdAtomic>(0);
         auto writer = spawn([data, flag] {
           data->store(1, relaxed);
           flag->store(1, memory_order_release);
         });
         auto breaker = spawn([flag] {
           if (flag->load(relaxed) == 1) flag->store(2, relaxed);
         });
         const std::uint64_t f = flag->load(memory_order_acquire);
         o.note(str(f) + "/" + str(data->load(relaxed)));
         std::move(writer).join();
         std::move(breaker).join();
       }},
      {__LINE__, "a read lock against another thread's read lock then write lock",
       [](Outcomes& o) {
         auto rw = std::make_shared<sync::RwLock<std::uint64_t>>(0);
         auto h = spawn([rw, &o] {
           o.note(str(*rw->read()));
           *rw->write() = 1;
         });
         o.note(str(*rw->read()));
         std::move(h).join();
       }},
      {__LINE__, "a try_lock against another thread's try_lock then lock",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto h = spawn([m, &o] {
           if (auto g = m->try_lock()) {
             o.note("t" + str(**g));
           } else {
             o.note("t-");
           }
           *m->lock().unwrap() += 1;
         });
         if (auto g = m->try_lock()) {
           o.note("t" + str(**g));
         } else {
           o.note("t-");
         }
         std::move(h).join();
       }},
      // The try can come after the holder's release and succeed: the release
      // happens between branch points, inside the holder's load.
      {__LINE__, "a try_lock after another thread's locked load, against writes",
       [](Outcomes& o) {
         auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
         auto x = std::make_shared<StdAtomic>(0);
         auto writer = spawn([x] {
           x->fetch_add(10, relaxed);
           x->store(5, relaxed);
         });
         auto reader = spawn([m, x, &o] {
           auto g = m->lock().unwrap();
           o.note("L" + str((*g)++) + ":" + str(x->load(relaxed)));
         });
         if (auto g = m->try_lock()) {
           o.note("T" + str((**g)++) + ":" + str(x->fetch_add(1, relaxed)));
         } else {
           o.note("T-");
         }
         std::move(writer).join();
         std::move(reader).join();
       }},
      {__LINE__, "a try_write after another thread's read-locked load, against writes",
       [](Outcomes& o) {
         auto rw = std::make_shared<sync::RwLock<std::uint64_t>>(0);
         auto x = std::make_shared<StdAtomic>(0);
         auto writer = spawn([x] {
           x->fetch_add(10, relaxed);
           x->store(5, relaxed);
         });
         auto reader = spawn([rw, x, &o] {
           auto g = rw->read();
           o.note("R" + str(*g) + ":" + str(x->load(relaxed)));
         });
         if (auto g = rw->try_write()) {
           o.note("W" + str((**g)++) + ":" + str(x->fetch_add(1, relaxed)));
         } else {
           o.note("W-");
         }
         std::move(writer).join();
         std::move(reader).join();
       }},
      {__LINE__, "try_recv after an unrelated load, against a sender",
       [](Outcomes& o) {
         auto [tx, rx] = sync::mpsc::channel<std::uint64_t>();
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([tx = tx] { tx.send(1); });
         o.note(str(x->load(relaxed)));
         const std::optional<std::uint64_t> v = rx.try_recv();
         o.note(v ? str(*v) : "-");
         std::move(h).join();
         while (rx.try_recv()) {
         }
       }},
      {__LINE__, "try_recv against two senders",
       [](Outcomes& o) {
         auto [tx, rx] = sync::mpsc::channel<std::uint64_t>();
         auto h1 = spawn([tx = tx] { tx.send(1); });
         auto h2 = spawn([tx = tx] { tx.send(2); });
         for (int i = 0; i < 2; ++i) {
           const std::optional<std::uint64_t> v = rx.try_recv();
           o.note(v ? str(*v) : "-");
         }
         std::move(h1).join();
         std::move(h2).join();
         while (rx.try_recv()) {
         }
       }},
  };
  return table;
}

TEST_F(ReductionTest, PrimitivesSameOutcomes) {
  for (const PrimitiveCase& c : primitive_cases()) {
    SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << ")");
    const std::set<std::string> every = *outcomes(Reduction::Every, c.body, std::nullopt, c.seq_cst, c.max_spurious_cas);
    EXPECT_GT(every.size(), 1u);
    for (Reduction mode : {Reduction::None, Reduction::Sleep, Reduction::Source}) {
      const std::set<std::string> reduced = *outcomes(mode, c.body, std::nullopt, c.seq_cst, c.max_spurious_cas);
      EXPECT_EQ(reduced, every) << mode_name(mode) << " saw\n" << joined(reduced) << "every saw\n" << joined(every);
    }
  }
}

TEST_F(ReductionTest, PrimitivesSameOutcomesUnderABound) {
  for (const PrimitiveCase& c : primitive_cases()) {
    SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << ")");
    for (const std::uint64_t bound : BOUNDS) {
      SCOPED_TRACE(testing::Message() << "bound " << bound);
      const std::set<std::string> every =
          *outcomes(Reduction::Every, c.body, std::nullopt, c.seq_cst, c.max_spurious_cas, bound);
      for (Reduction mode : {Reduction::Sleep, Reduction::Source}) {
        const std::set<std::string> reduced =
            *outcomes(mode, c.body, std::nullopt, c.seq_cst, c.max_spurious_cas, bound);
        EXPECT_EQ(reduced, every) << mode_name(mode) << " missed\n" << joined(difference(every, reduced))
                                  << "and saw beyond every\n" << joined(difference(reduced, every));
      }
    }
  }
}

// The process's standard error goes nowhere while one lives: a check stopped
// by its cap writes a warning there, and the test below stops hundreds. Kept
// to the stopped checks alone, so that nothing else is hidden.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// The executions of the check of `c` in `mode`, each as its Outcomes record,
// in order. With `interval`, the check saves a checkpoint to `file` every
// `interval` executions and stops at the second checkpoint of each run; it
// is then resumed from the file, again and again, until it completes.
// `checks` counts the runs.
std::vector<std::string> explored(Reduction mode, const PrimitiveCase& c, std::optional<std::uint64_t> interval,
                                  const std::string& file, std::size_t& checks,
                                  std::optional<std::uint64_t> bound = std::nullopt) {
  std::vector<std::string> out;
  std::filesystem::remove(file);
  for (checks = 0; checks < 100000;) {
    Builder b = Builder::new_();
    b.reduction = mode;
    b.preemption_bound = bound;
    b.seq_cst = c.seq_cst;
    b.max_spurious_cas = c.max_spurious_cas;
    if (interval) {
      b.checkpoint_file = file;
      b.checkpoint_interval = *interval;
      // The run resumes at iteration out.size() + 1 and runs at least one.
      b.max_permutations = out.size() + 1 + *interval;
    }
    Outcomes o;
    {
      std::optional<QuietStderr> quiet;
      if (interval) quiet.emplace();
      b.check([&o, &c] {
        c.body(o);
        o.finish();
      });
    }
    ++checks;
    out.insert(out.end(), o.order().begin(), o.order().end());
    if (!interval || !std::filesystem::exists(file)) return out;
  }
  ADD_FAILURE() << "the resumed check did not complete";
  return out;
}

// A check stopped at checkpoints and resumed from its file until it
// completes runs the executions of the uninterrupted check, in the same
// order (so the same count and outcomes), in every mode: the sleep sets and
// footprints the path's entries were given survive in the file. Checkpoints
// every execution resume at every point; wider ones resume between runs of
// several executions, so that a resumed run saves its own records too.
TEST_F(ReductionTest, ResumedFromCheckpointsExploresTheSame) {
  if constexpr (!model_::checkpoint::COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_reduction_checkpoint_" + std::to_string(::getpid()) + ".json";
  std::vector<PrimitiveCase> bodies = primitive_cases();
  for (const Case& c : cases()) bodies.push_back({c.line, c.name, c.body});
  bodies.push_back({__LINE__, "three threads, two fetch_adds each", [](Outcomes& o) {
                      counters(3, 2, false);
                      o.note("done");
                    }});
  bodies.push_back({__LINE__, "a writer and two readers", [](Outcomes& o) {
                      readers(2);
                      o.note("done");
                    }});
  for (const PrimitiveCase& c : bodies) {
    SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << ")");
    for (Reduction mode : {Reduction::Sleep, Reduction::Source, Reduction::Every, Reduction::None}) {
      std::size_t checks = 0;
      const std::vector<std::string> whole = explored(mode, c, std::nullopt, file, checks);
      // Without sleep or source sets the file holds the path alone, as the
      // default's always did: the smaller bodies show it.
      if ((mode == Reduction::Every || mode == Reduction::None) && whole.size() > 100) continue;
      for (std::uint64_t interval : {1u, 3u}) {
        const std::vector<std::string> parts = explored(mode, c, interval, file, checks);
        EXPECT_EQ(parts, whole) << mode_name(mode) << ", a checkpoint every " << interval;
        // Each run but the last stops after at least `interval` executions.
        EXPECT_GE(checks, (whole.size() - 1) / (2 * interval)) << mode_name(mode);
        EXPECT_LE(checks, whole.size() / interval + 1) << mode_name(mode);
      }
    }
  }
  std::filesystem::remove(file);
}

// The same under a preemption bound, where the reductions keep their
// records too.
TEST_F(ReductionTest, ResumedFromCheckpointsUnderABoundExploresTheSame) {
  if constexpr (!model_::checkpoint::COMPILED) GTEST_SKIP() << "built without checkpoints";
  const std::string file = testing::TempDir() + "vorl_reduction_checkpoint_" + std::to_string(::getpid()) + ".json";
  std::vector<PrimitiveCase> bodies = primitive_cases();
  for (const Case& c : cases()) bodies.push_back({c.line, c.name, c.body});
  for (const PrimitiveCase& c : bodies) {
    SCOPED_TRACE(testing::Message() << c.name << " (line " << c.line << ")");
    for (const std::uint64_t bound : {1u, 2u}) {
      for (Reduction mode : {Reduction::Sleep, Reduction::Source}) {
        std::size_t checks = 0;
        const std::vector<std::string> whole = explored(mode, c, std::nullopt, file, checks, bound);
        const std::vector<std::string> parts = explored(mode, c, 2, file, checks, bound);
        EXPECT_EQ(parts, whole) << mode_name(mode) << ", bound " << bound;
      }
    }
  }
  std::filesystem::remove(file);
}

// Random small bodies: 2 to 4 threads of 1 to 3 operations over two atomics,
// one lock and one reader-writer lock, with random orders. VORL_TEST_RANDOM_BODIES sets how many
// (bench/reduction_soundness.sh runs many more).
struct RandomOp {
  // 0 load, 1 add 1, 2 add 10, 3 locked add 1, 4 locked load, 5 store 5,
  // 6 compare-exchange 0 to 7, 7 fence then relaxed load, 8 try to lock and
  // add 1, 9 load under a read lock, 10 add 1 under a write lock
  int kind;
  int atomic;
  std::memory_order order;
};

std::vector<std::vector<RandomOp>> random_body(std::mt19937& rng) {
  using std::memory_order;
  constexpr memory_order LOADS[] = {memory_order::relaxed, memory_order::acquire, memory_order::seq_cst};
  constexpr memory_order STORES[] = {memory_order::relaxed, memory_order::release, memory_order::seq_cst};
  constexpr memory_order RMWS[] = {memory_order::relaxed, memory_order::acquire, memory_order::release,
                                   memory_order::acq_rel, memory_order::seq_cst};
  constexpr memory_order FENCES[] = {memory_order::acquire, memory_order::release, memory_order::acq_rel,
                                     memory_order::seq_cst};
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int threads = 2 + pick(3);
  const int atomics = 1 + pick(2);
  std::vector<std::vector<RandomOp>> body(static_cast<std::size_t>(threads));
  for (auto& ops : body) {
    const int n = 1 + pick(3);
    for (int k = 0; k < n; ++k) {
      RandomOp op{pick(11), pick(atomics), memory_order::relaxed};
      switch (op.kind) {
        case 0:
        case 4:
        case 9:
          op.order = LOADS[pick(3)];
          break;
        case 5:
          op.order = STORES[pick(3)];
          break;
        case 7:
          op.order = FENCES[pick(4)];
          break;
        default:
          op.order = RMWS[pick(5)];
      }
      ops.push_back(op);
    }
  }
  return body;
}

std::string describe(const std::vector<std::vector<RandomOp>>& body) {
  static const char* KINDS[] = {"load",  "add 1", "add 10", "locked add 1", "locked load", "store 5", "cas 0 to 7",
                                "fence", "try-locked add 1", "read-locked load", "write-locked add 1"};
  std::string out;
  for (std::size_t t = 0; t < body.size(); ++t) {
    out += "thread " + std::to_string(t) + ":";
    for (const RandomOp& op : body[t])
      out += std::string(" ") + KINDS[op.kind] + "(x" + std::to_string(op.atomic) + ", " +
             std::to_string(static_cast<int>(op.order)) + ")";
    out += "\n";
  }
  return out;
}


RecordedBody run_random(const std::vector<std::vector<RandomOp>>& body_ops) {
  return [body_ops](Outcomes& o) {
    auto x = std::make_shared<std::array<StdAtomic, 2>>();
    auto m = std::make_shared<sync::Mutex<std::uint64_t>>(0);
    auto rw = std::make_shared<sync::RwLock<std::uint64_t>>(0);
    auto run = [x, m, rw, &o](const std::vector<RandomOp>& ops) {
      for (const RandomOp& op : ops) {
        const StdAtomic& a = (*x)[static_cast<std::size_t>(op.atomic)];
        switch (op.kind) {
          case 0:
            o.note(str(a.load(op.order)));
            break;
          case 1:
            o.note(str(a.fetch_add(1, op.order)));
            break;
          case 2:
            o.note(str(a.fetch_add(10, op.order)));
            break;
          case 3: {
            auto g = m->lock().unwrap();
            o.note("L" + str((*g)++) + ":" + str(a.fetch_add(1, op.order)));
            break;
          }
          case 4: {
            auto g = m->lock().unwrap();
            o.note("L" + str((*g)++) + ":" + str(a.load(op.order)));
            break;
          }
          case 5:
            a.store(5, op.order);
            break;
          case 6: {
            std::uint64_t expected = 0;
            const bool ok = a.compare_exchange_strong(expected, 7, op.order);
            o.note(std::string(ok ? "cas+" : "cas-") + str(expected));
            break;
          }
          case 7:
            sync::atomic::fence(op.order);
            o.note("f" + str(a.load(std::memory_order_relaxed)));
            break;
          case 8:
            if (auto g = m->try_lock()) {
              o.note("T" + str((**g)++) + ":" + str(a.fetch_add(1, op.order)));
            } else {
              o.note("T-");
            }
            break;
          case 9: {
            auto g = rw->read();
            o.note("R" + str(*g) + ":" + str(a.load(op.order)));
            break;
          }
          default: {
            auto g = rw->write();
            o.note("W" + str((*g)++) + ":" + str(a.fetch_add(1, op.order)));
          }
        }
      }
    };
    std::vector<vorl::thread::JoinHandle<std::monostate>> hs;
    for (std::size_t t = 1; t < body_ops.size(); ++t) hs.push_back(spawn([run, ops = body_ops[t]] { run(ops); }));
    run(body_ops[0]);
    for (auto& h : hs) std::move(h).join();
  };
}

TEST_F(ReductionTest, RandomBodiesSameOutcomes) {
  std::size_t bodies = 30;
  if (const char* n = std::getenv("VORL_TEST_RANDOM_BODIES")) bodies = std::stoul(n);
  std::uint32_t seed = 14;
  if (const char* s = std::getenv("VORL_TEST_RANDOM_SEED")) seed = static_cast<std::uint32_t>(std::stoul(s));
  // Bodies whose exploration of every interleaving passes this many
  // executions are skipped.
  std::size_t cap = 3000;
  if (const char* c = std::getenv("VORL_TEST_RANDOM_CAP")) cap = std::stoul(c);
  const model_::SeqCst seq_cst = std::getenv("VORL_TEST_RANDOM_STRICT") ? model_::SeqCst::Strict : model_::SeqCst::Default;
  std::mt19937 rng(seed);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < bodies; ++i) {
    const auto body_ops = random_body(rng);
    SCOPED_TRACE("body " + std::to_string(i) + " of seed " + std::to_string(seed) + ":\n" + describe(body_ops));
    const RecordedBody body = run_random(body_ops);
    const std::optional<std::set<std::string>> every = outcomes(Reduction::Every, body, cap, seq_cst);
    if (!every) continue;
    ++compared;
    for (Reduction mode : {Reduction::None, Reduction::Sleep, Reduction::Source}) {
      const std::set<std::string> reduced = *outcomes(mode, body, std::nullopt, seq_cst);
      ASSERT_EQ(reduced, *every) << mode_name(mode) << " saw\n" << joined(reduced) << "every saw\n" << joined(*every);
    }
  }
  std::printf("compared %zu random bodies of %zu\n", compared, bodies);
  EXPECT_GE(compared, bodies / 3);
}

// The bounds of the bounded comparisons of random bodies:
// VORL_TEST_RANDOM_BOUNDS, a list of numbers, or BOUNDS.
std::vector<std::uint64_t> test_bounds() {
  const char* text = std::getenv("VORL_TEST_RANDOM_BOUNDS");
  if (text == nullptr || *text == '\0') return {std::begin(BOUNDS), std::end(BOUNDS)};
  std::vector<std::uint64_t> bounds;
  std::istringstream in(text);
  for (std::uint64_t b = 0; in >> b;) bounds.push_back(b);
  return bounds;
}

// Under a preemption bound, the reduced modes see the outcomes of every
// interleaving within that bound: random bodies as above, compared with
// `every` under the same bound.
TEST_F(ReductionTest, RandomBodiesSameOutcomesUnderABound) {
  std::size_t bodies = 15;
  if (const char* n = std::getenv("VORL_TEST_RANDOM_BODIES")) bodies = std::stoul(n);
  std::uint32_t seed = 21;
  if (const char* s = std::getenv("VORL_TEST_RANDOM_SEED")) seed = static_cast<std::uint32_t>(std::stoul(s));
  std::size_t cap = 3000;
  if (const char* c = std::getenv("VORL_TEST_RANDOM_CAP")) cap = std::stoul(c);
  const model_::SeqCst seq_cst =
      std::getenv("VORL_TEST_RANDOM_STRICT") ? model_::SeqCst::Strict : model_::SeqCst::Default;
  const std::vector<std::uint64_t> bounds = test_bounds();
  ASSERT_FALSE(bounds.empty()) << "VORL_TEST_RANDOM_BOUNDS holds no bound";
  std::mt19937 rng(seed);
  // Bodies compared under every bound, and comparisons (body and bound).
  std::size_t compared = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < bodies; ++i) {
    const auto body_ops = random_body(rng);
    SCOPED_TRACE("body " + std::to_string(i) + " of seed " + std::to_string(seed) + ":\n" + describe(body_ops));
    const RecordedBody body = run_random(body_ops);
    bool all = true;
    for (const std::uint64_t bound : bounds) {
      SCOPED_TRACE("bound " + std::to_string(bound));
      const std::optional<std::set<std::string>> every = outcomes(Reduction::Every, body, cap, seq_cst, 0, bound);
      if (!every) {
        all = false;
        continue;
      }
      ++pairs;
      for (Reduction mode : {Reduction::Sleep, Reduction::Source}) {
        const std::set<std::string> reduced = *outcomes(mode, body, std::nullopt, seq_cst, 0, bound);
        ASSERT_EQ(reduced, *every) << mode_name(mode) << " missed\n"
                                   << joined(difference(*every, reduced)) << "and saw beyond every\n"
                                   << joined(difference(reduced, *every));
      }
    }
    if (all) ++compared;
  }
  std::printf("compared %zu random bodies of %zu under bounds", compared, bodies);
  for (const std::uint64_t bound : bounds) std::printf(" %llu", static_cast<unsigned long long>(bound));
  std::printf(" (%zu comparisons of a body under one bound)\n", pairs);
  EXPECT_GE(compared, bodies / 3);
}

// Small bodies on which a bounded search misses outcomes unless it keeps
// each of its rules: reversals from the switch point, races hidden behind a
// later one, the thread that starts a reversal, sleep only after quiet steps
// and none in the strict model. Compared with `every` under each bound.
TEST_F(ReductionTest, BodiesThatNeedEachBoundedRule) {
  using std::memory_order_acquire, std::memory_order_release, std::memory_order_seq_cst;
  constexpr auto relaxed_ = std::memory_order_relaxed;
  struct Row {
    int line;
    const char* what;
    std::vector<std::vector<RandomOp>> ops;
    model_::SeqCst seq_cst = model_::SeqCst::Default;
  };
  const Row rows[] = {
      // Bound 0: once thread 0 waits for the join, the two write locks can
      // come in either order, but only where the first of them starts: its
      // lock races with the other's, and is reversed at that switch point.
      {__LINE__, "two write locks after a free switch",
       {{{1, 0, memory_order_acquire}}, {{10, 1, relaxed_}}, {{10, 1, relaxed_}}}},
      // Bound 1: thread 1's write lock between thread 0's store and its
      // first read lock. Where the write lock shows, thread 0's second read
      // lock follows the first and is the latest race; reversing it takes a
      // second preemption, so the first one is reversed as well.
      {__LINE__, "a race behind a later one",
       {{{5, 1, relaxed_}, {9, 1, relaxed_}, {9, 0, memory_order_seq_cst}},
        {{8, 1, relaxed_}, {10, 0, memory_order_acquire}, {5, 1, memory_order_seq_cst}}}},
      // Bound 1: thread 2 loads between thread 0's compare-exchange and
      // store, thread 1 after both. Thread 1, tried at the store for its own
      // race, could start that order with its first step, but thread 2 would
      // then have to preempt it: thread 2 is tried there itself.
      {__LINE__, "a reversal started by the racing thread",
       {{{6, 0, memory_order_seq_cst}, {5, 0, memory_order_seq_cst}},
        {{7, 0, memory_order_release}},
        {{0, 0, memory_order_seq_cst}}}},
      // Bound 1: thread 1 adds to x1 before thread 0 does, and its locked
      // load comes after both. Preempted inside its first lock, thread 0
      // lets thread 1 block on that lock and gets back without a
      // preemption. Its step there releases the lock, so run first it would
      // not make thread 1 block: it must not sleep after that entry.
      {__LINE__, "a preempted step that releases a lock",
       {{{4, 0, memory_order_acquire}, {1, 0, memory_order_seq_cst}, {2, 1, memory_order_seq_cst}},
        {{7, 0, memory_order_acquire}, {1, 1, memory_order_seq_cst}, {4, 1, memory_order_acquire}}}},
      // Bound 2, strict seq_cst model: thread 1's seq_cst fence, made as it
      // starts, comes before thread 0's seq_cst store, so its read-locked
      // load can still read x0 as 0 while thread 2 reads 5. Thread 0,
      // preempted by thread 1's start, must not sleep: run first, its store
      // would come before the fence, which no footprint shows.
      {__LINE__, "a fence between branch points in the strict model",
       {{{5, 0, memory_order_seq_cst}},
        {{7, 1, memory_order_seq_cst}, {9, 0, memory_order_acquire}},
        {{0, 0, memory_order_acquire}, {8, 1, memory_order_seq_cst}}},
       model_::SeqCst::Strict},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.what << " (line " << row.line << ")");
    const RecordedBody body = run_random(row.ops);
    for (const std::uint64_t bound : BOUNDS) {
      SCOPED_TRACE(testing::Message() << "bound " << bound);
      const std::set<std::string> every = *outcomes(Reduction::Every, body, std::nullopt, row.seq_cst, 0, bound);
      for (Reduction mode : {Reduction::Sleep, Reduction::Source}) {
        const std::set<std::string> reduced = *outcomes(mode, body, std::nullopt, row.seq_cst, 0, bound);
        EXPECT_EQ(reduced, every) << mode_name(mode) << " missed\n" << joined(difference(every, reduced))
                                  << "and saw beyond every\n" << joined(difference(reduced, every));
      }
    }
  }
}

// An execution in which every runnable thread sleeps is finished without
// new choices and reported at debug level.
TEST_F(ReductionTest, RedundantExecutionsAreCutAndLogged) {
  // Loads under a lock commute with each other; once their orders around the
  // write were tried, some schedules can only repeat them.
  const RecordedBody body = run_random({
      {{2, 0, std::memory_order_relaxed}, {0, 0, std::memory_order_acquire}},
      {{4, 0, std::memory_order_seq_cst}, {4, 0, std::memory_order_acquire}},
      {{4, 0, std::memory_order_seq_cst}},
  });
  const std::set<std::string> every = *outcomes(Reduction::Every, body);
  env.set("VORL_LOG", "vorl::rt::reduction=debug");
  for (const char* mode : {"sleep", "source"}) {
    SCOPED_TRACE(mode);
    env.set("VORL_REDUCTION", mode);
    Outcomes o;
    std::uint64_t cut = 0;
    const Logged l = run_logged([&] {
      body(o);
      o.finish();
      cut = rt::execution([](Execution& e) { return e.reduction->executions_cut; });
    });
    EXPECT_GT(cut, 0u);
    EXPECT_EQ(occurrences(l.output, "redundant execution cut at branch "), cut);
    EXPECT_EQ(occurrences(l.output, ": every runnable thread sleeps"), cut);
    EXPECT_EQ(o.seen(), every);
  }
  unsetenv("VORL_REDUCTION");
  EXPECT_EQ(occurrences(run_logged([&] {
                          Outcomes o;
                          body(o);
                        }).output,
                        "redundant execution"),
            0u);
}

// Shared pointers deliberately never released stay reachable from here, so
// that the sanitizer build's leak checker does not count them.
std::vector<void*>& kept() {
  static auto* k = new std::vector<void*>;
  return *k;
}

// Faulty bodies fail in every mode, with the same report; under a bound, in
// the reduced modes exactly when they fail in `every`.
TEST_F(ReductionTest, FaultyBodiesFailInEveryMode) {
  struct Row {
    int line;
    const char* name;
    std::function<void()> body;
    std::string failure;
  };
  const Row rows[] = {
      {__LINE__, "lost update needing one preemption",
       [] {
         auto x = std::make_shared<Raw>(0);
         auto add = [x] {
           const std::uint64_t v = x->load(relaxed);
           (void)x->rmw(relaxed, [v](std::uint64_t) { return v + 1; });
         };
         auto h = spawn(add);
         add();
         std::move(h).join();
         VORL_ASSERT_EQ(x->load(relaxed), 2u);
       },
       "assertion `left == right` failed\n  left: 1\n right: 2"},
      {__LINE__, "deadlock from lock order AB and BA",
       [] {
         auto a = std::make_shared<sync::Mutex<int>>(0);
         auto b = std::make_shared<sync::Mutex<int>>(0);
         auto h = spawn([a, b] {
           auto gb = b->lock().unwrap();
           auto ga = a->lock().unwrap();
         });
         {
           auto ga = a->lock().unwrap();
           auto gb = b->lock().unwrap();
         }
         std::move(h).join();
       },
       "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None)))]"},
      {__LINE__, "lock held across a join of a thread that takes it",
       [] {
         auto m = std::make_shared<sync::Mutex<int>>(0);
         auto h = spawn([m] { auto g = m->lock().unwrap(); });
         auto g = m->lock().unwrap();
         std::move(h).join();
       },
       "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None)))]"},
      {__LINE__, "shared pointer leaked in one interleaving only",
       [] {
         auto x = std::make_shared<AtomicU64>(0);
         sync::Arc<int> p(std::in_place, 1);
         sync::Arc<int> p1 = p.clone();
         auto h = spawn([x, p1 = std::move(p1)] {
           if (x->load(relaxed) == 1) kept().push_back(new sync::Arc<int>(p1.clone()));
         });
         x->fetch_add(1, relaxed);
         std::move(h).join();
       },
       "Arc leaked.\n  Index: 1"},
      {__LINE__, "counter wrong in one order of six",
       [] {
         auto x = std::make_shared<AtomicU64>(0);
         auto got = std::make_shared<std::array<std::uint64_t, 3>>();
         auto h1 = spawn([x, got] { (*got)[1] = x->fetch_add(1, relaxed); });
         auto h2 = spawn([x, got] { (*got)[2] = x->fetch_add(1, relaxed); });
         (*got)[0] = x->fetch_add(1, relaxed);
         std::move(h1).join();
         std::move(h2).join();
         const bool backwards = (*got)[2] == 0 && (*got)[1] == 1 && (*got)[0] == 2;
         VORL_ASSERT_EQ_MSG(backwards, false, "threads 2, 1, 0 in that order");
       },
       "assertion `left == right` failed: threads 2, 1, 0 in that order\n  left: true\n right: false"},
      {__LINE__, "condition variable wake-up lost when the flag is set without the lock",
       [] {
         auto m = std::make_shared<sync::Mutex<int>>(0);
         auto cv = std::make_shared<sync::Condvar>();
         auto ready = std::make_shared<AtomicU64>(0);
         auto h = spawn([cv, ready] {
           ready->store(1, relaxed);
           cv->notify_one();
         });
         {
           auto g = m->lock().unwrap();
           if (ready->load(relaxed) == 0) cv->wait(g);
         }
         std::move(h).join();
       },
       "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Terminated)]"},
      {__LINE__, "plain memory written by two threads without order",
       [] {
         auto c = std::make_shared<vorl::cell::Cell<int>>(0);
         auto x = std::make_shared<AtomicU64>(0);
         auto h = spawn([c, x] {
           if (x->load(relaxed) == 1) c->with_mut([](int& v) { ++v; });
         });
         c->with_mut([](int& v) { ++v; });
         x->store(1, relaxed);
         std::move(h).join();
       },
       "\nCausality violation: Concurrent write access and write access.\n    write: thread #0\n    write: thread #1\n"},
      {__LINE__, "deadlock from a write lock and a mutex taken in opposite orders",
       [] {
         auto rw = std::make_shared<sync::RwLock<int>>(0);
         auto a = std::make_shared<sync::Mutex<int>>(0);
         auto h = spawn([rw, a] {
           auto w = rw->write();
           auto g = a->lock().unwrap();
         });
         {
           auto g = a->lock().unwrap();
           auto r = rw->read();
         }
         std::move(h).join();
       },
       "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Blocked(Location(None)))]"},
      // A load that reads a write of a thread which loaded the same atomic
      // first: the reversal hides behind that thread's own load.
      {__LINE__, "a load reads another thread's store made after that thread's load",
       [] {
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([x] {
           (void)x->load(relaxed);
           x->store(1, relaxed);
         });
         VORL_ASSERT_EQ_MSG(x->load(relaxed), 0u, "the load read 1");
         std::move(h).join();
       },
       "assertion `left == right` failed: the load read 1\n  left: 1\n right: 0"},
      {__LINE__, "a load reads another thread's fetch_add made after that thread's load",
       [] {
         auto x = std::make_shared<StdAtomic>(0);
         auto h = spawn([x] {
           (void)x->load(relaxed);
           x->fetch_add(1, relaxed);
         });
         VORL_ASSERT_EQ_MSG(x->load(relaxed), 0u, "the load read 1");
         std::move(h).join();
       },
       "assertion `left == right` failed: the load read 1\n  left: 1\n right: 0"},
      {__LINE__, "an acquire load reads a store that broke the release sequence and sees stale data",
       [] {
         auto data = std::make_shared<StdAtomic>(0);
         auto flag = std::make_shared<StdAtomic>(0);
         auto writer = spawn([data, flag] {
           data->store(1, relaxed);
           flag->store(1, std::memory_order_release);
         });
         auto breaker = spawn([flag] {
           if (flag->load(relaxed) == 1) flag->store(2, relaxed);
         });
         if (flag->load(std::memory_order_acquire) == 2) VORL_ASSERT_EQ_MSG(data->load(relaxed), 1u, "stale data");
         std::move(writer).join();
         std::move(breaker).join();
       },
       "assertion `left == right` failed: stale data\n  left: 0\n right: 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.name << " (line " << row.line << ")");
    auto failure = [&row](Reduction mode, std::optional<std::uint64_t> bound) {
      return test::panic_message([&] {
        Builder b = Builder::new_();
        b.reduction = mode;
        b.preemption_bound = bound;
        b.trace = false;
        b.check(row.body);
      });
    };
    for (Reduction mode : {Reduction::None, Reduction::Sleep, Reduction::Source, Reduction::Every})
      EXPECT_EQ(failure(mode, std::nullopt), row.failure) << mode_name(mode);
    // Under a bound, where every interleaving within it fails (or none does),
    // so do the reduced modes.
    std::size_t found = 0;
    for (const std::uint64_t bound : BOUNDS) {
      const std::string every = failure(Reduction::Every, bound);
      if (every != "<no panic>") {
        EXPECT_EQ(every, row.failure) << "bound " << bound;
        ++found;
      }
      for (Reduction mode : {Reduction::Sleep, Reduction::Source})
        EXPECT_EQ(failure(mode, bound), every) << mode_name(mode) << ", bound " << bound;
    }
    EXPECT_GT(found, 0u);
    // The failing execution of a reduced exploration replays as recorded.
    auto buffer = std::make_shared<capture::Buffer>();
    {
      capture::Scope scope(buffer);
      EXPECT_EQ(test::panic_message([&] {
                  Builder b = Builder::new_();
                  b.reduction = Reduction::Source;
                  b.check(row.body);
                }),
                row.failure);
    }
    EXPECT_NE(buffer->data.find("replay: VORL_REPLAY="), std::string::npos) << buffer->data;
    EXPECT_EQ(buffer->data.find("does not fit"), std::string::npos) << buffer->data;
  }
}

// Three threads add to one counter; the check fails in the one order in
// which thread 2 adds first and thread 0 last.
void backwards_counter() {
  auto x = std::make_shared<AtomicU64>(0);
  auto got = std::make_shared<std::array<std::uint64_t, 3>>();
  auto h1 = spawn([x, got] { (*got)[1] = x->fetch_add(1, relaxed); });
  auto h2 = spawn([x, got] { (*got)[2] = x->fetch_add(1, relaxed); });
  (*got)[0] = x->fetch_add(1, relaxed);
  std::move(h1).join();
  std::move(h2).join();
  VORL_ASSERT_EQ_MSG((*got)[2] == 0 && (*got)[1] == 1 && (*got)[0] == 2, false, "threads 2, 1, 0 in that order");
}

// A failing check's report and replay token work in every mode: the token
// runs the failing execution alone, which fails with the same message and
// the same steps.
TEST_F(ReductionTest, ReplayTokenReproducesTheFailureInEveryMode) {
  struct Row {
    int line;
    const char* mode;  // VORL_REDUCTION
    const char* settings;  // the end of the report's settings line
  };
  const Row rows[] = {
      {__LINE__, "", "VORL_CHECKPOINT_INTERVAL=20000"},
      {__LINE__, "sleep", "VORL_CHECKPOINT_INTERVAL=20000 VORL_REDUCTION=sleep"},
      {__LINE__, "source", "VORL_CHECKPOINT_INTERVAL=20000 VORL_REDUCTION=source"},
      {__LINE__, "every", "VORL_CHECKPOINT_INTERVAL=20000 VORL_REDUCTION=every"},
  };
  const std::string failure =
      "assertion `left == right` failed: threads 2, 1, 0 in that order\n  left: true\n right: false";
  struct Run {
    std::string failure;
    std::string report;
    std::size_t executions = 0;
  };
  const auto run = [] {
    Run out;
    auto buffer = std::make_shared<capture::Buffer>();
    {
      capture::Scope scope(buffer);
      out.failure = test::model_failure([&out] {
        ++out.executions;
        backwards_counter();
      });
    }
    out.report = buffer->data;
    return out;
  };
  const auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return std::string();
    const std::size_t end = text.find(to, at + from.size());
    return text.substr(at + from.size(), end == std::string::npos ? std::string::npos : end - at - from.size());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "VORL_REDUCTION=" << row.mode << " (line " << row.line << ")");
    env.set("VORL_REDUCTION", row.mode);
    unsetenv("VORL_REPLAY");
    const Run check = run();
    ASSERT_EQ(check.failure, failure);
    // The failing execution ran once more for the report.
    EXPECT_EQ(check.report.rfind("vorl: the check failed at iteration " + std::to_string(check.executions - 1) + "\n",
                                 0),
              0u)
        << check.report;
    EXPECT_TRUE(between(check.report, "  settings: ", "\n").ends_with(row.settings)) << check.report;
    const std::string token = between(check.report, "  replay: VORL_REPLAY=", "\n");
    ASSERT_FALSE(token.empty()) << check.report;

    env.set("VORL_REPLAY", token);
    const Run again = run();
    EXPECT_EQ(again.failure, failure);
    EXPECT_EQ(again.executions, 1u);
    EXPECT_EQ(again.report.rfind("vorl: replayed execution failed\n", 0), 0u) << again.report;
    const std::string steps = between(check.report, "  steps", "  replay:");
    EXPECT_NE(steps.find("*"), std::string::npos) << "the failing order takes preemptions\n" << steps;
    EXPECT_EQ(between(again.report, "  steps", "  replay:"), steps);
    EXPECT_EQ(between(again.report, "  replay: VORL_REPLAY=", "\n"), token);
  }
}

}  // namespace
}  // namespace vorl::rt::reduction
