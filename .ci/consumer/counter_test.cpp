#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

using Counter = vorl::sync::atomic::AtomicUsize;

// Two threads increment a shared counter: no increment is lost.
VORL_TEST(counter, increments_are_not_lost) {
  vorl::model([] {
    vorl::sync::Arc<Counter> n(std::in_place, 0);
    auto t = vorl::thread::spawn([n = n.clone()] { n->fetch_add(1, std::memory_order_relaxed); });
    n->fetch_add(1, std::memory_order_relaxed);
    std::move(t).join();
    VORL_ASSERT_EQ(n->load(std::memory_order_relaxed), 2u);
  });
}

// The same with a load and a separate write: an increment is lost in one
// interleaving, and the checker finds it.
VORL_TEST_SHOULD_FAIL(counter, load_then_store_loses_an_increment, "assertion `left == right` failed") {
  vorl::model([] {
    vorl::sync::Arc<Counter> n(std::in_place, 0);
    auto bump = [](const Counter& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); };
    auto t = vorl::thread::spawn([n = n.clone(), bump] { bump(*n); });
    bump(*n);
    std::move(t).join();
    VORL_ASSERT_EQ(n->load(std::memory_order_relaxed), 2u);
  });
}
