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
#include <utility>

#include "rt/arc.hpp"
#include "rt/rt.hpp"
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
    return from_std(std::make_shared<T>(std::move(value)), loc);
  }
  // A new pointer to a T built in place from `args` (for values that cannot move).
  template <class... Args>
  explicit Arc(InPlace in_place, Args&&... args)
      : Arc(from_std(std::make_shared<T>(std::forward<Args>(args)...), in_place.loc)) {}

  // Adopts `handle`, which must be the only handle to its value.
  static Arc from_std(std::shared_ptr<T> handle, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    if (handle.use_count() != 1) panic("Arc provided to `from_std` is not unique");
    const rt::Location location = rt::caller_location(loc);
    auto obj = std::make_shared<rt::arc::Arc>(rt::arc::Arc::new_(location));
    rt::execution([&](rt::Execution& e) {
      e.arc_objs.insert_or_assign(static_cast<const void*>(handle.get()), obj);
    });
    return Arc(std::move(obj), std::move(handle));
  }

  // Another pointer to the same value (a branch point).
  Arc clone(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    obj_->ref_inc(rt::caller_location(loc));
    return Arc(obj_, value_);
  }
  Arc(const Arc& other) : Arc(other.clone()) {}
  Arc(Arc&& other) noexcept = default;
  Arc& operator=(const Arc& other) {
    if (this != &other) *this = other.clone();
    return *this;
  }
  Arc& operator=(Arc&& other) noexcept(false) {
    if (this != &other) {
      release();
      obj_ = std::move(other.obj_);
      value_ = std::move(other.value_);
    }
    return *this;
  }
  // A failure of the release (the branch limit, say) is raised at this
  // thread's next branch point: a destructor never throws.
  ~Arc() {
    try {
      release();
    } catch (...) {
      rt::defer_failure(std::current_exception());
    }
  }

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  const T* get() const noexcept { return value_.get(); }

 private:
  Arc(std::shared_ptr<rt::arc::Arc> obj, std::shared_ptr<T> value) : obj_(std::move(obj)), value_(std::move(value)) {}

  void release() {
    if (!obj_) return;
    struct Drop {
      Arc& self;
      ~Drop() {
        self.obj_.reset();
        self.value_.reset();
      }
    } drop{*this};
    if (std::uncaught_exceptions() > 0) {
      // Unwinding a failure: release what the model can still take, and never
      // let a second failure replace the first.
      try {
        release_model();
      } catch (...) {
      }
    } else {
      release_model();
    }
  }

  void release_model() {
    // Releases have no call site in the test code: they record the position
    // of this routine.
    const rt::Location location = rt::caller_location(srcloc::SourceLocation::current());
    if (!obj_->ref_dec(location)) return;
    VORL_ASSERT_EQ_MSG(1L, value_.use_count(), "something odd is going on");
    unregister();
  }

  // Removes this value's registration; the removed handle goes after the
  // execution has been left.
  void unregister() {
    std::shared_ptr<rt::arc::Arc> removed = rt::execution([&](rt::Execution& e) {
      auto it = e.arc_objs.find(static_cast<const void*>(value_.get()));
      if (it == e.arc_objs.end()) panic("Arc object was removed before dropping last Arc");
      std::shared_ptr<rt::arc::Arc> handle = std::move(it->second);
      e.arc_objs.erase(it);
      return handle;
    });
  }

  std::shared_ptr<rt::arc::Arc> obj_;
  std::shared_ptr<T> value_;
};

}  // namespace vorl::sync
