// Double-checked lazy initialisation, and a fast path that reads the flag
// too weakly.
//
// get() returns the value when the `ready` flag is set and otherwise
// initialises it under a mutex, checking the flag again there. The flag is
// set with release after the value is written; the fast path must read it
// with acquire, or a thread may see the flag set and still read the value's
// old contents. (The value is a relaxed atomic standing in for plain memory.)
#include <cstddef>
#include <cstdint>

#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace {

using vorl::sync::atomic::Atomic;

template <std::memory_order kFastPath>
class Lazy {
 public:
  std::uint64_t get() const {
    if (ready_.load(kFastPath)) return value_.load(std::memory_order_relaxed);
    auto guard = init_.lock().unwrap();
    if (!ready_.load(std::memory_order_relaxed)) {
      ++*guard;  // how many times the value was made
      value_.store(42, std::memory_order_relaxed);
      ready_.store(true, std::memory_order_release);
    }
    return value_.load(std::memory_order_relaxed);
  }

  std::size_t inits() const { return *init_.lock().unwrap(); }

 private:
  Atomic<bool> ready_{false};
  Atomic<std::uint64_t> value_{0};
  vorl::sync::Mutex<std::size_t> init_{0};
};

// Two threads get the value at once: both see 42 and it was made once.
template <std::memory_order kFastPath>
void both_see_the_value_made_once() {
  vorl::model([] {
    vorl::sync::Arc<Lazy<kFastPath>> lazy(std::in_place);
    auto other = vorl::thread::spawn([l = lazy.clone()] { return l->get(); });
    const std::uint64_t mine = lazy->get();
    const std::uint64_t theirs = std::move(other).join();
    VORL_ASSERT_EQ_MSG(mine, 42u, "a thread saw the flag but not the value");
    VORL_ASSERT_EQ_MSG(theirs, 42u, "a thread saw the flag but not the value");
    VORL_ASSERT_EQ_MSG(lazy->inits(), 1u, "the value was made more than once");
  });
}

}  // namespace

VORL_TEST(lazy_init, acquire_fast_path_sees_the_value) { both_see_the_value_made_once<std::memory_order_acquire>(); }

VORL_TEST_SHOULD_FAIL(lazy_init, relaxed_fast_path_sees_the_flag_without_the_value,
                      "saw the flag but not the value") {
  both_see_the_value_made_once<std::memory_order_relaxed>();
}
