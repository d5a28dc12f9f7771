// The bodies of the model-checked tests, generic over the registry and the
// counter they exercise, so that the project's own tests can run the very
// same steps against faulty versions and show that the checks have teeth.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "vorl/assert.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace ostrel::scenarios {

inline constexpr auto RELAXED = std::memory_order_relaxed;

template <class Reg>
void same_key_interns_exactly_once() {
  vorl::sync::Arc<Reg> reg(std::in_place);
  vorl::sync::Arc<vorl::sync::atomic::AtomicUsize> creations(std::in_place, 0);
  vorl::sync::Arc<Reg> r1 = reg.clone();
  vorl::sync::Arc<vorl::sync::atomic::AtomicUsize> c1 = creations.clone();
  // Captures are released in reverse order of declaration: r1, then c1.
  auto t1 = vorl::thread::spawn([c1 = std::move(c1), r1 = std::move(r1)]() -> std::uint32_t {
    return r1->get_or_create(7, [&c1]() -> std::uint32_t {
      c1->fetch_add(1, RELAXED);
      return 100;
    });
  });
  const std::uint32_t v_main = reg->get_or_create(7, [&creations]() -> std::uint32_t {
    creations->fetch_add(1, RELAXED);
    return 100;
  });
  const std::uint32_t v1 = std::move(t1).join();
  VORL_ASSERT_EQ(v1, 100u);
  VORL_ASSERT_EQ(v_main, 100u);
  VORL_ASSERT_EQ_MSG(creations->load(RELAXED), 1u,
                     "make ran more than once for the same key → the shared resource would be duplicated");
  // creations, then reg, are released here (reverse order of declaration).
}

template <class Reg>
void distinct_keys_are_independent() {
  vorl::sync::Arc<Reg> reg(std::in_place);
  vorl::sync::Arc<Reg> r1 = reg.clone();
  auto t1 = vorl::thread::spawn([r1 = std::move(r1)]() -> std::uint32_t {
    return r1->get_or_create(1, []() -> std::uint32_t { return 11; });
  });
  const std::uint32_t v0 = reg->get_or_create(0, []() -> std::uint32_t { return 22; });
  const std::uint32_t v1 = std::move(t1).join();
  VORL_ASSERT_EQ(v0, 22u);
  VORL_ASSERT_EQ(v1, 11u);
}

template <class Counter>
void atomic_ids_are_unique() {
  vorl::sync::Arc<Counter> c(std::in_place, 0);
  vorl::sync::Arc<Counter> c1 = c.clone();
  auto t = vorl::thread::spawn([c1 = std::move(c1)]() -> std::uint64_t { return c1->fetch_add(1, RELAXED); });
  const std::uint64_t a = c->fetch_add(1, RELAXED);
  const std::uint64_t b = std::move(t).join();
  VORL_ASSERT_NE_MSG(a, b, "two concurrent fetch_add returned the same id");
}

}  // namespace ostrel::scenarios
