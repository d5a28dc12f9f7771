// Model atomics for code under test, shaped like std::atomic.
//
// A load may return any store that coherence and the orderings allow; each
// possibility is explored in its own execution. Loads read only stores that
// have already been made. Read-modify-writes (fetch_*, exchange, a successful
// compare_exchange) are indivisible and act on the latest store; a plain
// store goes last in modification order; a failed compare_exchange is a load
// with the failure order of some store holding another value than expected.
//
// Happens-before: a release store (or a read-modify-write continuing its
// release sequence; a plain store by any thread ends it), read by an acquire
// load, makes everything the storing thread did before the store happen
// before everything the loading thread does after the load. A release fence
// followed by any store, and any load followed by an acquire fence, stand in
// for the release store and the acquire load. Orderings are std::memory_order
// values (consume counts as acquire).
//
// Values: integers, bool, pointers, enumerations, floating point, and any
// trivially copyable type. A type of at most 8 bytes travels as its bytes;
// a larger one as the index of its object representation in the atomic's
// own table of the representations it has held, so compare_exchange and
// wait compare object representations, padding included (traces show the
// index).
//
// Every operation is a branch point, except creation, fence and
// compiler_fence. Every one taking a trailing SourceLocation records the
// caller's position; the operators `++`, `--` and the conversion to T have
// no place for one and record none.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "rt/sync/atomic.hpp"
#include "rt/engine/entry.hpp"
#include "rt/engine/inline_vec.hpp"

namespace vorl::sync::atomic {

inline rt::Ordering to_ordering(std::memory_order order) noexcept {
  switch (order) {
    case std::memory_order_relaxed:
      return rt::Ordering::Relaxed;
    case std::memory_order_consume:
    case std::memory_order_acquire:
      return rt::Ordering::Acquire;
    case std::memory_order_release:
      return rt::Ordering::Release;
    case std::memory_order_acq_rel:
      return rt::Ordering::AcqRel;
    case std::memory_order_seq_cst:
      break;
  }
  return rt::Ordering::SeqCst;
}

namespace atomic {

// The generic handle behind the typed atomics; T converts to and from 64 bits.
template <class T>
class Atomic {
 public:
  explicit Atomic(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : obj_(rt::atomic::Atomic::new_(static_cast<std::uint64_t>(value),
                                      rt::caller_location(loc))) {}

  T load(std::memory_order order, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return static_cast<T>(obj_.load(rt::caller_location(loc), to_ordering(order)));
  }

  // Indivisibly replaces the value v by f(v); returns v.
  template <class F>
  T rmw(std::memory_order order, F f, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return try_rmw(order, order, [&](T v) -> std::optional<T> { return f(v); }, loc).value;
  }

  struct TryResult {
    T value;  // the value read
    bool ok;  // whether f produced a new value (which was stored)
  };
  // Indivisibly applies f to the value read: f returns the new value, or
  // nullopt to store nothing.
  template <class F>
  TryResult try_rmw(std::memory_order success, std::memory_order failure, F f,
                    srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    auto thunk = [](void* ctx, std::uint64_t current) -> std::optional<std::uint64_t> {
      std::optional<T> next = (*static_cast<F*>(ctx))(static_cast<T>(current));
      if (!next) return std::nullopt;
      return static_cast<std::uint64_t>(*next);
    };
    const auto r = obj_.rmw(rt::caller_location(loc), to_ordering(success),
                            to_ordering(failure), thunk, &f);
    return TryResult{static_cast<T>(r.read), r.ok};
  }

 private:
  rt::atomic::Atomic obj_;
};

}  // namespace atomic

namespace detail {

// The types an atomic can hold: those std::atomic takes.
template <class T>
concept Atomizable = std::is_trivially_copyable_v<T> && std::is_copy_constructible_v<T> &&
                     std::is_move_constructible_v<T> && std::is_copy_assignable_v<T> &&
                     std::is_move_assignable_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T>;

// Whether T travels as its own 64-bit form (else as a table index).
template <class T>
inline constexpr bool FITS = sizeof(T) <= sizeof(std::uint64_t);

// Where the bytes of a value smaller than 64 bits sit in its 64-bit form:
// in the low-order bytes, as they do for an integer.
template <class T>
inline constexpr std::size_t LOW_OFFSET =
    std::endian::native == std::endian::big ? sizeof(std::uint64_t) - sizeof(T) : 0;

// The 64-bit form of a value of at most 8 bytes: integers and enumerations
// through their unsigned type of the same width (so equal values have
// equal forms), pointers by address, anything else its bytes, zero-filled.
template <class T>
std::uint64_t to_bits(T v) noexcept {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return to_bits(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
  } else {
    const auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(v);
    std::uint64_t bits = 0;
    std::memcpy(reinterpret_cast<unsigned char*>(&bits) + LOW_OFFSET<T>, bytes.data(), sizeof(T));
    return bits;
  }
}
template <class T>
T from_bits(std::uint64_t bits) noexcept {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(bits));
  } else if constexpr (std::is_same_v<T, bool>) {
    return bits != 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(from_bits<std::underlying_type_t<T>>(bits));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
  } else {
    std::array<unsigned char, sizeof(T)> bytes{};
    std::memcpy(bytes.data(), reinterpret_cast<const unsigned char*>(&bits) + LOW_OFFSET<T>, sizeof(T));
    return std::bit_cast<T>(bytes);
  }
}

// The object representations a model atomic of a type wider than 64 bits
// has held, each once; the run time stores their indices. The first few
// live inside the atomic, so the usual handful costs no allocation.
template <class T>
class Interned {
 public:
  using Bytes = std::array<unsigned char, sizeof(T)>;
  // The index of v's representation, which is added if new.
  std::uint64_t intern(const T& v) {
    const Bytes b = std::bit_cast<Bytes>(v);
    const std::uint64_t i = find(b);
    if (i != NONE) return i;
    table_.push_back(Bytes(b));
    return table_.size() - 1;
  }
  // The index of v's representation, or NONE (held by no store) if new.
  std::uint64_t lookup(const T& v) const { return find(std::bit_cast<Bytes>(v)); }
  T at(std::uint64_t index) const { return std::bit_cast<T>(table_[static_cast<std::size_t>(index)]); }

  static constexpr std::uint64_t NONE = ~std::uint64_t{0};

 private:
  std::uint64_t find(const Bytes& b) const {
    for (std::size_t i = 0; i < table_.size(); ++i)
      if (table_[i] == b) return i;
    return NONE;
  }
  rt::InlineVec<Bytes, 4> table_;
};
// What a type of at most 64 bits keeps in place of a table.
struct NoTable {};

// The tag of the constructors the std-shaped wrappers build on.
struct Share {};
struct Refer {};

// An operand of an assignment operator, with the position of the expression
// that used the operator.
template <class T>
struct At {
  T value;
  srcloc::SourceLocation loc;
  At(T v, srcloc::SourceLocation l = srcloc::SourceLocation::current()) : value(v), loc(l) {}  // NOLINT
};

template <class T>
concept Arithmetic = std::integral<T> && !std::same_as<T, bool>;
// The types with fetch_add and fetch_sub, += and -=.
template <class T>
concept Additive = Arithmetic<T> || std::is_pointer_v<T> || std::floating_point<T>;
// The types with ++ and --.
template <class T>
concept Steppable = Arithmetic<T> || std::is_pointer_v<T>;

// The unsigned type integer arithmetic of an atomic wraps in.
template <class T>
struct UnsignedOf {
  using type = std::uintptr_t;
};
template <Arithmetic T>
struct UnsignedOf<T> {
  using type = std::make_unsigned_t<T>;
};

// Abort at `loc`: `order` is not an ordering a store, or a failed
// compare_exchange, can take.
[[noreturn]] void bad_store_ordering(std::memory_order order, srcloc::SourceLocation loc);
[[noreturn]] void bad_failure_ordering(std::memory_order order, srcloc::SourceLocation loc);

// The ordering of a store; a load ordering aborts at the caller's position.
inline rt::Ordering store_ordering(std::memory_order order, srcloc::SourceLocation loc) {
  if (order == std::memory_order_consume || order == std::memory_order_acquire ||
      order == std::memory_order_acq_rel)
    bad_store_ordering(order, loc);
  return to_ordering(order);
}

// The failure ordering of a compare-exchange; a release ordering aborts.
inline rt::Ordering failure_ordering(std::memory_order order, srcloc::SourceLocation loc) {
  if (order == std::memory_order_release || order == std::memory_order_acq_rel) bad_failure_ordering(order, loc);
  return to_ordering(order);
}

// The failure ordering the one-order compare_exchange derives from its order.
inline std::memory_order derived_failure(std::memory_order order) noexcept {
  if (order == std::memory_order_acq_rel) return std::memory_order_acquire;
  if (order == std::memory_order_release) return std::memory_order_relaxed;
  return order;
}

}  // namespace detail

// A model atomic of any type std::atomic takes, with the members of
// std::atomic<T>. Default orderings are seq_cst. Integers wrap; pointers
// step by whole elements; floating point adds as the type does.
template <class T>
  requires detail::Atomizable<T>
class Atomic {
  static constexpr std::memory_order SEQ_CST = std::memory_order_seq_cst;
  using Loc = srcloc::SourceLocation;
  // The operand of fetch_add/fetch_sub, += and -=: an element count for pointers.
  using Operand = std::conditional_t<std::is_pointer_v<T>, std::ptrdiff_t, T>;
  // The type integer arithmetic wraps in.
  using Unsigned = typename detail::UnsignedOf<T>::type;
  static constexpr bool FITS = detail::FITS<T>;

 public:
  using value_type = T;
  static constexpr bool is_always_lock_free = FITS;

  // An atomic holding T{} (zero, false, nullptr); creation is not a branch point.
  Atomic(Loc loc = Loc::current())  // NOLINT
    requires std::is_default_constructible_v<T>
      : Atomic(T{}, loc) {}
  Atomic(T value, Loc loc = Loc::current())  // NOLINT: converts like std::atomic
      : obj_(rt::atomic::Atomic::new_(bits(value), rt::caller_location(loc))) {}
  Atomic(const Atomic&) = delete;
  // Non-const parameter: `a = value` then picks the value assignment below.
  Atomic& operator=(Atomic&) = delete;

  bool is_lock_free() const noexcept { return FITS; }

  T load(std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const {
    return value(obj_.load(rt::caller_location(loc), to_ordering(order)));
  }
  void store(T value, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const {
    const rt::Ordering o = detail::store_ordering(order, loc);
    obj_.store(rt::caller_location(loc), bits(value), o);
  }
  // Stores `value`; returns the value it replaced.
  T exchange(T value, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const {
    return update(order, rt::caller_location(loc), [value](T) { return value; }, "exchange");
  }

  // If the value is `expected`, replaces it by `desired` and returns true;
  // otherwise writes the value read into `expected` and returns false. A
  // failure may read an older store that holds another value. The weak form
  // fails spuriously only with VORL_MAX_SPURIOUS_CAS set, at most that many
  // times per thread and execution.
  bool compare_exchange_strong(T& expected, T desired, std::memory_order success, std::memory_order failure,
                               Loc loc = Loc::current()) const {
    return compare_exchange(expected, desired, success, failure, false, loc);
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order order = SEQ_CST,
                               Loc loc = Loc::current()) const {
    return compare_exchange_strong(expected, desired, order, detail::derived_failure(order), loc);
  }
  bool compare_exchange_weak(T& expected, T desired, std::memory_order success, std::memory_order failure,
                             Loc loc = Loc::current()) const {
    return compare_exchange(expected, desired, success, failure, true, loc);
  }
  bool compare_exchange_weak(T& expected, T desired, std::memory_order order = SEQ_CST,
                             Loc loc = Loc::current()) const {
    return compare_exchange(expected, desired, order, detail::derived_failure(order), true, loc);
  }

  // Read-modify-writes; each returns the previous value.
  T fetch_add(Operand v, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const
    requires detail::Additive<T>
  {
    return update(order, rt::caller_location(loc), [v](T x) { return plus(x, v); }, "fetch_add");
  }
  T fetch_sub(Operand v, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const
    requires detail::Additive<T>
  {
    return update(order, rt::caller_location(loc), [v](T x) { return minus(x, v); }, "fetch_sub");
  }
  T fetch_and(T v, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const
    requires detail::Arithmetic<T>
  {
    return update(order, rt::caller_location(loc), [v](T x) { return wrap(to_u(x) & to_u(v)); }, "fetch_and");
  }
  T fetch_or(T v, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const
    requires detail::Arithmetic<T>
  {
    return update(order, rt::caller_location(loc), [v](T x) { return wrap(to_u(x) | to_u(v)); }, "fetch_or");
  }
  T fetch_xor(T v, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const
    requires detail::Arithmetic<T>
  {
    return update(order, rt::caller_location(loc), [v](T x) { return wrap(to_u(x) ^ to_u(v)); }, "fetch_xor");
  }

  // Blocks while the value is `old`: loads (a branch point) and, when it
  // reads `old`, waits for a notify_one/notify_all of another thread, then
  // loads again, reading a newer store if there is one. Waiting forever is
  // reported as a deadlock. Notifying carries no clock: only the loads
  // synchronise.
  void wait(T old, std::memory_order order = SEQ_CST, Loc loc = Loc::current()) const {
    obj_.wait(rt::caller_location(loc), lookup(old), to_ordering(order));
  }
  // Wakes one thread waiting on this atomic (which one is explored), or all
  // of them; a branch point either way.
  void notify_one(Loc loc = Loc::current()) const { obj_.notify(rt::caller_location(loc), false); }
  void notify_all(Loc loc = Loc::current()) const { obj_.notify(rt::caller_location(loc), true); }

  // The operators of std::atomic, all seq_cst; they return the new value
  // (the postfix forms: the previous one).
  operator T() const { return value(obj_.load(no_position(), rt::Ordering::SeqCst)); }  // NOLINT
  T operator=(detail::At<T> v) const {
    store(v.value, SEQ_CST, v.loc);
    return v.value;
  }
  T operator++() const requires detail::Steppable<T> { return plus(postfix(1), 1); }
  T operator--() const requires detail::Steppable<T> { return plus(postfix(-1), static_cast<Operand>(-1)); }
  T operator++(int) const requires detail::Steppable<T> { return postfix(1); }
  T operator--(int) const requires detail::Steppable<T> { return postfix(-1); }
  T operator+=(detail::At<Operand> v) const requires detail::Additive<T> {
    return plus(fetch_add(v.value, SEQ_CST, v.loc), v.value);
  }
  T operator-=(detail::At<Operand> v) const requires detail::Additive<T> {
    return minus(fetch_sub(v.value, SEQ_CST, v.loc), v.value);
  }
  T operator&=(detail::At<T> v) const requires detail::Arithmetic<T> {
    return wrap(to_u(fetch_and(v.value, SEQ_CST, v.loc)) & to_u(v.value));
  }
  T operator|=(detail::At<T> v) const requires detail::Arithmetic<T> {
    return wrap(to_u(fetch_or(v.value, SEQ_CST, v.loc)) | to_u(v.value));
  }
  T operator^=(detail::At<T> v) const requires detail::Arithmetic<T> {
    return wrap(to_u(fetch_xor(v.value, SEQ_CST, v.loc)) ^ to_u(v.value));
  }

 protected:
  // Another handle of the model atomic `other` stands for.
  Atomic(detail::Share, const Atomic& other) noexcept : obj_(other.obj_) {}
  // The model atomic standing for `object` in this execution (made with
  // the object's current value if there is none); its stores write through
  // to the object. (The builtin spares the header <memory>.)
  Atomic(detail::Refer, T& object, Loc loc)
    requires FITS
      : obj_(rt::atomic::Atomic::for_address(static_cast<void*>(__builtin_addressof(object)),
                                             static_cast<std::uint8_t>(sizeof(T)), bits(object),
                                             rt::caller_location(loc))) {}

 private:
  static Unsigned to_u(T x) noexcept { return static_cast<Unsigned>(x); }
  template <class X>
  static T wrap(X x) noexcept {
    return static_cast<T>(static_cast<Unsigned>(x));
  }
  // x + v and x - v: wrapping for integers, by elements (on addresses, so
  // that it never overflows) for pointers, as the type does for floating
  // point.
  static T plus(T x, Operand v) noexcept {
    if constexpr (std::is_pointer_v<T>) {
      const auto bytes = static_cast<std::uintptr_t>(v) * sizeof(std::remove_pointer_t<T>);
      return reinterpret_cast<T>(reinterpret_cast<std::uintptr_t>(x) + bytes);
    } else if constexpr (std::floating_point<T>) {
      return x + v;
    } else {
      return wrap(to_u(x) + to_u(v));
    }
  }
  static T minus(T x, Operand v) noexcept {
    if constexpr (std::is_pointer_v<T>) {
      return plus(x, static_cast<std::ptrdiff_t>(0 - static_cast<std::uintptr_t>(v)));
    } else if constexpr (std::floating_point<T>) {
      return x - v;
    } else {
      return wrap(to_u(x) - to_u(v));
    }
  }

  // The 64-bit form of a value to store (interned if T is wider).
  std::uint64_t bits(const T& v) const {
    if constexpr (FITS) {
      return detail::to_bits(v);
    } else {
      return table_.intern(v);
    }
  }
  // The 64-bit form of a value to compare with: for a wide T not yet
  // stored, a form no store holds.
  std::uint64_t lookup(const T& v) const {
    if constexpr (FITS) {
      return detail::to_bits(v);
    } else {
      return table_.lookup(v);
    }
  }
  T value(std::uint64_t b) const {
    if constexpr (FITS) {
      return detail::from_bits<T>(b);
    } else {
      return table_.at(b);
    }
  }

  // Operators without a caller position: still only inside a model.
  static rt::Location no_position(Loc loc = Loc::current()) {
    rt::location_enabled(loc);
    return rt::Location::disabled();
  }
  // x++ (delta 1) and x-- (delta -1): the previous value.
  T postfix(int delta) const {
    const Operand d = static_cast<Operand>(delta);
    return update(SEQ_CST, no_position(), [d](T x) { return plus(x, d); });
  }

  bool compare_exchange(T& expected, T desired, std::memory_order success, std::memory_order failure, bool weak,
                        Loc loc) const {
    const rt::Ordering f = detail::failure_ordering(failure, loc);
    const auto r = obj_.compare_exchange(rt::caller_location(loc), lookup(expected), bits(desired),
                                         to_ordering(success), f, weak);
    if (!r.ok) expected = value(r.read);
    return r.ok;
  }

  // A read-modify-write replacing the value x by f(x); returns x. `name`
  // is how traces call the operation.
  template <class F>
  T update(std::memory_order order, rt::Location location, F f, const char* name = nullptr) const {
    struct Ctx {
      const Atomic* self;
      F* f;
    } ctx{this, &f};
    auto thunk = [](void* p, std::uint64_t current) -> std::optional<std::uint64_t> {
      const Ctx& c = *static_cast<const Ctx*>(p);
      return c.self->bits((*c.f)(c.self->value(current)));
    };
    const rt::Ordering o = to_ordering(order);
    return value(obj_.rmw(location, o, o, thunk, &ctx, name).read);
  }

  // Declared before obj_: the constructor stores the initial value's index.
  [[no_unique_address]] mutable std::conditional_t<FITS, detail::NoTable, detail::Interned<T>> table_;
  rt::atomic::Atomic obj_;
};

// A fence: with acquire semantics, the release stores (or stores after a
// release fence) read by the thread's earlier loads now synchronise with it;
// with release semantics, every later store of the thread carries its clock
// as a release store would. seq_cst is acq_rel, and with VORL_SEQ_CST=strict
// also takes a place in the one total order of seq_cst operations. Not a
// branch point.
inline void fence(std::memory_order order, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  rt::atomic::fence(to_ordering(order), rt::caller_location(loc));
}

// A compiler-only fence: the model runs no compiler reordering, so it does
// nothing (and needs no model).
inline void compiler_fence(std::memory_order) noexcept {}

using AtomicBool = Atomic<bool>;
using AtomicI8 = Atomic<std::int8_t>;
using AtomicI16 = Atomic<std::int16_t>;
using AtomicI32 = Atomic<std::int32_t>;
using AtomicI64 = Atomic<std::int64_t>;
using AtomicIsize = Atomic<std::ptrdiff_t>;
using AtomicU8 = Atomic<std::uint8_t>;
using AtomicU16 = Atomic<std::uint16_t>;
using AtomicU32 = Atomic<std::uint32_t>;
using AtomicU64 = Atomic<std::uint64_t>;
using AtomicUsize = Atomic<std::size_t>;
template <class T>
using AtomicPtr = Atomic<T*>;

}  // namespace vorl::sync::atomic
