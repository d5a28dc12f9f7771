// Vector clocks and the identities of executions and model threads.
//
// VersionVec holds one 16-bit counter per thread slot (10 bytes, by value).
// join is the componentwise maximum; every increment aborts on overflow.
// Joins and comparisons work on all five counters at once (lanes below).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rt/engine/common.hpp"

namespace vorl::rt {

namespace execution_ {
// One execution's identity: a process-wide counter starting at 46413762.
struct Id {
  std::size_t value = 0;
  static Id new_();
  bool operator==(const Id&) const = default;
};
}  // namespace execution_

namespace thread {
// A model thread: its execution and its index in that execution's thread set.
struct Id {
  execution_::Id execution_id;
  std::size_t id = 0;

  static Id new_(execution_::Id execution_id, std::size_t id) { return Id{execution_id, id}; }
  std::size_t as_usize() const noexcept { return id; }
  bool operator==(const Id&) const = default;
};
// "Id(3)"
void debug_fmt(std::string& out, const Id& id);
}  // namespace thread

namespace vv {

// Five 16-bit counters (one per thread slot) compared or combined at once.
// Only the first THREAD_CAPACITY counters take part.
namespace lanes {
using Counters = std::array<std::uint16_t, THREAD_CAPACITY>;
static_assert(THREAD_CAPACITY == 5, "the lane helpers handle five counters");

#if defined(__SSE2__)
inline __m128i load(const Counters& c) noexcept {
  std::uint64_t low = 0;
  std::memcpy(&low, c.data(), sizeof low);
  return _mm_insert_epi16(_mm_cvtsi64_si128(static_cast<long long>(low)), c[4], 4);
}
inline void store(Counters& c, __m128i v) noexcept {
  const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
  std::memcpy(c.data(), &low, sizeof low);
  c[4] = static_cast<std::uint16_t>(_mm_extract_epi16(v, 4));
}
// Two bits per counter of the byte mask; the first ten bits are the counters.
inline constexpr int USED = (1 << (2 * THREAD_CAPACITY)) - 1;
// Counters where a is above b, two mask bits each.
inline int above(__m128i a, __m128i b) noexcept {
  return ~_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(a, b), _mm_setzero_si128())) & USED;
}
#endif

// The lowest i with a[i] > b[i], or THREAD_CAPACITY when there is none.
inline std::size_t first_above(const Counters& a, const Counters& b) noexcept {
#if defined(__SSE2__)
  const int m = above(load(a), load(b));
  return m == 0 ? THREAD_CAPACITY : static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m))) / 2;
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (a[i] > b[i]) return i;
  return THREAD_CAPACITY;
#endif
}
// Whether some counter of a is above the same counter of b.
inline bool any_above(const Counters& a, const Counters& b) noexcept {
#if defined(__SSE2__)
  return above(load(a), load(b)) != 0;
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (a[i] > b[i]) return true;
  return false;
#endif
}
// a becomes the componentwise maximum of a and b.
inline void join(Counters& a, const Counters& b) noexcept {
#if defined(__SSE2__)
  const __m128i x = load(a);
  const __m128i y = load(b);
  store(a, _mm_add_epi16(y, _mm_subs_epu16(x, y)));
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (b[i] > a[i]) a[i] = b[i];
#endif
}
// Counters held ready for repeated comparisons (loaded once).
#if defined(__SSE2__)
using Loaded = __m128i;
inline Loaded loaded(const Counters& c) noexcept { return load(c); }
// Every counter of a at or below the same counter of b.
inline bool at_or_below(Loaded a, Loaded b) noexcept { return above(a, b) == 0; }
inline bool equal(Loaded a, Loaded b) noexcept { return (_mm_movemask_epi8(_mm_cmpeq_epi16(a, b)) & USED) == USED; }
#else
using Loaded = Counters;
inline Loaded loaded(const Counters& c) noexcept { return c; }
inline bool at_or_below(const Loaded& a, const Loaded& b) noexcept {
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (a[i] > b[i]) return false;
  return true;
}
inline bool equal(const Loaded& a, const Loaded& b) noexcept { return a == b; }
#endif

// Whether some counter i has stamps[i] != `unset` and stamps[i] <= clock[i].
inline bool any_at_or_below(const Counters& stamps, const Counters& clock, std::uint16_t unset) noexcept {
#if defined(__SSE2__)
  const __m128i s = load(stamps);
  const __m128i at_or_below = _mm_cmpeq_epi16(_mm_subs_epu16(s, load(clock)), _mm_setzero_si128());
  const __m128i is_unset = _mm_cmpeq_epi16(s, _mm_set1_epi16(static_cast<short>(unset)));
  return (_mm_movemask_epi8(_mm_andnot_si128(is_unset, at_or_below)) & USED) != 0;
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (stamps[i] != unset && stamps[i] <= clock[i]) return true;
  return false;
#endif
}
}  // namespace lanes

struct VersionVec {
  std::array<std::uint16_t, THREAD_CAPACITY> versions{};

  static VersionVec new_() { return {}; }

  void inc(thread::Id id) { versions.at(id.id) = checked_add<std::uint16_t>(versions.at(id.id), 1); }
  void join(const VersionVec& other) noexcept { lanes::join(versions, other.versions); }
  // The lowest index at which `other` is ahead of this clock.
  std::optional<std::size_t> ahead(const VersionVec& other) const noexcept {
    const std::size_t i = lanes::first_above(other.versions, versions);
    if (i == THREAD_CAPACITY) return std::nullopt;
    return i;
  }
  // Every counter at or below the same counter of `other`: `*this <= other`.
  bool le(const VersionVec& other) const noexcept { return !lanes::any_above(versions, other.versions); }
  // The counters in index order, each with the thread of `execution_id` it counts.
  std::array<std::pair<thread::Id, std::uint16_t>, THREAD_CAPACITY> versions_(execution_::Id execution_id) const {
    std::array<std::pair<thread::Id, std::uint16_t>, THREAD_CAPACITY> out{};
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) out[i] = {thread::Id::new_(execution_id, i), versions[i]};
    return out;
  }
  std::uint16_t operator[](thread::Id id) const { return versions.at(id.id); }
  std::uint16_t& operator[](thread::Id id) { return versions.at(id.id); }

  bool operator==(const VersionVec&) const = default;
  // Componentwise partial order; unordered when counters disagree in direction.
  std::partial_ordering operator<=>(const VersionVec& other) const noexcept {
    const bool above = lanes::any_above(versions, other.versions);
    const bool below = lanes::any_above(other.versions, versions);
    if (above && below) return std::partial_ordering::unordered;
    if (above) return std::partial_ordering::greater;
    if (below) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
  }
};
static_assert(sizeof(VersionVec) == 10, "a VersionVec is five 16-bit counters by value");

// "VersionVec { versions: [0, 0, 0, 0, 0] }"
void debug_fmt(std::string& out, const VersionVec& v);

}  // namespace vv
}  // namespace vorl::rt
