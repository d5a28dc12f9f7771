// The model condition variable. wait() releases a model lock and blocks in
// one step, so a notification cannot slip in between; a notification wakes
// waiters that are already blocked and is otherwise lost. notify_one() wakes
// one waiter, each possible choice explored; notify_all() wakes them all.
// A waiter may wake without a notification (spuriously, or by its timeout)
// as an explored alternative, at most once between two notifications it
// receives, so predicate loops stay finite. A timed waiter whose wait no
// thread can end times out instead of deadlocking. Notifying carries no
// clock: like the standard's, a woken waiter synchronises through the lock
// it re-acquires.
#pragma once

#include <array>
#include <optional>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/sync/mutex.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt {
namespace thread { class Set; }

namespace condvar {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::condvar::State";
  std::optional<Access> last_access;
  // Blocked waiters in arrival order.
  std::array<thread::Id, THREAD_CAPACITY> waiters{};
  std::size_t waiters_len = 0;
  // By thread index: waiting with a timeout; woken by its timeout; woke
  // without a notification since the last notification it received.
  std::array<bool, THREAD_CAPACITY> timed{};
  std::array<bool, THREAD_CAPACITY> timed_out{};
  std::array<bool, THREAD_CAPACITY> did_spur{};
  // By thread index: the object index of the lock the thread's current wait
  // uses, from its start until it stops waiting (and re-acquires the lock).
  std::array<std::optional<std::size_t>, THREAD_CAPACITY> wait_lock{};

  // Removes waiter number `k` (arrival order) and returns its thread.
  thread::Id remove_waiter(std::size_t k);
  bool is_waiting(std::size_t thread_index) const noexcept;
};

// How a wait ended.
enum class Wake : std::uint8_t { Notified, Spurious, TimedOut };

struct Condvar {
  ObjectRef<State> state;

  // Registers a condition variable in the current execution; not a branch
  // point. `location` is where it is created (shown in traces).
  static Condvar new_(Location location);
  // Releases `lock` (held by the caller), waits, and re-acquires it. With
  // `timed`, the wait may end by its timeout. Branch points: the wait itself
  // and the re-acquisition. Fails the check, naming `caller`, when the caller
  // does not hold `lock` or another thread's wait uses another lock: all
  // threads waiting at once must wait with the same lock. `op` names the
  // caller's operation in that report.
  Wake wait(const mutex::Mutex& lock, Location location, bool timed, const char* op = "wait",
            SourceLocation caller = SourceLocation::current()) const;
  // Branch points; wake one (an explored choice) or every blocked waiter.
  void notify_one(Location location) const;
  void notify_all(Location location) const;
};

}  // namespace condvar
}  // namespace vorl::rt
