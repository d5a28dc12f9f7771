// The model reader-writer lock. Readers share the lock, a writer holds it
// alone; acquiring is a branch point (posting a Read or Write action), and a
// thread that cannot take the lock blocks until a release lets it. Releasing
// is not a branch point. A writer's release publishes its clock to every
// later holder; a reader's release publishes its clock to the later writers.
// The tries never block; a release is recorded so that a try that ran after
// it is also tried while the lock was still held. The timed and bounded
// forms of the tries are those of the model lock (rt/sync/mutex.hpp), per
// mode.
#pragma once

#include <array>
#include <optional>
#include <variant>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/operation.hpp"
#include "rt/engine/ref.hpp"

namespace vorl::rt::rwlock {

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
  // Published by writers' releases, joined by every acquisition.
  Synchronize synchronize;
  // Published by readers' releases, joined by writers' acquisitions.
  Synchronize readers_synchronize;
  std::optional<Access> last_release;
  // The latest release by a reader: a read acquisition after it is also
  // tried while that reader still held the lock, where the two overlap.
  std::optional<Access> last_read_release;
  // The tries that found the lock taken since its last release: the next
  // release by another thread could have come before each of them.
  PerThread failed_tries;
  // By thread index: the thread's pending operation on this lock is a try.
  std::array<bool, THREAD_CAPACITY> trying{};
  // By thread index: blocked in a wait that gives up when no thread can run;
  // gave up so. By mode (write 1), then thread index: a bounded try failed
  // since the thread's last successful one in that mode.
  std::array<bool, THREAD_CAPACITY> timed{};
  std::array<bool, THREAD_CAPACITY> timed_out{};
  std::array<std::array<bool, THREAD_CAPACITY>, 2> retrying{};

  // Whether a thread wanting `action` must wait.
  bool is_locked_for(Action action) const noexcept;
};

// The public face a lock's releases come from, for the report of a release
// by a thread that does not hold the lock.
enum class Face : std::uint8_t { RwLock, SharedMutex, StdSharedMutex, StdSharedTimedMutex };

struct RwLock {
  ObjectRef<State> state;

  // Not a branch point; `location` is where it is created (shown in traces).
  static RwLock new_(Location location);
  // Branch points; return holding the lock in the given mode.
  void acquire(Action action, Location location) const;
  // Branch points; take the lock in the given mode if it is available.
  bool try_acquire(Action action, Location location) const;
  // Branch points; as timed_acquire_lock and bounded_try_acquire_lock of the
  // model lock, in the given mode.
  bool timed_acquire(Action action, Location location) const;
  bool bounded_try_acquire(Action action, Location location) const;
  // Not branch points. Fail the check if the active thread does not hold the
  // lock in that mode.
  void release_read(Face face = Face::RwLock) const;
  void release_write(Face face = Face::RwLock) const;

 private:
  bool post_acquire(Action action, Location location) const;
  bool wait_acquire(Action action, Location location) const;
  bool bounded(Action action, Location location, bool timed) const;
  void release(bool was_writer, Face face) const;
};

}  // namespace vorl::rt::rwlock
