#include "rt/engine/recycle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vorl::rt::recycle {
namespace {

struct Block {
  long words[4];
};
struct Other {
  long words[4];
};

TEST(Recycle, AFreedBlockIsTakenAgainByTheNextAllocationOfItsType) {
  Allocator<Block> a;
  Block* first = a.allocate(1);
  a.deallocate(first, 1);
  // Another type of the same size has a list of its own.
  Allocator<Other> o;
  Other* other = o.allocate(1);
  EXPECT_NE(static_cast<void*>(other), static_cast<void*>(first));
  o.deallocate(other, 1);
  Block* again = a.allocate(1);
  EXPECT_EQ(again, first);
  a.deallocate(again, 1);
}

TEST(Recycle, KeepsABoundedNumberAndNeverHandsOutABlockTwice) {
  Allocator<Block> a;
  std::vector<Block*> live;
  for (std::size_t i = 0; i < 3 * KEPT; ++i) live.push_back(a.allocate(1));
  for (Block* p : live) a.deallocate(p, 1);
  std::vector<Block*> again;
  for (std::size_t i = 0; i < 3 * KEPT; ++i) again.push_back(a.allocate(1));
  for (std::size_t i = 0; i < again.size(); ++i)
    for (std::size_t j = i + 1; j < again.size(); ++j) EXPECT_NE(again[i], again[j]);
  for (Block* p : again) a.deallocate(p, 1);
}

TEST(Recycle, ArraysBypassTheList) {
  Allocator<Block> a;
  Block* one = a.allocate(1);
  a.deallocate(one, 1);
  Block* two = a.allocate(2);
  EXPECT_NE(two, one);
  a.deallocate(two, 2);
  EXPECT_EQ(a.allocate(1), one);
  a.deallocate(one, 1);
}

TEST(Recycle, SharedBlocksAndOtherThreadsHaveTheirOwnLists) {
  // The shape the result slots use: a shared block through allocate_shared.
  const void* first = nullptr;
  {
    auto p = std::allocate_shared<int>(Allocator<int>{}, 7);
    first = p.get();
  }
  auto q = std::allocate_shared<int>(Allocator<int>{}, 8);
  EXPECT_EQ(static_cast<const void*>(q.get()), first);
  EXPECT_EQ(*q, 8);

  // Another OS thread does not take the block this one keeps; what it keeps
  // is freed when it ends (the sanitizer build's leak checker sees to that).
  const void* kept = q.get();
  q.reset();
  const void* elsewhere = nullptr;
  std::thread([&elsewhere] {
    auto r = std::allocate_shared<int>(Allocator<int>{}, 9);
    elsewhere = r.get();
  }).join();
  EXPECT_NE(elsewhere, kept);
  auto s = std::allocate_shared<int>(Allocator<int>{}, 10);
  EXPECT_EQ(static_cast<const void*>(s.get()), kept);
}

TEST(Recycle, AKeptVectorGoesToTheNextTakerThatFitsInIt) {
  struct Row {
    int value;
  };
  std::vector<Row> first = take_vector<Row>(64);
  first.push_back({1});
  const Row* storage = first.data();
  first.clear();
  keep_vector(first);
  EXPECT_EQ(first.capacity(), 0u);  // nothing was kept before

  // A taker that needs more than is kept gets new storage; the kept one
  // stays for a taker it fits.
  std::vector<Row> larger = take_vector<Row>(128);
  EXPECT_NE(larger.data(), storage);
  EXPECT_GE(larger.capacity(), 128u);
  std::vector<Row> smaller = take_vector<Row>(16);
  EXPECT_EQ(smaller.capacity(), 64u);
  smaller.push_back({2});
  EXPECT_EQ(smaller.data(), storage);

  // Only the larger of two is kept; the other is handed back to the keeper.
  smaller.clear();
  keep_vector(smaller);
  larger.clear();
  keep_vector(larger);
  EXPECT_EQ(larger.capacity(), 64u);
  EXPECT_GE(take_vector<Row>(1).capacity(), 128u);
}

// Raw blocks come back for a request of the same rounded size and alignment
// only; a block is never handed out twice, and over-aligned blocks keep their
// alignment.
TEST(Recycle, RawBlocksAreReusedForTheSameSizeAndAlignment) {
  void* block = take(100, 16);
  give(block, 100, 16);
  void* over = take(100, 128);
  EXPECT_NE(over, block);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(over) % 128, 0u);
  void* larger = take(1000, 16);
  EXPECT_NE(larger, block);
  EXPECT_EQ(take(90, 16), block);  // the same rounded size
  give(over, 100, 128);
  EXPECT_EQ(take(100, 128), over);
  give(over, 100, 128);
  give(larger, 1000, 16);
  give(block, 90, 16);

  std::vector<void*> live;
  for (std::size_t i = 0; i < 3 * KEPT; ++i) live.push_back(take(64, 16));
  for (void* p : live) give(p, 64, 16);
  std::vector<void*> again;
  for (std::size_t i = 0; i < 3 * KEPT; ++i) again.push_back(take(64, 16));
  for (std::size_t i = 0; i < again.size(); ++i)
    for (std::size_t j = i + 1; j < again.size(); ++j) EXPECT_NE(again[i], again[j]);
  for (void* p : again) give(p, 64, 16);
}

}  // namespace
}  // namespace vorl::rt::recycle
