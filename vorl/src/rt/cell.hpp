// Records of the object kinds that have a layout but no operation yet:
// plain-memory cells, condition variables and reader-writer locks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "rt/access.hpp"
#include "rt/location.hpp"

namespace vorl::rt {

namespace cell {
struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::cell::State";
  Location created_location;
  std::size_t is_reading = 0;
  bool is_writing = false;
  vv::VersionVec read_access;
  vv::VersionVec write_access;
  location::LocationSet read_locations;
  location::LocationSet write_locations;
};
void debug_fmt(std::string& out, const State& s);
}  // namespace cell

namespace condvar {
// Waiters in arrival order; at most one entry per thread slot.
struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::condvar::State";
  std::optional<Access> last_access;
  std::array<thread::Id, THREAD_CAPACITY> waiters{};
  std::size_t waiters_len = 0;
};
}  // namespace condvar

namespace rwlock {
struct Read {
  std::array<bool, THREAD_CAPACITY> readers{};  // by thread index
};
struct Write {
  thread::Id writer;
};
using Locked = std::variant<Read, Write>;
struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::rwlock::State";
  std::optional<Locked> lock;
  std::optional<Access> last_access;
  Synchronize synchronize;
};
}  // namespace rwlock

}  // namespace vorl::rt
