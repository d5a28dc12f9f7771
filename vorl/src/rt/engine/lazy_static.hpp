// Lazily initialised statics of one execution. The main model thread takes
// them when the test body returns and destroys them outside the execution.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "rt/engine/access.hpp"
#include "rt/engine/box.hpp"

namespace vorl::rt::lazy_static {

struct StaticKeyId {
  std::size_t value = 0;
  bool operator==(const StaticKeyId&) const = default;
};
struct StaticKeyHash {
  std::size_t operator()(const StaticKeyId& k) const noexcept { return std::hash<std::size_t>{}(k.value); }
};
struct StaticValue {
  Synchronize sync;
  Box v;
};
using Map = std::unordered_map<StaticKeyId, StaticValue, StaticKeyHash>;

struct Set {
  std::optional<Map> statics = Map{};

  static Set new_() { return {}; }
  // Takes the map out; aborts if it was already taken.
  Map drop() {
    if (!statics) panic("lazy_statics were dropped twice in one execution");
    Map out = std::move(*statics);
    statics.reset();
    return out;
  }
  void reset() {
    if (statics) panic("lazy_static was not dropped during execution");
    statics.emplace();
  }
};

}  // namespace vorl::rt::lazy_static
