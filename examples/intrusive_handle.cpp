// A hand-written reference-counted handle whose destructor frees what it
// shares, and a release that frees too early.
//
// Each handle's destructor decrements the count; the one that reaches zero
// frees the block (here: writes its payload, as a free would). Every
// holder's reads of the payload must happen before that free, so the
// decrement that finds zero has to acquire what the other decrements
// released. With a release-only decrement it does not: the free races with
// the other holder's last read. The race is found inside the destructor,
// which cannot throw; the check still fails with it, and the next test runs.
#include <atomic>
#include <cstdint>
#include <utility>

#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace {

struct Block {
  vorl::sync::atomic::Atomic<std::uint64_t> refs{1};
  vorl::cell::Cell<std::uint64_t> payload{0};
};

template <std::memory_order kDrop>
class Handle {
 public:
  explicit Handle(Block* block) : block_(block) {}
  Handle(const Handle& other) : block_(other.block_) { block_->refs.fetch_add(1, std::memory_order_relaxed); }
  Handle(Handle&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (block_ != nullptr && block_->refs.fetch_sub(1, kDrop) == 1)
      block_->payload.with_mut([](std::uint64_t& v) { v = 0; });  // the free
  }

  std::uint64_t read() const {
    return block_->payload.with([](const std::uint64_t& p) { return p; });
  }

 private:
  Block* block_;
};

// Two holders read and drop their handles at once.
template <std::memory_order kDrop>
void last_drop_frees_after_every_write() {
  vorl::model([] {
    Block block;
    auto t = [&block] {
      Handle<kDrop> mine(&block);
      auto other = vorl::thread::spawn([theirs = mine] { (void)theirs.read(); });
      (void)mine.read();
      return other;
    }();
    std::move(t).join();
  });
}

}  // namespace

VORL_TEST(intrusive_handle, acq_rel_drop_orders_every_read_before_the_free) {
  last_drop_frees_after_every_write<std::memory_order_acq_rel>();
}

VORL_TEST_SHOULD_FAIL(intrusive_handle, release_only_drop_races_with_the_free, "Causality violation") {
  last_drop_frees_after_every_write<std::memory_order_release>();
}
