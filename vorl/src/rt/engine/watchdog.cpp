// The watchdog thread and its report.
#include "rt/engine/watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vorl/platform/capture/capture.hpp"

namespace vorl::rt::watchdog {

namespace {

// How often the watchdog looks while some check is watched, and how many
// looks at no check at all it takes before it waits to be woken: a check's
// registration wakes it only then, so that checks in quick succession make
// no system call for it.
constexpr std::chrono::milliseconds TICK{250};
constexpr int IDLE_TICKS = 40;

// Never destroyed: the watchdog thread may still wait on it while the
// process exits.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Watch*> watches;
  bool started = false;
  // The watchdog waits to be woken by the next registration.
  bool asleep = false;
};

Registry& registry() {
  static Registry* const r = [] {
    auto* created = new Registry;
    // A child forked while the watchdog runs (a death test) has no watchdog
    // thread and none of the other threads' checks: it starts over. The
    // registry's lock is held across the fork, so that the child's copy is
    // in a known state.
    ::pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                     [] {
                       Registry& child = registry();
                       child.watches.clear();
                       child.started = false;
                       child.asleep = false;
                       child.mutex.unlock();
                     });
    return created;
  }();
  return *r;
}

std::string thread_name(pthread_t thread) {
  char name[64] = {};
  if (::pthread_getname_np(thread, name, sizeof name) != 0 || name[0] == '\0') return "(unnamed)";
  return name;
}

[[noreturn]] void run() {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  int idle = 0;
  for (;;) {
    if (r.watches.empty() && idle >= IDLE_TICKS) {
      r.asleep = true;
      r.changed.wait(lock, [&r] { return !r.watches.empty(); });
      r.asleep = false;
    }
    // A wake by a registration is not a look.
    if (r.changed.wait_for(lock, TICK) == std::cv_status::no_timeout) continue;
    idle = r.watches.empty() ? idle + 1 : 0;
    for (Watch* w : r.watches) {
      w->ticks.store(w->ticks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (w->period.count() <= 0) continue;
      const std::uint64_t progress = w->progress.load(std::memory_order_relaxed);
      if (progress != w->seen) {
        w->seen = progress;
        w->still = 0;
        continue;
      }
      if (static_cast<std::int64_t>(++w->still) * TICK < w->period) continue;
      // Nothing can unblock the check's thread; the report is the last
      // thing the process does.
      capture::write_all(STDERR_FILENO, report(*w, w->period) + "\n");
      ::_exit(EXIT_STATUS);
    }
  }
}

std::string position_text(const location::Position* p) {
  return std::string(p->file) + ":" + std::to_string(p->line) + ":" + std::to_string(p->col);
}

}  // namespace

void watch(Watch& w) {
  if (w.period.count() <= 0 && !w.ticking) return;
  w.os_thread = ::pthread_self();
  w.seen = w.progress.load(std::memory_order_relaxed);
  w.still = 0;
  Registry& r = registry();
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.watches.push_back(&w);
    if (!r.started) {
      std::thread(run).detach();
      r.started = true;
    }
    wake = r.asleep;
  }
  if (wake) r.changed.notify_one();
}

void unwatch(Watch& w) noexcept {
  if (w.period.count() <= 0 && !w.ticking) return;
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = std::find(r.watches.begin(), r.watches.end(), &w);
  if (it != r.watches.end()) r.watches.erase(it);
}

std::string report(const Watch& w, std::chrono::seconds stalled) {
  const std::uint32_t count = std::min<std::uint32_t>(w.threads.load(std::memory_order_relaxed), THREAD_CAPACITY);
  const std::uint32_t running = w.running.load(std::memory_order_relaxed);
  std::string out = "vorl: watchdog: the check on OS thread `" + thread_name(w.os_thread) + "` made no model operation for " +
                    std::to_string(stalled.count()) + " s (iteration " +
                    std::to_string(w.iteration.load(std::memory_order_relaxed)) + ")\n";
  for (std::uint32_t t = 0; t < count; ++t) {
    out += "  thread #" + std::to_string(t) + (t == running ? " (running)" : "") + ": ";
    const location::Position* at = w.last[t].load(std::memory_order_acquire);
    if (at != nullptr) {
      out += "last model operation at " + position_text(at);
    } else if (w.locations) {
      out += "no model operation with a position yet";
    } else {
      out += "position not recorded";
    }
    if (t == running && at != nullptr) out += "; it has run since without reaching another";
    out += "\n";
  }
  if (!w.locations) out += "  positions are recorded with VORL_LOCATION=1: run the check again with it to see them\n";
  out +=
      "  likely cause: a real lock (std::mutex, std::shared_mutex, ...) or a blocking system call in the code under "
      "test blocks the OS thread that runs every model thread of the check, so no other model thread can run to "
      "release it; use vorl::sync::Mutex, vorl::sync::RwLock, vorl::sync::Condvar and the other model primitives "
      "instead\n";
  out += "  the process ends with exit status " + std::to_string(EXIT_STATUS) +
         "; for a check that is only slow between model operations, set VORL_WATCHDOG to a longer period in seconds "
         "(0: no watchdog)";
  return out;
}

}  // namespace vorl::rt::watchdog
