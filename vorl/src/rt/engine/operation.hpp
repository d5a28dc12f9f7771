// The operation a model thread is about to perform at its branch point:
// which object, which action, and where the test code asked for it.
#pragma once

#include <string>
#include <variant>

#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt {

namespace arc { enum class Action : std::uint8_t { RefInc, RefDec, Inspect }; }
namespace atomic { enum class Action : std::uint8_t { Load, Store, Rmw }; }
namespace mpsc { enum class Action : std::uint8_t { MsgSend, MsgRecv }; }
namespace rwlock { enum class Action : std::uint8_t { Read, Write }; }
struct Opaque {
  bool operator==(const Opaque&) const = default;
};

// Variants in this order: Arc, Atomic, Channel, RwLock, Opaque.
using Action = std::variant<arc::Action, atomic::Action, mpsc::Action, rwlock::Action, Opaque>;

// The kind's action inside `a`; aborts when `a` holds another kind.
template <class A>
A action_as(const Action& a) {
  if (const A* p = std::get_if<A>(&a)) return *p;
  unreachable();
}

void debug_fmt(std::string& out, const Action& a);

struct Operation {
  Ref<void> obj;
  Action action = Opaque{};
  Location location;

  Ref<void> object() const noexcept { return obj; }
  Location location_() const noexcept { return location; }
};
void debug_fmt(std::string& out, const Operation& op);

}  // namespace vorl::rt
