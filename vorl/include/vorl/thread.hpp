// Model threads: spawn and join.
//
// spawn() registers a new model thread (not a branch point): it is runnable
// but first runs when some later scheduling decision picks it. join() waits
// for the thread's result; everything the thread did before returning
// happens before everything the joiner does after join() returns. At most
// five model threads (the body's included) exist in one execution.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/notify.hpp"
#include "rt/recycle.hpp"
#include "rt/entry.hpp"

namespace vorl::rt {
namespace execution_ { class Execution; }
using execution_::Execution;
}  // namespace vorl::rt

namespace vorl::thread {

struct ThreadId {
  rt::thread::Id id;
  bool operator==(const ThreadId&) const = default;
};

struct Thread {
  ThreadId id;
  std::optional<std::string> name;
};

// The key of a model thread-local value; its address identifies it.
template <class T>
struct LocalKey {
  T (*init)();
};

// Holds each spawned thread's own Thread handle.
extern const LocalKey<Thread> CURRENT_THREAD_KEY;

// Stores the active thread's handle under CURRENT_THREAD_KEY and returns it.
Thread init_current(rt::Execution& execution, std::optional<std::string> name);

namespace detail {
// A spawned thread's name on its way into the thread. Its work is done out of
// line, so that a spawn compiles no string handling of its own.
class PendingName {
 public:
  explicit PendingName(const std::optional<std::string>& name);
  PendingName(PendingName&& other) noexcept : name_(std::exchange(other.name_, nullptr)) {}
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;
  ~PendingName() {
    if (name_ != nullptr) destroy(name_);
  }
  // Stores the running thread's handle, with this name, under
  // CURRENT_THREAD_KEY: the spawned thread's first step.
  void start() const;

 private:
  static void destroy(std::string* name) noexcept;
  std::string* name_ = nullptr;  // null: no name
};
}  // namespace detail

template <class T>
class JoinHandle {
 public:
  // Where the thread leaves its value; the handle and the thread share it.
  // Every model thread runs on one OS thread, one at a time: no lock.
  struct Slot {
    std::optional<T> value;
  };

  JoinHandle(std::shared_ptr<Slot> result, rt::notify::Notify notify, Thread thread)
      : result_(std::move(result)), notify_(notify), thread_(std::move(thread)) {}

  const Thread& thread() const noexcept { return thread_; }

  // Waits for the thread and returns its value.
  T join(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) && {
    notify_.wait(rt::caller_location(loc));
    std::optional<T> out;
    out.swap(result_->value);
    if (!out) panic("called `Option::unwrap()` on a `None` value");
    result_.reset();
    return std::move(*out);
  }

 private:
  std::shared_ptr<Slot> result_;
  rt::notify::Notify notify_;
  Thread thread_;
};

template <class F>
using SpawnResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                       std::invoke_result_t<F&>>;

template <class F>
JoinHandle<SpawnResult<F>> spawn_internal(F f, std::optional<std::string> name,
                                          std::optional<std::size_t> stack_size, rt::Location location) {
  using T = SpawnResult<F>;
  using Slot = typename JoinHandle<T>::Slot;
  // The block is recycled: a thread spawned in every execution takes the
  // slot its predecessor of the last execution freed.
  auto result = std::allocate_shared<Slot>(rt::recycle::Allocator<Slot>{});
  const rt::notify::Notify notify = rt::notify::Notify::new_(true, false);
  auto wrapper = [name_copy = detail::PendingName(name), slot = result, f = std::move(f), notify,
                  location]() mutable {
    name_copy.start();
    // The body's captures are released when it returns, before the result
    // is published.
    T value = [&]() -> T {
      F body = std::move(f);
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
        return std::monostate{};
      } else {
        return body();
      }
    }();
    slot->value.emplace(std::move(value));
    notify.notify(location);
    slot.reset();
  };
  rt::Task task = rt::Task::make([w = std::move(wrapper)]() mutable {
    {
      // The body's captures die here, on the model thread, before it ends.
      auto body = std::move(w);
      body();
    }
    rt::thread_done();
  });
  const rt::thread::Id id = rt::spawn_task(stack_size, std::move(task), location, notify.state.index);
  return JoinHandle<T>(std::move(result), notify, Thread{ThreadId{id}, std::move(name)});
}

// Gives up the processor: the scheduling decision runs the other runnable
// threads first and returns to this one only when none is left. A branch
// point. Spin-wait loops call it (or vorl::hint::spin_loop) in every turn.
inline void yield_now(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { rt::yield_now(loc); }

// Spawns a model thread running f; returns the handle to join it.
template <class F>
JoinHandle<SpawnResult<F>> spawn(F f, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  return spawn_internal(std::move(f), std::nullopt, std::nullopt,
                        rt::caller_location(loc));
}

}  // namespace vorl::thread
