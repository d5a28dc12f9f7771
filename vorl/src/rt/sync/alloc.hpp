// Tracked raw allocations: a record per allocation, dropped or leaked.
#pragma once

#include <optional>
#include <string>

#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt::alloc {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::alloc::State";
  Location allocated;
  bool is_dropped = false;

  std::optional<std::string> check_for_leaks(std::size_t index) const;
};
void debug_fmt(std::string& out, const State& s);

struct Allocation {
  Ref<State> state;
  // Marks the allocation dropped (at the destruction routine's position).
  void drop(SourceLocation loc = SourceLocation::current()) const;
};

}  // namespace vorl::rt::alloc
