// A one-shot notification: notify() sets a flag that the next completed
// wait() consumes. Everything the notifier did before notify() happens before
// everything the waiter does after wait() returns. A notification given
// before the wait is remembered; joining a thread is built on this.
#pragma once

#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt::notify {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::notify::State";
  bool spurious = false;
  bool did_spur = false;
  bool seq_cst = false;
  bool notified = false;
  std::optional<Access> last_access;
  Synchronize synchronize;

  // Waits on this object may still wake up spuriously (once per execution).
  bool might_spur() const noexcept { return spurious && !did_spur; }
};

struct Notify {
  ObjectRef<State> state;

  static Notify new_(bool seq_cst, bool spurious);
  void notify(Location location) const;
  void wait(Location location) const;
};

}  // namespace vorl::rt::notify
