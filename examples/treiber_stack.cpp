// A lock-free (Treiber) stack over a fixed pool of nodes, and the ABA problem.
//
// Node i holds the value i; the head and each node's `next` hold a node
// index (kNil for none). pop() reads the head and its successor, then swings
// the head to the successor with a compare-and-swap. Between the read and the
// swap, other threads may pop that node, pop its successor and push the node
// back: the head equals the value read again ("A, B, A"), so a plain
// compare-and-swap succeeds and installs a successor that is no longer on the
// stack. The fix tags the head with a counter that every successful swap
// bumps, so a head that came back is still a different word.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace {

using Word = std::uint64_t;
using vorl::sync::atomic::Atomic;

constexpr Word kNil = 0xffff'ffff;

Word index_of(Word head) { return head & 0xffff'ffff; }
Word tag_of(Word head) { return head >> 32; }

template <bool kTagged>
class Stack {
 public:
  void push(Word node) const {
    Word head = head_.load(std::memory_order_acquire);
    do {
      next_[node].store(index_of(head), std::memory_order_relaxed);
    } while (!head_.compare_exchange_strong(head, with(head, node), std::memory_order_acq_rel,
                                            std::memory_order_acquire));
  }

  std::optional<Word> pop() const {
    Word head = head_.load(std::memory_order_acquire);
    for (;;) {
      if (index_of(head) == kNil) return std::nullopt;
      const Word next = next_[index_of(head)].load(std::memory_order_relaxed);
      if (head_.compare_exchange_strong(head, with(head, next), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return index_of(head);
    }
  }

  // The values on the stack, top first (at most `limit`, in case of a cycle).
  std::vector<Word> contents(std::size_t limit) const {
    std::vector<Word> out;
    for (Word i = index_of(head_.load(std::memory_order_acquire)); i != kNil && out.size() < limit;
         i = next_[i].load(std::memory_order_acquire)) {
      out.push_back(i);
    }
    return out;
  }

 private:
  // The head word for `node` replacing `head`.
  static Word with(Word head, Word node) { return kTagged ? ((tag_of(head) + 1) << 32) | node : node; }

  // The stack starts holding node 0 on top of node 1.
  Atomic<Word> head_{0};
  std::array<Atomic<Word>, 2> next_{1, kNil};
};

// The stack holds 0 and 1. One thread pops once; meanwhile the main thread
// pops twice and pushes its first value back. Every value must end up in
// exactly one place: taken by one pop that kept it, or still on the stack.
template <bool kTagged>
void each_value_in_exactly_one_place() {
  vorl::model([] {
    vorl::sync::Arc<Stack<kTagged>> stack(std::in_place);
    auto popper = vorl::thread::spawn([s = stack.clone()] { return s->pop(); });
    const std::optional<Word> first = stack->pop();
    const std::optional<Word> second = stack->pop();
    if (first) stack->push(*first);
    const std::optional<Word> taken = std::move(popper).join();

    std::vector<int> seen(2, 0);
    for (const std::optional<Word>& v : {taken, second}) {
      if (v) ++seen[*v];
    }
    for (Word v : stack->contents(4)) ++seen[v];
    VORL_ASSERT_EQ_MSG(seen[0], 1, "value 0 is lost or in two places");
    VORL_ASSERT_EQ_MSG(seen[1], 1, "value 1 is lost or in two places");
  });
}

}  // namespace

VORL_TEST(treiber_stack, tagged_head_keeps_each_value_once) { each_value_in_exactly_one_place<true>(); }

VORL_TEST_SHOULD_FAIL(treiber_stack, untagged_head_suffers_aba, "is lost or in two places") {
  each_value_in_exactly_one_place<false>();
}
