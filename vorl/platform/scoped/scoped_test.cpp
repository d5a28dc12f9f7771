// Tests of the scoped thread-local slot: installation for one call, nesting,
// restoration on exceptions, and isolation between slots and OS threads.
#include "vorl/platform/scoped/scoped.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace vorl::scoped {
namespace {

// Checks that a slot shows the installed object only while its set call runs, comparing addresses
// as well as contents so that a copy would be noticed.
struct Value {
  int n = 0;
};
// Gives Slot<Value, OtherTag> a type, and so a thread-local pointer, of its own.
struct OtherTag {};

using S = Slot<Value>;

// Asks is_set first, because get requires it; -1 stands for an empty slot.
int read_from_nested_function() { return S::is_set() ? S::get().n : -1; }

TEST(Slot, InstalledForTheCallOnly) {
  Value v{1};
  EXPECT_FALSE(S::is_set());
  S::set(v, [&] {
    EXPECT_TRUE(S::is_set());
    EXPECT_EQ(&S::get(), &v);
    EXPECT_EQ(read_from_nested_function(), 1);
    // Writes through the slot reach the installed object.
    S::get().n = 5;
  });
  EXPECT_FALSE(S::is_set());
  EXPECT_EQ(v.n, 5);
  EXPECT_EQ(read_from_nested_function(), -1);
}

TEST(Slot, ReturnsWhatTheCallReturns) {
  Value v{3};
  EXPECT_EQ(S::set(v, [] { return S::get().n * 2; }), 6);
  int target = 0;
  // The lambda spells out int&, as it would otherwise return a copy; set must pass the reference
  // through unchanged.
  int& ref = S::set(v, [&]() -> int& { return target; });
  EXPECT_EQ(&ref, &target);
}

TEST(Slot, NestedSetRestoresTheOuterValue) {
  Value outer{1}, inner{2};
  S::set(outer, [&] {
    S::set(inner, [&] { EXPECT_EQ(read_from_nested_function(), 2); });
    EXPECT_EQ(&S::get(), &outer);
  });
  EXPECT_FALSE(S::is_set());
}

TEST(Slot, RestoresOnException) {
  Value outer{1}, inner{2};
  S::set(outer, [&] {
    // Caught within the outer call, where the slot must already hold `outer` again.
    EXPECT_THROW(S::set(inner, [] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(&S::get(), &outer);
  });
  EXPECT_THROW(S::set(outer, [] { throw 1; }), int);
  EXPECT_FALSE(S::is_set());
}

TEST(Slot, TagsAndThreadsAreSeparate) {
  using Other = Slot<Value, OtherTag>;
  Value v{1};
  S::set(v, [&] {
    EXPECT_FALSE(Other::is_set());
    // Starts as true, so the test fails if the thread never writes it.
    bool seen_on_other_thread = true;
    std::thread t([&] { seen_on_other_thread = S::is_set(); });
    t.join();
    EXPECT_FALSE(seen_on_other_thread);
  });
}

}  // namespace
}  // namespace vorl::scoped
