// The model lock for code under test.
//
// lock() is a branch point; while one model thread holds the lock, others
// that want it block. The guard's end releases it (not a branch point).
// Everything a holder did before releasing happens before everything the next
// holder does after acquiring. A thread that locks a lock it already holds,
// or any cycle of waiting, is reported as a deadlock. try_lock() is a branch
// point that never blocks: it returns a guard when the lock is free, and
// both outcomes are explored wherever another thread's hold could overlap.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "rt/sync/misuse.hpp"
#include "rt/sync/mutex.hpp"
#include "rt/engine/entry.hpp"

namespace vorl::sync {

class Condvar;
template <class T>
class Mutex;

namespace detail {
// What a guard holds besides the model lock: nothing real. The model lock
// alone keeps the data exclusive. A real lock taken by a model thread would
// stay taken when the checker stops that thread for good (a deadlock, a
// failure it cannot throw), and a sanitizer would then see the lock at that
// address taken again in the next execution.
struct DataLock {
  void lock() noexcept {}
  void unlock() noexcept {}
};
}  // namespace detail

template <class T>
class MutexGuard {
 public:
  MutexGuard(const Mutex<T>* lock, std::unique_lock<detail::DataLock> data) : lock_(lock), data_(std::move(data)) {}
  MutexGuard(MutexGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), data_(std::move(o.data_)) {}
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard();

  // A moved-from guard may be destroyed; any other use of it fails the check.
  T& operator*() const { return value("operator*"); }
  T* operator->() const { return &value("operator->"); }

 private:
  friend class Condvar;
  T& value(const char* op) const {
    if (lock_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::MutexGuard, op);
    return lock_->value(data_);
  }
  const rt::mutex::Mutex& model_lock() const { return lock_->object_; }

  const Mutex<T>* lock_;
  std::optional<std::unique_lock<detail::DataLock>> data_;
};

// The outcome of lock(): always the success form holding a guard (a model
// lock is never poisoned).
template <class G>
class LockResult {
 public:
  explicit LockResult(G guard) : guard_(std::move(guard)) {}
  bool is_ok() const noexcept { return true; }
  G unwrap() && { return std::move(guard_); }

 private:
  G guard_;
};

template <class T>
class Mutex {
 public:
  explicit Mutex(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) : data_(std::move(value)) {
    object_ = rt::mutex::Mutex::new_(true, loc);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  LockResult<MutexGuard<T>> lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.acquire_lock(rt::caller_location(loc));
    return LockResult<MutexGuard<T>>(MutexGuard<T>(this, std::unique_lock<detail::DataLock>(data_lock_)));
  }

  // The guard if the lock was free; nothing (and no wait) if it was held.
  std::optional<MutexGuard<T>> try_lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!object_.try_acquire_lock(rt::caller_location(loc))) return std::nullopt;
    return std::optional<MutexGuard<T>>(std::in_place, this, std::unique_lock<detail::DataLock>(data_lock_));
  }

 private:
  friend class MutexGuard<T>;
  T& value(const std::optional<std::unique_lock<detail::DataLock>>& guard) const {
    if (!guard) panic("called `Option::unwrap()` on a `None` value");
    return data_;
  }
  void release() const { object_.release_lock(); }

  rt::mutex::Mutex object_;
  mutable detail::DataLock data_lock_;
  mutable T data_;
};

template <class T>
MutexGuard<T>::~MutexGuard() {
  if (lock_ == nullptr) return;
  data_.reset();
  if (std::uncaught_exceptions() > 0) {
    // Unwinding a failure: the lock is released if the model can still take
    // it, and a second failure never replaces the first.
    try {
      lock_->release();
    } catch (...) {
    }
    return;
  }
  // A failure of the release is raised at this thread's next branch point: a
  // destructor never throws.
  try {
    lock_->release();
  } catch (...) {
    rt::defer_failure(std::current_exception());
  }
}

}  // namespace vorl::sync
