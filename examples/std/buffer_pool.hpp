// Reference-counted handles to buffers of a pool, guarded by a spin lock,
// written against the standard library. A Handle shares its buffer; the
// last one to let go returns the buffer to the pool, which clears it for
// its next user. The spin lock (test-and-test-and-set on an atomic_flag)
// guards each buffer's contents.
//
// kDecrementAfterLastUse = false plants a fault in Handle::consume(): it
// gives up its reference before its last read of the buffer, so another
// handle's release can recycle the buffer between the two.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "sync.hpp"

namespace app {

class SpinLock {
 public:
  void lock() {
    while (locked_.test_and_set(std::memory_order_acquire))
      while (locked_.test(std::memory_order_relaxed)) sync::this_thread::yield();
  }
  bool try_lock() { return !locked_.test_and_set(std::memory_order_acquire); }
  void unlock() { locked_.clear(std::memory_order_release); }

 private:
  sync::atomic_flag locked_;
};

template <std::size_t kBuffers, bool kDecrementAfterLastUse = true>
class BasicBufferPool {
  struct Buffer {
    SpinLock lock;
    sync::atomic<int> refs{0};
    int payload = 0;
    bool in_use = false;
  };

 public:
  class Handle {
   public:
    Handle() = default;
    Handle(const Handle& other) : pool_(other.pool_), buffer_(other.buffer_) {
      if (buffer_ != nullptr) buffer_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Handle(Handle&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), buffer_(std::exchange(other.buffer_, nullptr)) {}
    Handle& operator=(Handle other) noexcept {
      std::swap(pool_, other.pool_);
      std::swap(buffer_, other.buffer_);
      return *this;
    }
    ~Handle() { reset(); }

    explicit operator bool() const { return buffer_ != nullptr; }

    int read() const {
      std::lock_guard<SpinLock> guard(buffer_->lock);
      return buffer_->payload;
    }
    void write(int value) const {
      std::lock_guard<SpinLock> guard(buffer_->lock);
      buffer_->payload = value;
    }

    // Reads the buffer one last time and lets go of it.
    int consume() {
      if constexpr (kDecrementAfterLastUse) {
        const int value = read();
        reset();
        return value;
      } else {
        Buffer* buffer = buffer_;
        BasicBufferPool* pool = pool_;
        const bool last = buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
        pool_ = nullptr;
        buffer_ = nullptr;
        int value = 0;
        {
          std::lock_guard<SpinLock> guard(buffer->lock);
          value = buffer->payload;
        }
        if (last) pool->recycle(*buffer);
        return value;
      }
    }

    void reset() {
      if (buffer_ == nullptr) return;
      if (buffer_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_->recycle(*buffer_);
      pool_ = nullptr;
      buffer_ = nullptr;
    }

   private:
    friend class BasicBufferPool;
    Handle(BasicBufferPool* pool, Buffer* buffer) : pool_(pool), buffer_(buffer) {}
    BasicBufferPool* pool_ = nullptr;
    Buffer* buffer_ = nullptr;
  };

  // A handle to a free buffer, or an empty handle when every buffer is taken.
  Handle take() {
    std::lock_guard<SpinLock> guard(lock_);
    for (Buffer& b : buffers_) {
      if (b.in_use) continue;
      b.in_use = true;
      b.refs.store(1, std::memory_order_relaxed);
      return Handle(this, &b);
    }
    return Handle();
  }

 private:
  void recycle(Buffer& b) {
    {
      std::lock_guard<SpinLock> guard(b.lock);
      b.payload = 0;
    }
    std::lock_guard<SpinLock> guard(lock_);
    b.in_use = false;
  }

  SpinLock lock_;
  std::array<Buffer, kBuffers> buffers_;
};

template <std::size_t kBuffers>
using BufferPool = BasicBufferPool<kBuffers>;

}  // namespace app
