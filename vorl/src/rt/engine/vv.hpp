// Vector clocks and the identities of executions and model threads.
//
// VersionVec holds one 32-bit counter per thread slot (20 bytes by value with
// the default five slots). join is the componentwise maximum; an increment
// past MAX_VERSION aborts with a message that names the limit. With five
// slots, joins and comparisons work on the first four counters at once and
// on the fifth alone (lanes below); with another capacity they are plain
// loops over the counters, which the compiler vectorises.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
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

// The largest value a counter takes: counters stay within the non-negative
// range of a signed 32-bit number, so that SSE2's signed comparisons order
// them. The values above stay free: stamps compared against clocks use the
// largest for "never" (atomic::NOT_SEEN).
inline constexpr std::uint32_t MAX_VERSION = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// Aborts the running model thread: a thread's counter would pass MAX_VERSION.
[[noreturn, gnu::cold, gnu::noinline]] void version_overflow();

// The 32-bit counters (one per thread slot) compared or combined at once.
// With five slots (the default capacity): the first four in one SSE2
// register, the fifth on its own. Otherwise the plain loops.
namespace lanes {
using Counters = std::array<std::uint32_t, THREAD_CAPACITY>;

#if defined(__SSE2__) && VORL_MAX_THREADS == 5
#define VORL_VV_LANES 1
#else
#define VORL_VV_LANES 0
#endif

#if VORL_VV_LANES
inline __m128i low(const Counters& c) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data())); }
// One mask bit per counter of the first four where a is above b.
inline int above(__m128i a, __m128i b) noexcept { return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, b))); }
#endif

// The lowest i with a[i] > b[i], or THREAD_CAPACITY when there is none.
inline std::size_t first_above(const Counters& a, const Counters& b) noexcept {
#if VORL_VV_LANES
  const int m = above(low(a), low(b));
  if (m != 0) return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  return a[4] > b[4] ? 4 : THREAD_CAPACITY;
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (a[i] > b[i]) return i;
  return THREAD_CAPACITY;
#endif
}
// Whether some counter of a is above the same counter of b.
inline bool any_above(const Counters& a, const Counters& b) noexcept {
#if VORL_VV_LANES
  return (above(low(a), low(b)) | static_cast<int>(a[4] > b[4])) != 0;
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (a[i] > b[i]) return true;
  return false;
#endif
}
// a becomes the componentwise maximum of a and b.
inline void join(Counters& a, const Counters& b) noexcept {
#if VORL_VV_LANES
  const __m128i x = low(a);
  const __m128i y = low(b);
  const __m128i y_above = _mm_cmpgt_epi32(y, x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a.data()),
                   _mm_or_si128(_mm_and_si128(y_above, y), _mm_andnot_si128(y_above, x)));
  if (b[4] > a[4]) a[4] = b[4];
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (b[i] > a[i]) a[i] = b[i];
#endif
}
// Counters held ready for repeated comparisons (loaded once).
#if VORL_VV_LANES
struct Loaded {
  __m128i first;
  std::uint32_t last;
};
inline Loaded loaded(const Counters& c) noexcept { return {low(c), c[4]}; }
// Every counter of a at or below the same counter of b.
inline bool at_or_below(const Loaded& a, const Loaded& b) noexcept {
  return (above(a.first, b.first) | static_cast<int>(a.last > b.last)) == 0;
}
// Every counter of a at or below the same counter of b, and some below.
inline bool below(const Loaded& a, const Loaded& b) noexcept {
  const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a.first, b.first)));
  const int over = above(a.first, b.first) | static_cast<int>(a.last > b.last);
  const int differ = (same ^ 0xF) | static_cast<int>(a.last != b.last);
  return over == 0 && differ != 0;
}
inline bool equal(const Loaded& a, const Loaded& b) noexcept {
  return ((_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a.first, b.first))) ^ 0xF) |
          static_cast<int>(a.last != b.last)) == 0;
}
#else
using Loaded = Counters;
inline Loaded loaded(const Counters& c) noexcept { return c; }
inline bool at_or_below(const Loaded& a, const Loaded& b) noexcept {
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (a[i] > b[i]) return false;
  return true;
}
inline bool below(const Loaded& a, const Loaded& b) noexcept { return at_or_below(a, b) && a != b; }
inline bool equal(const Loaded& a, const Loaded& b) noexcept { return a == b; }
#endif

// Whether some counter i has stamps[i] != `unset` and stamps[i] <= clock[i].
// Stamps are counters or `unset`, which may lie above MAX_VERSION.
inline bool any_at_or_below(const Counters& stamps, const Counters& clock, std::uint32_t unset) noexcept {
#if VORL_VV_LANES
  const __m128i s = low(stamps);
  const __m128i out = _mm_or_si128(_mm_cmpgt_epi32(s, low(clock)),
                                   _mm_cmpeq_epi32(s, _mm_set1_epi32(static_cast<int>(unset))));
  const int last = static_cast<int>(stamps[4] != unset && stamps[4] <= clock[4]);
  return ((_mm_movemask_ps(_mm_castsi128_ps(out)) ^ 0xF) | last) != 0;
#else
  for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
    if (stamps[i] != unset && stamps[i] <= clock[i]) return true;
  return false;
#endif
}
#undef VORL_VV_LANES
}  // namespace lanes

struct VersionVec {
  std::array<std::uint32_t, THREAD_CAPACITY> versions{};

  static VersionVec new_() { return {}; }

  void inc(thread::Id id) {
    std::uint32_t& v = versions.at(id.id);
    if (v >= MAX_VERSION) [[unlikely]]
      version_overflow();
    ++v;
  }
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
  std::array<std::pair<thread::Id, std::uint32_t>, THREAD_CAPACITY> versions_(execution_::Id execution_id) const {
    std::array<std::pair<thread::Id, std::uint32_t>, THREAD_CAPACITY> out{};
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) out[i] = {thread::Id::new_(execution_id, i), versions[i]};
    return out;
  }
  std::uint32_t operator[](thread::Id id) const { return versions.at(id.id); }
  std::uint32_t& operator[](thread::Id id) { return versions.at(id.id); }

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
static_assert(sizeof(VersionVec) == 4 * THREAD_CAPACITY, "a VersionVec is one 32-bit counter per thread slot, by value");

// "VersionVec { versions: [0, 0, 0, 0, 0] }"
void debug_fmt(std::string& out, const VersionVec& v);

}  // namespace vv
}  // namespace vorl::rt
