// The atomics with the names, members and signatures of the standard
// library's: atomic<T>, atomic_ref<T>, atomic_flag, the fences, the free
// functions and the aliases, over the model atomics of vorl/sync/atomic.hpp
// (same semantics, same branch points: the wrappers add none).
//
// Every operation takes a trailing SourceLocation after the standard's
// parameters, so reports name the caller's line; the operators `++`, `--`
// and the conversion to T have no place for one and record none.
//
// atomic_ref<T> takes types of at most 8 bytes. The first atomic_ref made
// on an object in an execution makes a model atomic holding the object's
// current value (a store every thread may read, which synchronises with
// nothing); later ones, in any thread, find it, as long as the object still
// holds its latest value (else the object was written without it, and a
// new model atomic starts). Every store writes through to the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vorl/sync/atomic.hpp"

namespace vorl::std_ {

using std::memory_order;
using std::memory_order_acq_rel;
using std::memory_order_acquire;
using std::memory_order_consume;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

namespace atomic_detail {
using Loc = srcloc::SourceLocation;

// The member difference_type, for the types that have fetch_add.
template <class T>
struct DifferenceType {};
template <class T>
  requires((std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T>)
struct DifferenceType<T> {
  using difference_type = T;
};
template <class T>
struct DifferenceType<T*> {
  using difference_type = std::ptrdiff_t;
};
}  // namespace atomic_detail

template <class T>
class atomic : public sync::atomic::Atomic<T>, public atomic_detail::DifferenceType<T> {
  using Base = sync::atomic::Atomic<T>;
  using Loc = atomic_detail::Loc;

 public:
  using value_type = T;

  // Value-initialised (C++20).
  atomic(Loc loc = Loc::current())  // NOLINT
    requires std::is_default_constructible_v<T>
      : Base(T{}, loc) {}
  atomic(T desired, Loc loc = Loc::current()) : Base(desired, loc) {}  // NOLINT: converts like std::atomic
  atomic(const atomic&) = delete;
  // Non-const parameter: `a = value` then picks the value assignment.
  atomic& operator=(atomic&) = delete;
  using Base::operator=;
};

template <class T>
class atomic_ref : public sync::atomic::Atomic<T>, public atomic_detail::DifferenceType<T> {
  static_assert(sizeof(T) <= sizeof(std::uint64_t), "vorl::std_::atomic_ref takes types of at most 8 bytes");
  using Base = sync::atomic::Atomic<T>;
  using Loc = atomic_detail::Loc;

 public:
  using value_type = T;
  static constexpr std::size_t required_alignment =
      (sizeof(T) & (sizeof(T) - 1)) == 0 && sizeof(T) > alignof(T) ? sizeof(T) : alignof(T);

  explicit atomic_ref(T& object, Loc loc = Loc::current()) : Base(sync::atomic::detail::Refer{}, object, loc) {}
  atomic_ref(const atomic_ref& other) noexcept : Base(sync::atomic::detail::Share{}, other) {}
  atomic_ref& operator=(const atomic_ref&) = delete;
  using Base::operator=;
};

// A model atomic boolean; default-constructed (and by ATOMIC_FLAG_INIT) clear.
class atomic_flag {
  using Loc = atomic_detail::Loc;
  static constexpr memory_order SEQ_CST = memory_order_seq_cst;

 public:
  atomic_flag(Loc loc = Loc::current()) : flag_(false, loc) {}  // NOLINT
  // ATOMIC_FLAG_INIT is `{ 0 }`, a null pointer constant.
  atomic_flag(std::nullptr_t, Loc loc = Loc::current()) : flag_(false, loc) {}  // NOLINT
  atomic_flag(const atomic_flag&) = delete;
  atomic_flag& operator=(const atomic_flag&) = delete;

  bool test(memory_order order = SEQ_CST, Loc loc = Loc::current()) const { return flag_.load(order, loc); }
  // Sets the flag; returns whether it was set.
  bool test_and_set(memory_order order = SEQ_CST, Loc loc = Loc::current()) const {
    return flag_.exchange(true, order, loc);
  }
  void clear(memory_order order = SEQ_CST, Loc loc = Loc::current()) const { flag_.store(false, order, loc); }
  void wait(bool old, memory_order order = SEQ_CST, Loc loc = Loc::current()) const { flag_.wait(old, order, loc); }
  void notify_one(Loc loc = Loc::current()) const { flag_.notify_one(loc); }
  void notify_all(Loc loc = Loc::current()) const { flag_.notify_all(loc); }

 private:
  sync::atomic::Atomic<bool> flag_;
};

// Fences: the model's fence; a signal fence orders nothing the model runs.
inline void atomic_thread_fence(memory_order order, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  sync::atomic::fence(order, loc);
}
inline void atomic_signal_fence(memory_order) noexcept {}
template <class T>
T kill_dependency(T y) noexcept {
  return y;
}

// The free functions. The value parameters are not deduced (as the
// standard has them): `atomic_store(&a, 1)` works for atomic<long>.
template <class T>
using atomic_value_t = typename atomic<T>::value_type;

template <class T>
bool atomic_is_lock_free(const atomic<T>* a) noexcept {
  return a->is_lock_free();
}
template <class T>
void atomic_init(atomic<T>* a, atomic_value_t<T> v, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->store(v, memory_order_relaxed, loc);
}
template <class T>
void atomic_store(atomic<T>* a, atomic_value_t<T> v, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->store(v, memory_order_seq_cst, loc);
}
template <class T>
void atomic_store_explicit(atomic<T>* a, atomic_value_t<T> v, memory_order order,
                           atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->store(v, order, loc);
}
template <class T>
T atomic_load(const atomic<T>* a, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->load(memory_order_seq_cst, loc);
}
template <class T>
T atomic_load_explicit(const atomic<T>* a, memory_order order,
                       atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->load(order, loc);
}
template <class T>
T atomic_exchange(atomic<T>* a, atomic_value_t<T> v, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->exchange(v, memory_order_seq_cst, loc);
}
template <class T>
T atomic_exchange_explicit(atomic<T>* a, atomic_value_t<T> v, memory_order order,
                           atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->exchange(v, order, loc);
}
template <class T>
bool atomic_compare_exchange_weak(atomic<T>* a, atomic_value_t<T>* expected, atomic_value_t<T> desired,
                                  atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->compare_exchange_weak(*expected, desired, memory_order_seq_cst, memory_order_seq_cst, loc);
}
template <class T>
bool atomic_compare_exchange_strong(atomic<T>* a, atomic_value_t<T>* expected, atomic_value_t<T> desired,
                                    atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->compare_exchange_strong(*expected, desired, memory_order_seq_cst, memory_order_seq_cst, loc);
}
template <class T>
bool atomic_compare_exchange_weak_explicit(atomic<T>* a, atomic_value_t<T>* expected, atomic_value_t<T> desired,
                                           memory_order success, memory_order failure,
                                           atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->compare_exchange_weak(*expected, desired, success, failure, loc);
}
template <class T>
bool atomic_compare_exchange_strong_explicit(atomic<T>* a, atomic_value_t<T>* expected, atomic_value_t<T> desired,
                                             memory_order success, memory_order failure,
                                             atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return a->compare_exchange_strong(*expected, desired, success, failure, loc);
}

// fetch_add and fetch_sub take the difference type (an element count for
// pointers); the bitwise ones the value type.
#define VORL_STD_ATOMIC_FETCH(op, operand)                                                                       \
  template <class T>                                                                                             \
  T atomic_fetch_##op(atomic<T>* a, typename atomic<T>::operand v,                                               \
                      atomic_detail::Loc loc = atomic_detail::Loc::current()) {                                  \
    return a->fetch_##op(v, memory_order_seq_cst, loc);                                                          \
  }                                                                                                              \
  template <class T>                                                                                             \
  T atomic_fetch_##op##_explicit(atomic<T>* a, typename atomic<T>::operand v, memory_order order,                \
                                 atomic_detail::Loc loc = atomic_detail::Loc::current()) {                       \
    return a->fetch_##op(v, order, loc);                                                                         \
  }
VORL_STD_ATOMIC_FETCH(add, difference_type)
VORL_STD_ATOMIC_FETCH(sub, difference_type)
VORL_STD_ATOMIC_FETCH(and, value_type)
VORL_STD_ATOMIC_FETCH(or, value_type)
VORL_STD_ATOMIC_FETCH(xor, value_type)
#undef VORL_STD_ATOMIC_FETCH

template <class T>
void atomic_wait(const atomic<T>* a, atomic_value_t<T> old, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->wait(old, memory_order_seq_cst, loc);
}
template <class T>
void atomic_wait_explicit(const atomic<T>* a, atomic_value_t<T> old, memory_order order,
                          atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->wait(old, order, loc);
}
template <class T>
void atomic_notify_one(atomic<T>* a, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->notify_one(loc);
}
template <class T>
void atomic_notify_all(atomic<T>* a, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  a->notify_all(loc);
}

inline bool atomic_flag_test(const atomic_flag* f, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return f->test(memory_order_seq_cst, loc);
}
inline bool atomic_flag_test_explicit(const atomic_flag* f, memory_order order,
                                      atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return f->test(order, loc);
}
inline bool atomic_flag_test_and_set(atomic_flag* f, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return f->test_and_set(memory_order_seq_cst, loc);
}
inline bool atomic_flag_test_and_set_explicit(atomic_flag* f, memory_order order,
                                              atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  return f->test_and_set(order, loc);
}
inline void atomic_flag_clear(atomic_flag* f, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  f->clear(memory_order_seq_cst, loc);
}
inline void atomic_flag_clear_explicit(atomic_flag* f, memory_order order,
                                       atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  f->clear(order, loc);
}
inline void atomic_flag_wait(const atomic_flag* f, bool old, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  f->wait(old, memory_order_seq_cst, loc);
}
inline void atomic_flag_wait_explicit(const atomic_flag* f, bool old, memory_order order,
                                      atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  f->wait(old, order, loc);
}
inline void atomic_flag_notify_one(atomic_flag* f, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  f->notify_one(loc);
}
inline void atomic_flag_notify_all(atomic_flag* f, atomic_detail::Loc loc = atomic_detail::Loc::current()) {
  f->notify_all(loc);
}

using atomic_bool = atomic<bool>;
using atomic_char = atomic<char>;
using atomic_schar = atomic<signed char>;
using atomic_uchar = atomic<unsigned char>;
using atomic_short = atomic<short>;
using atomic_ushort = atomic<unsigned short>;
using atomic_int = atomic<int>;
using atomic_uint = atomic<unsigned int>;
using atomic_long = atomic<long>;
using atomic_ulong = atomic<unsigned long>;
using atomic_llong = atomic<long long>;
using atomic_ullong = atomic<unsigned long long>;
using atomic_char8_t = atomic<char8_t>;
using atomic_char16_t = atomic<char16_t>;
using atomic_char32_t = atomic<char32_t>;
using atomic_wchar_t = atomic<wchar_t>;
using atomic_int8_t = atomic<std::int8_t>;
using atomic_uint8_t = atomic<std::uint8_t>;
using atomic_int16_t = atomic<std::int16_t>;
using atomic_uint16_t = atomic<std::uint16_t>;
using atomic_int32_t = atomic<std::int32_t>;
using atomic_uint32_t = atomic<std::uint32_t>;
using atomic_int64_t = atomic<std::int64_t>;
using atomic_uint64_t = atomic<std::uint64_t>;
using atomic_int_least8_t = atomic<std::int_least8_t>;
using atomic_uint_least8_t = atomic<std::uint_least8_t>;
using atomic_int_least16_t = atomic<std::int_least16_t>;
using atomic_uint_least16_t = atomic<std::uint_least16_t>;
using atomic_int_least32_t = atomic<std::int_least32_t>;
using atomic_uint_least32_t = atomic<std::uint_least32_t>;
using atomic_int_least64_t = atomic<std::int_least64_t>;
using atomic_uint_least64_t = atomic<std::uint_least64_t>;
using atomic_int_fast8_t = atomic<std::int_fast8_t>;
using atomic_uint_fast8_t = atomic<std::uint_fast8_t>;
using atomic_int_fast16_t = atomic<std::int_fast16_t>;
using atomic_uint_fast16_t = atomic<std::uint_fast16_t>;
using atomic_int_fast32_t = atomic<std::int_fast32_t>;
using atomic_uint_fast32_t = atomic<std::uint_fast32_t>;
using atomic_int_fast64_t = atomic<std::int_fast64_t>;
using atomic_uint_fast64_t = atomic<std::uint_fast64_t>;
using atomic_intptr_t = atomic<std::intptr_t>;
using atomic_uintptr_t = atomic<std::uintptr_t>;
using atomic_size_t = atomic<std::size_t>;
using atomic_ptrdiff_t = atomic<std::ptrdiff_t>;
using atomic_intmax_t = atomic<std::intmax_t>;
using atomic_uintmax_t = atomic<std::uintmax_t>;
// Every operation of a model atomic is lock-free: the widest of those the
// hardware waits on.
using atomic_signed_lock_free = atomic<std::int64_t>;
using atomic_unsigned_lock_free = atomic<std::uint64_t>;

}  // namespace vorl::std_
