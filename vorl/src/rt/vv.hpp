// Vector clocks and the identities of executions and model threads.
//
// VersionVec holds one 16-bit counter per thread slot (10 bytes, by value).
// join is the componentwise maximum; every increment aborts on overflow.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rt/common.hpp"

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

struct VersionVec {
  std::array<std::uint16_t, THREAD_CAPACITY> versions{};

  static VersionVec new_() { return {}; }

  void inc(thread::Id id) { versions.at(id.id) = checked_add<std::uint16_t>(versions.at(id.id), 1); }
  void join(const VersionVec& other) noexcept {
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
      if (other.versions[i] > versions[i]) versions[i] = other.versions[i];
  }
  // The lowest index at which `other` is ahead of this clock.
  std::optional<std::size_t> ahead(const VersionVec& other) const noexcept {
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
      if (versions[i] < other.versions[i]) return i;
    return std::nullopt;
  }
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
    std::partial_ordering result = std::partial_ordering::equivalent;
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i) {
      if (versions[i] == other.versions[i]) continue;
      const bool less = versions[i] < other.versions[i];
      if ((less && result == std::partial_ordering::greater) ||
          (!less && result == std::partial_ordering::less))
        return std::partial_ordering::unordered;
      result = less ? std::partial_ordering::less : std::partial_ordering::greater;
    }
    return result;
  }
};
static_assert(sizeof(VersionVec) == 10, "a VersionVec is five 16-bit counters by value");

// "VersionVec { versions: [0, 0, 0, 0, 0] }"
void debug_fmt(std::string& out, const VersionVec& v);

}  // namespace vv
}  // namespace vorl::rt
