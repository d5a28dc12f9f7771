// Coroutine stacks: mapping with a guard region, and the per-OS-thread pool.
#include "vorl/platform/coro/stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vorl/platform/coro/sanitizers.hpp"

namespace vorl::coro::detail {
namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// GUARD_BYTES rounded up to whole pages.
std::size_t guard_size() noexcept {
  const std::size_t page = page_size();
  return (GUARD_BYTES + page - 1) / page * page;
}

void unmap(const Stack& stack) noexcept {
  valgrind_deregister_stack(stack.valgrind_id);
  ::munmap(stack.map_base, stack.map_size);
}

// Free stacks of one usable size.
struct Bucket {
  std::size_t usable = 0;
  std::vector<Stack> free;
};

struct Pool {
  std::vector<Bucket> buckets;
  std::size_t mapped = 0;
  bool thread_prepared = false;
  ThreadCleanup cleanup = nullptr;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  Bucket& bucket(std::size_t usable) {
    for (Bucket& b : buckets) {
      if (b.usable == usable) return b;
    }
    return buckets.emplace_back(Bucket{usable, {}});
  }
};

// Set when this thread's pool has been destroyed (thread exit): a coroutine
// destroyed later, by another thread_local's or a static's destructor, unmaps
// its stack directly instead of touching the dead pool.
thread_local bool t_pool_gone = false;

Pool& pool() {
  thread_local Pool p;
  return p;
}

Pool::~Pool() {
  for (Bucket& b : buckets) {
    for (const Stack& s : b.free) unmap(s);
  }
  if (cleanup != nullptr) cleanup();
  t_pool_gone = true;
}

Stack map_stack(std::size_t usable) {
  const std::size_t guard = guard_size();
  const std::size_t size = usable + guard;
  // Reserved, not committed: only the pages a coroutine touches take memory.
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "vorl::coro: cannot map a coroutine stack");
  }
  if (::mprotect(base, guard, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(base, size);
    throw std::system_error(error, std::generic_category(), "vorl::coro: cannot protect a coroutine stack's guard page");
  }
  Stack stack;
  stack.map_base = static_cast<std::byte*>(base);
  stack.map_size = size;
  stack.lo = stack.map_base + guard;
  stack.hi = stack.map_base + size;
  stack.valgrind_id = valgrind_register_stack(stack.lo, stack.hi);
  return stack;
}

}  // namespace

Stack acquire_stack(std::size_t words) {
  if (words == 0) throw std::invalid_argument("vorl::coro: a coroutine stack needs at least one word");
  const std::size_t page = page_size();
  // Room for the rounding and the guard region.
  if (words > (std::numeric_limits<std::size_t>::max() - page - guard_size()) / 8) {
    throw std::length_error("vorl::coro: coroutine stack size too large");
  }
  const std::size_t usable = (words * 8 + page - 1) / page * page;
  if (t_pool_gone) return map_stack(usable);

  Pool& p = pool();
  Bucket& b = p.bucket(usable);
  if (!b.free.empty()) {
    const Stack stack = b.free.back();
    b.free.pop_back();
    return stack;
  }
  const Stack stack = map_stack(usable);
  ++p.mapped;
  if (!p.thread_prepared) {
    p.thread_prepared = true;
    p.cleanup = prepare_thread_for_overflow_reports();
  }
  return stack;
}

void release_stack(const Stack& stack) noexcept {
  asan_unpoison(stack.lo, static_cast<std::size_t>(stack.hi - stack.lo));
  if (t_pool_gone) {
    unmap(stack);
    return;
  }
  try {
    pool().bucket(static_cast<std::size_t>(stack.hi - stack.lo)).free.push_back(stack);
  } catch (const std::bad_alloc&) {
    unmap(stack);
  }
}

PoolStats pool_stats() noexcept {
  PoolStats stats;
  if (t_pool_gone) return stats;
  const Pool& p = pool();
  stats.mapped = p.mapped;
  for (const Bucket& b : p.buckets) stats.pooled += b.free.size();
  return stats;
}

}  // namespace vorl::coro::detail
