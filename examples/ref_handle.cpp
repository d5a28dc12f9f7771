// A reference-counted handle, and a release that leaks in one interleaving.
//
// Each holder releases its reference once; the release that drops the count
// to zero frees the resource. A single fetch-and-decrement tells exactly one
// releaser that it was last. Reading the count and decrementing it in two
// steps does not: two releasers can both read 2, both decrement, and neither
// frees the resource.
#include <cstdint>

#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace {

using vorl::sync::atomic::Atomic;

struct Resource {
  Atomic<std::uint64_t> refs{2};   // two holders
  Atomic<std::uint64_t> frees{0};  // how many times it was freed

  void free() const { frees.fetch_add(1, std::memory_order_relaxed); }

  // Correct: the decrement itself says who was last.
  void release() const {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free();
  }

  // Faulty: the check and the decrement are two steps.
  void release_in_two_steps() const {
    if (refs.load(std::memory_order_acquire) == 1) {
      free();
    } else {
      refs.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
};

// Two holders release at once; the resource is freed exactly once.
template <void (Resource::*kRelease)() const>
void freed_exactly_once() {
  vorl::model([] {
    vorl::sync::Arc<Resource> res(std::in_place);
    auto other = vorl::thread::spawn([r = res.clone()] { ((*r).*kRelease)(); });
    ((*res).*kRelease)();
    std::move(other).join();
    VORL_ASSERT_EQ_MSG(res->frees.load(std::memory_order_relaxed), 1u,
                       "the resource leaked or was freed twice");
  });
}

}  // namespace

VORL_TEST(ref_handle, fetch_and_decrement_frees_once) { freed_exactly_once<&Resource::release>(); }

VORL_TEST_SHOULD_FAIL(ref_handle, check_then_decrement_leaks, "the resource leaked") {
  freed_exactly_once<&Resource::release_in_two_steps>();
}
