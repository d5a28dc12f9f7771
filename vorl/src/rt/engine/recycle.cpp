// Raw blocks kept per OS thread for reuse.
#include "rt/engine/recycle.hpp"

#include <new>

namespace vorl::rt::recycle {

namespace {

// Sizes are rounded up to this, so that blocks of nearby sizes serve each
// other's requests.
constexpr std::size_t GRAIN = 64;

// `size` is the rounded size, which is what `take` compares.
struct Kept {
  void* block;
  std::size_t size;
  std::size_t align;
};

// Owns the first `n` blocks, in no fixed order; a copy would free them twice.
struct RawList {
  std::array<Kept, KEPT> blocks{};
  std::size_t n = 0;
  RawList() = default;
  RawList(const RawList&) = delete;
  RawList& operator=(const RawList&) = delete;
  ~RawList();
};

// 1 and 64 give 64, 65 gives 128.
std::size_t rounded(std::size_t size) noexcept { return (size + GRAIN - 1) / GRAIN * GRAIN; }

void* heap_new(std::size_t size, std::size_t align) {
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(size, std::align_val_t(align));
  return ::operator new(size);
}

void heap_delete(void* block, std::size_t align) noexcept {
  // Must test the same condition as `heap_new`: a block from the aligned form of new has to go
  // back through the aligned delete.
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(block, std::align_val_t(align));
  } else {
    ::operator delete(block);
  }
}

RawList::~RawList() {
  // Set first, so that destructors running later in the thread's exit bypass this list.
  detail::t_closed = true;
  for (std::size_t i = 0; i < n; ++i) heap_delete(blocks[i].block, blocks[i].align);
}

RawList& raw_list() {
  static thread_local RawList list;
  return list;
}

}  // namespace

void* take(std::size_t size, std::size_t align) {
  size = rounded(size);
  if (!detail::t_closed) {
    RawList& list = raw_list();
    for (std::size_t i = list.n; i-- > 0;) {
      if (list.blocks[i].size == size && list.blocks[i].align == align) {
        void* block = list.blocks[i].block;
        // The last entry fills the gap, which keeps the used entries contiguous without shifting.
        list.blocks[i] = list.blocks[--list.n];
        return block;
      }
    }
  }
  return heap_new(size, align);
}

void give(void* block, std::size_t size, std::size_t align) noexcept {
  // Rounded as in `take`, so the caller passes the size it asked for.
  size = rounded(size);
  if (!detail::t_closed) {
    RawList& list = raw_list();
    if (list.n < KEPT) {
      list.blocks[list.n++] = Kept{block, size, align};
      return;
    }
  }
  // Reached when the list is full or already closed.
  heap_delete(block, align);
}

}  // namespace vorl::rt::recycle
