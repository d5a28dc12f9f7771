// A fixed-size thread pool, and a caller that deadlocks it.
//
// Workers take jobs from a bounded queue under a lock and wait on a
// condition variable while it is empty; submit() waits while it is full, and
// wait_idle() until every submitted job has run. The destructor locks to set
// the stop flag, wakes the workers and joins them. A caller that holds a lock a job needs while it waits for that
// job deadlocks: the job cannot start, and the caller never stops waiting.
// The check reports the deadlock with the pool still on the caller's stack;
// the destructor that would lock it never runs in the deadlocked execution.
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"
#include "vorl/sync/arc.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/condvar.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace {

using vorl::sync::Arc;
using vorl::sync::Condvar;
using vorl::sync::Mutex;
using vorl::sync::atomic::Atomic;

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t workers, std::size_t capacity = 1) : capacity_(capacity) {
    for (std::size_t i = 0; i < workers; ++i)
      workers_.push_back(vorl::thread::spawn([s = shared_.clone()] { work(*s); }));
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ~ThreadPool() {
    shared_->state.lock().unwrap()->stop = true;
    shared_->changed.notify_all();
    for (auto& w : workers_) std::move(w).join();
  }

  void submit(std::function<void()> job) {
    {
      auto state = shared_->state.lock().unwrap();
      shared_->changed.wait(state, [this](const State& s) { return s.jobs.size() < capacity_; });
      state->jobs.push_back(std::move(job));
      ++state->pending;
    }
    shared_->changed.notify_all();
  }

  // Returns once every job submitted so far has run.
  void wait_idle() {
    auto state = shared_->state.lock().unwrap();
    shared_->changed.wait(state, [](const State& s) { return s.pending == 0; });
  }

 private:
  struct State {
    std::deque<std::function<void()>> jobs;
    std::size_t pending = 0;  // submitted and not yet finished
    bool stop = false;
  };
  struct Shared {
    Mutex<State> state{State{}};
    Condvar changed;
  };

  // Runs jobs until the pool stops and the queue is empty.
  static void work(const Shared& s) {
    for (;;) {
      std::function<void()> job;
      {
        auto state = s.state.lock().unwrap();
        s.changed.wait(state, [](const State& st) { return st.stop || !st.jobs.empty(); });
        if (state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // Room in the queue for a waiting submitter.
      s.changed.notify_all();
      job();
      {
        auto state = s.state.lock().unwrap();
        --state->pending;
      }
      s.changed.notify_all();
    }
  }

  std::size_t capacity_;
  Arc<Shared> shared_{std::in_place};
  std::vector<vorl::thread::JoinHandle<std::monostate>> workers_;
};

}  // namespace

// The job has run once wait_idle() returns, and the pool stops.
VORL_TEST(thread_pool, wait_idle_returns_after_the_job_ran) {
  vorl::model([] {
    Arc<Atomic<std::uint64_t>> done(std::in_place, 0);
    ThreadPool pool(1);
    pool.submit([d = done.clone()] { d->fetch_add(1, std::memory_order_relaxed); });
    pool.wait_idle();
    VORL_ASSERT_EQ(done->load(std::memory_order_relaxed), 1u);
  });
}

// The caller holds the lock the job needs while it waits for the job.
VORL_TEST_SHOULD_FAIL(thread_pool, waiting_for_a_job_under_its_lock_deadlocks, "deadlock; threads = [") {
  vorl::model([] {
    Arc<Mutex<int>> total(std::in_place, 0);
    ThreadPool pool(1);
    auto held = total->lock().unwrap();
    pool.submit([t = total.clone()] { *t->lock().unwrap() += 1; });
    pool.wait_idle();
  });
}
