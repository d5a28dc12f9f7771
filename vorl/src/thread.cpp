// The current-thread key of spawned model threads.
#include "vorl/thread.hpp"

namespace vorl::thread {

const LocalKey<Thread> CURRENT_THREAD_KEY{[]() -> Thread { rt::unreachable(); }};

Thread init_current(rt::Execution& execution, std::optional<std::string> name) {
  const rt::thread::Id id = execution.threads.active_id();
  Thread thread{ThreadId{id}, std::move(name)};
  execution.threads.local_init(&CURRENT_THREAD_KEY, rt::Box::make(thread));
  return thread;
}

}  // namespace vorl::thread
