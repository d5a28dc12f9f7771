// A fixed-size thread pool written against the standard library: workers
// take jobs from a queue under a mutex and sleep on a condition variable
// while it is empty; wait_idle() returns once every submitted job has run;
// the destructor stops the workers and joins them.
//
// kRecheckAfterWait = false plants a classic fault: the worker waits with
// `if` instead of `while`, so a spurious wake-up (or a job taken by another
// worker) finds the queue empty, and the worker mistakes that for the stop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "sync.hpp"

namespace app {

template <bool kRecheckAfterWait = true>
class BasicThreadPool {
 public:
  explicit BasicThreadPool(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
  }
  BasicThreadPool(const BasicThreadPool&) = delete;
  BasicThreadPool& operator=(const BasicThreadPool&) = delete;

  ~BasicThreadPool() {
    {
      std::lock_guard<sync::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (sync::thread& worker : workers_) worker.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard<sync::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      ++pending_;
    }
    work_.notify_one();
  }

  // Returns once every job submitted so far has run.
  void wait_idle() {
    std::unique_lock<sync::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<sync::mutex> lock(mutex_);
        if constexpr (kRecheckAfterWait) {
          while (!stop_ && jobs_.empty()) work_.wait(lock);
        } else {
          if (!stop_ && jobs_.empty()) work_.wait(lock);
        }
        if (jobs_.empty()) return;  // stopping, and nothing is left to run
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      bool idle = false;
      {
        std::lock_guard<sync::mutex> lock(mutex_);
        idle = --pending_ == 0;
      }
      if (idle) idle_.notify_all();
    }
  }

  sync::mutex mutex_;
  sync::condition_variable work_;
  sync::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t pending_ = 0;  // submitted and not yet finished
  bool stop_ = false;
  std::vector<sync::thread> workers_;
};

using ThreadPool = BasicThreadPool<>;

}  // namespace app
