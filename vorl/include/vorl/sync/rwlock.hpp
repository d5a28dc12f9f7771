// The model reader-writer lock, in two faces: RwLock<T>, which holds the
// value it protects and hands out read and write guards, and shared_mutex,
// shaped like std::shared_mutex (usable with std::unique_lock and
// std::shared_lock).
//
// Any number of readers hold the lock together; a writer holds it alone.
// Acquiring is a branch point; a thread that cannot take the lock blocks
// until a release lets it. Releasing (the guard's end) is not a branch
// point. Everything a writer did before releasing happens before everything
// any later holder does after acquiring; everything a reader did before
// releasing happens before everything a later writer does. The tries never
// block; both their outcomes are explored wherever another thread's hold
// could overlap. Waiting cycles are reported as deadlocks.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "rt/engine/entry.hpp"
#include "rt/sync/misuse.hpp"
#include "rt/sync/rwlock.hpp"

namespace vorl::sync {

namespace detail {
// Releases a model reader-writer lock at scope end. A destructor never
// throws: a failure of the release is raised at this thread's next branch
// point, and while a failure unwinds, a second one never replaces the first.
inline void release_rwlock(const rt::rwlock::RwLock& lock, bool writer,
                           rt::rwlock::Face face = rt::rwlock::Face::RwLock) noexcept {
  try {
    writer ? lock.release_write(face) : lock.release_read(face);
  } catch (...) {
    if (std::uncaught_exceptions() == 0) rt::defer_failure(std::current_exception());
  }
}
}  // namespace detail

template <class T>
class RwLock;

// Shared access to the value while the guard lives.
template <class T>
class RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  RwLockReadGuard(const RwLockReadGuard&) = delete;
  RwLockReadGuard& operator=(const RwLockReadGuard&) = delete;
  RwLockReadGuard& operator=(RwLockReadGuard&&) = delete;
  ~RwLockReadGuard() {
    if (lock_ != nullptr) detail::release_rwlock(lock_->object_, false);
  }

  // A moved-from guard may be destroyed; any other use of it fails the check.
  const T& operator*() const { return value("operator*"); }
  const T* operator->() const { return &value("operator->"); }

 private:
  friend class RwLock<T>;
  explicit RwLockReadGuard(const RwLock<T>* lock) : lock_(lock) {}
  const T& value(const char* op) const {
    if (lock_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::RwLockReadGuard, op);
    return lock_->data_;
  }
  const RwLock<T>* lock_;
};

// Exclusive access to the value while the guard lives.
template <class T>
class RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  RwLockWriteGuard(const RwLockWriteGuard&) = delete;
  RwLockWriteGuard& operator=(const RwLockWriteGuard&) = delete;
  RwLockWriteGuard& operator=(RwLockWriteGuard&&) = delete;
  ~RwLockWriteGuard() {
    if (lock_ != nullptr) detail::release_rwlock(lock_->object_, true);
  }

  // A moved-from guard may be destroyed; any other use of it fails the check.
  T& operator*() const { return value("operator*"); }
  T* operator->() const { return &value("operator->"); }

 private:
  friend class RwLock<T>;
  explicit RwLockWriteGuard(const RwLock<T>* lock) : lock_(lock) {}
  T& value(const char* op) const {
    if (lock_ == nullptr) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::RwLockWriteGuard, op);
    return lock_->data_;
  }
  const RwLock<T>* lock_;
};

template <class T>
class RwLock {
 public:
  explicit RwLock(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::rwlock::RwLock::new_(rt::caller_location(loc))), data_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  RwLockReadGuard<T> read(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
    return RwLockReadGuard<T>(this);
  }
  RwLockWriteGuard<T> write(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
    return RwLockWriteGuard<T>(this);
  }
  std::optional<RwLockReadGuard<T>> try_read(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!object_.try_acquire(rt::rwlock::Action::Read, rt::caller_location(loc))) return std::nullopt;
    return std::optional<RwLockReadGuard<T>>(RwLockReadGuard<T>(this));
  }
  std::optional<RwLockWriteGuard<T>> try_write(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!object_.try_acquire(rt::rwlock::Action::Write, rt::caller_location(loc))) return std::nullopt;
    return std::optional<RwLockWriteGuard<T>>(RwLockWriteGuard<T>(this));
  }

 private:
  friend class RwLockReadGuard<T>;
  friend class RwLockWriteGuard<T>;
  rt::rwlock::RwLock object_;
  mutable T data_;
};

// std::shared_mutex's members over the model reader-writer lock. Unlocking a
// mode the caller does not hold fails the check at the caller's next branch
// point (unlock has no place for a failure: std::unique_lock's destructor
// calls it).
class shared_mutex {
 public:
  shared_mutex(srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::rwlock::RwLock::new_(rt::caller_location(loc))) {}
  shared_mutex(const shared_mutex&) = delete;
  shared_mutex& operator=(const shared_mutex&) = delete;

  void lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
  }
  bool try_lock(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.try_acquire(rt::rwlock::Action::Write, rt::caller_location(loc));
  }
  void unlock() { detail::release_rwlock(object_, true, rt::rwlock::Face::SharedMutex); }
  void lock_shared(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    object_.acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
  }
  bool try_lock_shared(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return object_.try_acquire(rt::rwlock::Action::Read, rt::caller_location(loc));
  }
  void unlock_shared() { detail::release_rwlock(object_, false, rt::rwlock::Face::SharedMutex); }

 private:
  rt::rwlock::RwLock object_;
};

}  // namespace vorl::sync
