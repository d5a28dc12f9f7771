// The model shared pointer.
//
// Every copy (clone) and every destruction (release) is a branch point. Each
// release publishes the releasing thread's clock; the last release acquires
// them all before the value is destroyed, so the destruction happens after
// every use that preceded any release. A pointer still alive when an
// execution ends is reported as "Arc leaked.".
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "rt/sync/arc.hpp"
#include "rt/sync/misuse.hpp"
#include "rt/engine/entry.hpp"
#include "vorl/assert.hpp"

namespace vorl::sync {

// Tag for in-place construction; captures the caller's position.
struct InPlace {
  srcloc::SourceLocation loc;
  InPlace(std::in_place_t, srcloc::SourceLocation l = srcloc::SourceLocation::current()) : loc(l) {}  // NOLINT
};

template <class T>
class Arc {
 public:
  // A new pointer to `value`.
  static Arc new_(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return Arc(emplace(loc, std::move(value)));
  }
  // A new pointer to a T built in place from `args` (for values that cannot move).
  template <class... Args>
  explicit Arc(InPlace in_place, Args&&... args) : Arc(emplace(in_place.loc, std::forward<Args>(args)...)) {}

  // Adopts `handle`, which must be the only handle to its value.
  static Arc from_std(std::shared_ptr<T> handle, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    if (handle.use_count() != 1) panic("Arc provided to `from_std` is not unique");
    return Arc(rt::arc::Handle(std::move(handle), loc));
  }

  // Another pointer to the same value (a branch point).
  Arc clone(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!handle_.live()) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Arc, "clone", loc);
    return Arc(handle_.clone(loc));
  }
  Arc(const Arc& other) : Arc(other.copy()) {}
  // A moved-from pointer may be destroyed, assigned to and moved; any other
  // use of it fails the check.
  Arc(Arc&& other) noexcept = default;
  Arc& operator=(const Arc& other) {
    if (this != &other) *this = other.copy();
    return *this;
  }
  // Releases this pointer first (a branch point).
  Arc& operator=(Arc&& other) noexcept(false) = default;
  // A failure of the release (the branch limit, say) is raised at this
  // thread's next branch point: a destructor never throws.
  ~Arc() = default;

  const T& operator*() const { return *value("operator*"); }
  const T* operator->() const { return value("operator->"); }
  const T* get(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!handle_.live()) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Arc, "get", loc);
    return static_cast<const T*>(handle_.get());
  }

 private:
  explicit Arc(rt::arc::Handle handle) : handle_(std::move(handle)) {}

  // The copy constructor's and copy assignment's clone: they have no place
  // for the caller's position.
  Arc copy() const {
    if (!handle_.live()) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Arc, "copy");
    return Arc(handle_.clone(srcloc::SourceLocation::current()));
  }
  const T* value(const char* op) const {
    if (!handle_.live()) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Arc, op);
    return static_cast<const T*>(handle_.get());
  }

  // The value is allocated by the library; only its construction and
  // destruction are compiled here.
  template <class... Args>
  static rt::arc::Handle emplace(srcloc::SourceLocation loc, Args&&... args) {
    auto build = [&](void* at) { ::new (at) T(std::forward<Args>(args)...); };
    using Build = decltype(build);
    static constexpr rt::arc::ValueType TYPE{sizeof(T), alignof(T), [](void* value) noexcept {
                                               static_cast<T*>(value)->~T();
                                             }};
    return rt::arc::Handle::emplace(
        TYPE, [](void* at, void* context) { (*static_cast<Build*>(context))(at); }, &build, loc);
  }

  rt::arc::Handle handle_;
};

}  // namespace vorl::sync
