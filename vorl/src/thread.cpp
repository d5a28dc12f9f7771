// The current-thread key of spawned model threads.
#include "vorl/thread.hpp"

#include "rt/rt.hpp"

namespace vorl::thread {

const LocalKey<Thread> CURRENT_THREAD_KEY{[]() -> Thread { rt::unreachable(); }};

Thread init_current(rt::Execution& execution, std::optional<std::string> name) {
  const rt::thread::Id id = execution.threads.active_id();
  Thread thread{ThreadId{id}, std::move(name)};
  execution.threads.local_init(&CURRENT_THREAD_KEY, rt::Box::make(thread));
  return thread;
}

namespace detail {

PendingName::PendingName(const std::optional<std::string>& name) {
  if (name) name_ = new std::string(*name);
}

void PendingName::destroy(std::string* name) noexcept { delete name; }

void PendingName::start() const {
  std::optional<std::string> name;
  if (name_ != nullptr) name = *name_;
  rt::execution([&](rt::Execution& e) { (void)init_current(e, std::move(name)); });
}

}  // namespace detail

}  // namespace vorl::thread
