// Which of several blocked threads a wake-up of one picks: a choice of the
// path, recorded like the choice of a store. A load entry holds at most
// seven candidates; with more, the choice is made in rounds: six of the
// remaining candidates or "one after them", until one is picked. Each
// candidate is reached by exactly one sequence of choices.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <tuple>

#include "rt/engine/path.hpp"

namespace vorl::rt::sync_choice {

inline constexpr std::size_t MOST_PER_ENTRY = std::tuple_size_v<decltype(path::Load::values)>;

// The index of the chosen one of `n` (at least 2) candidates.
inline std::size_t choose_one(path::Path& path, std::size_t n) {
  static constexpr std::array<std::uint8_t, MOST_PER_ENTRY> SLOTS = [] {
    std::array<std::uint8_t, MOST_PER_ENTRY> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
  }();
  std::size_t base = 0;
  for (;;) {
    const std::size_t left = n - base;
    if (left < 2) return base;
    const std::size_t offered = left <= MOST_PER_ENTRY ? left : MOST_PER_ENTRY;
    if (path.wants_candidates()) path.push_load(std::span(SLOTS.data(), offered));
    const std::size_t c = path.branch_load();
    if (left <= MOST_PER_ENTRY || c + 1 < MOST_PER_ENTRY) return base + c;
    base += MOST_PER_ENTRY - 1;
  }
}

}  // namespace vorl::rt::sync_choice
