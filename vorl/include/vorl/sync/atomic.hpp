// Model atomic integers.
//
// A load may return any store that coherence and the orderings allow; each
// possibility is explored in its own execution. Read-modify-writes are
// indivisible and act on the latest store. A release store (or a
// read-modify-write continuing a release sequence) read by an acquire load
// makes everything the storing thread did before it happen before everything
// the loading thread does after. Every operation is a branch point; creation
// is not. Orderings are std::memory_order values (consume counts as acquire).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rt/atomic.hpp"
#include "rt/rt.hpp"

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
// An integer model atomic: load and a wrapping fetch_add.
template <class T>
class AtomicInteger {
 public:
  explicit AtomicInteger(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : inner_(value, loc) {}
  T load(std::memory_order order, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return inner_.load(order, loc);
  }
  // Adds `v` (wrapping at the type's width); returns the previous value.
  T fetch_add(T v, std::memory_order order, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    return inner_.rmw(order, [v](T x) { return static_cast<T>(x + v); }, loc);
  }

 private:
  atomic::Atomic<T> inner_;
};
}  // namespace detail

// An unsigned, pointer-sized model atomic.
class AtomicUsize : public detail::AtomicInteger<std::size_t> {
 public:
  using AtomicInteger::AtomicInteger;
};

// An unsigned 64-bit model atomic.
class AtomicU64 : public detail::AtomicInteger<std::uint64_t> {
 public:
  using AtomicInteger::AtomicInteger;
};

}  // namespace vorl::sync::atomic
