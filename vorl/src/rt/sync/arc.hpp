// The reference count of a model shared pointer, as an object of its own:
// every increment and decrement is a branch point, every decrement publishes
// the releasing thread's clock, and the last one acquires them all.
#pragma once

#include <memory>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/operation.hpp"

namespace vorl::rt::arc {

enum class RefModify : std::uint8_t { RefInc, RefDec };

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::arc::State";

  std::size_t ref_cnt = 1;
  Location allocated;
  Synchronize synchronize;
  std::optional<Access> last_ref_inc;
  std::optional<Access> last_ref_dec;
  std::optional<Access> last_ref_inspect;
  std::optional<RefModify> last_ref_modification;

  // Leak report of the entry at `index`, if the count is not zero.
  std::optional<std::string> check_for_leaks(std::size_t index) const;
  const std::optional<Access>& last_dependent_access(const rt::Action& action) const;
  void set_last_access(const rt::Action& action, std::size_t path_id, const vv::VersionVec& version);
};

struct Arc {
  ObjectRef<State> state;

  // Registers a new count of 1 in the current execution; not a branch point.
  static Arc new_(Location location);
  void ref_inc(Location location) const;
  // True when the count reached zero. Does nothing (and returns false) when no
  // thread is active any more: the execution already ended in a failure.
  bool ref_dec(Location location) const;
  void branch(rt::Action action, Location location) const;
};

// What a handle needs to know of its value's type when it allocates the value
// itself.
struct ValueType {
  std::size_t size;
  std::size_t align;
  void (*destroy)(void* value) noexcept;
};

// One model shared pointer, whatever its value's type: the value's handle and
// the model count it shares with the other pointers to that value. The value
// is destroyed when the last pointer goes.
class Handle {
 public:
  Handle() = default;
  // The first pointer to `value`, which must be its only handle: a new count
  // of 1, registered in the current execution under the value's address (not
  // a branch point). `loc` is the caller's position.
  Handle(std::shared_ptr<const void> value, SourceLocation loc);
  // The same for a new value of `type` that `build(at, context)` constructs
  // at `at`.
  static Handle emplace(const ValueType& type, void (*build)(void* at, void* context), void* context,
                        SourceLocation loc);
  Handle(Handle&& other) noexcept = default;
  // Releases this pointer (a branch point), then takes `other`'s.
  Handle& operator=(Handle&& other) noexcept(false);
  // Releases this pointer; a failure of the release is raised at the thread's
  // next branch point.
  ~Handle();

  // Another pointer to the same value (a branch point).
  Handle clone(SourceLocation loc) const;
  const void* get() const noexcept { return value_.get(); }
  // False once moved from.
  bool live() const noexcept { return count_ != nullptr; }

 private:
  Handle(std::shared_ptr<Arc> count, std::shared_ptr<const void> value);
  void release();
  void release_model();

  std::shared_ptr<Arc> count_;
  std::shared_ptr<const void> value_;
};

}  // namespace vorl::rt::arc
