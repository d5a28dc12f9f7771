// Each test runs on a new thread named after it, with a capture::Scope on
// that thread unless capture is off; the result travels back over a channel.
// Ignored tests (and every test when tests are not run) never get a thread:
// their result is sent at once.
#include "run.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "abort.hpp"
#include "select.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/platform/capture/status.hpp"

namespace vorl::runner {
namespace {

using Clock = std::chrono::steady_clock;

class Channel {
 public:
  void send(CompletedTest test) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(test));
    }
    ready_.notify_one();
  }

  // The next result, or nothing when `deadline` passes first.
  std::optional<CompletedTest> receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto arrived = [&] { return !queue_.empty(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, arrived)) return std::nullopt;
    } else {
      ready_.wait(lock, arrived);
    }
    CompletedTest test = std::move(queue_.front());
    queue_.pop_front();
    return test;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CompletedTest> queue_;
};

// Linux keeps 15 bytes of a thread name; the cut never splits a character.
void set_thread_name(std::string_view name) {
  std::size_t len = std::min<std::size_t>(name.size(), 15);
  while (len > 0 && len < name.size() && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  const std::string cut(name.substr(0, len));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string abort_message(const AbortPayload& payload) {
  if (const auto* text = std::get_if<abort_payload::Text>(&payload)) return text->message;
  return "abort with a value of type `" + std::get<abort_payload::Opaque>(payload).type_name + "` (not text)";
}

// The report names where the abort was raised when the exception knows,
// else the test function's own position.
std::string report_for(const TestDesc& desc, const AbortPayload& payload) {
  if (const auto* text = std::get_if<abort_payload::Text>(&payload); text != nullptr && text->origin) {
    return abort_report(desc.name, text->origin->file, text->origin->line, text->origin->col, text->message);
  }
  return abort_report(desc.name, desc.source_file, desc.start_line, desc.start_col, abort_message(payload));
}

struct TestJob {
  std::size_t id = 0;
  TestDesc desc;
  TestFn fn = nullptr;
  bool nocapture = false;
  std::size_t capture_limit = 0;
  std::optional<TestTimeOptions> time_options;
};

void run_on_this_thread(const TestJob& job, Channel& channel) {
  CompletedTest done{job.id, job.desc, result::Failed{}, std::nullopt, {}};
  try {
    set_thread_name(job.desc.name);
    // Status lines of code run by the test (a check's progress) carry its name.
    const capture::status::Label label{std::string(job.desc.name)};
    auto buffer = std::make_shared<capture::Buffer>();
    buffer->limit = job.capture_limit;
    std::optional<AbortPayload> payload;
    {
      std::optional<capture::Scope> scope;
      if (!job.nocapture) scope.emplace(buffer);
      const auto start = Clock::now();
      payload = job.fn != nullptr ? call_catching(job.fn) : AbortPayload(abort_payload::Text{"the test has no function"});
      if (job.time_options) done.exec_time = Clock::now() - start;
      if (payload) capture::write_err(report_for(job.desc, *payload));
    }
    done.result = calc_result(job.desc, payload, job.time_options, done.exec_time);
    std::lock_guard lock(buffer->mutex);
    done.stdout_bytes = buffer->take("raise VORL_TEST_CAPTURE_LIMIT to keep more, 0 keeps all");
  } catch (...) {
    // Only the runner's own bookkeeping can get here (out of memory); the test
    // is reported as failed rather than lost.
    done.result = result::FailedMsg{"the runner failed while finishing this test"};
  }
  channel.send(std::move(done));
}

// Starts `test`; returns whether it got a thread (ignored tests do not).
bool start_test(const RunConfig& config, std::size_t id, const TestDescAndFn& test,
                const std::shared_ptr<Channel>& channel, ThreadSet& threads) {
  const TestOpts& opts = *config.opts;
  if (test.desc.ignore || !opts.run_tests) {
    channel->send(CompletedTest{id, test.desc, result::Ignored{}, std::nullopt, {}});
    return false;
  }
  TestJob job{id, test.desc, test.testfn, opts.nocapture, opts.capture_limit, opts.time_options};
  try {
    threads.add(id, std::thread([job = std::move(job), channel] { run_on_this_thread(job, *channel); }));
  } catch (const std::system_error& e) {
    throw RunnerAbort(std::string("failed to spawn thread to run test: ") + e.what());
  }
  return true;
}

struct Watched {
  std::size_t id;
  TestDesc desc;
  Clock::time_point deadline;
};

}  // namespace

ThreadSet::~ThreadSet() {
  for (auto& [id, thread] : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void ThreadSet::add(std::size_t id, std::thread thread) { threads_.emplace(id, std::move(thread)); }

void ThreadSet::join(std::size_t id) {
  const auto it = threads_.find(id);
  if (it == threads_.end()) return;
  if (it->second.joinable()) it->second.join();
  threads_.erase(it);
}

void run_tests(const RunConfig& config, TestTable tests, const EventHandler& notify, ThreadSet& threads) {
  const TestOpts& opts = *config.opts;
  std::size_t table_size = 0;
  for (const auto* test : tests) table_size += test != nullptr ? 1 : 0;
  std::vector<TestDescAndFn> selected = filter_tests(opts, tests);
  std::optional<std::uint64_t> seed = opts.shuffle_seed;
  if (!seed && opts.shuffle) seed = seed_from_clock();
  notify(event::Filtered{selected.size(), table_size - selected.size(), seed});
  if (seed) shuffle_tests(*seed, selected);

  auto channel = std::make_shared<Channel>();
  auto stops_run = [&](const CompletedTest& test) { return opts.fail_fast && is_failure(test.result); };

  if (config.concurrency <= 1) {
    for (std::size_t id = 0; id < selected.size(); ++id) {
      notify(event::Wait{selected[id].desc});
      start_test(config, id, selected[id], channel, threads);
      CompletedTest done = *channel->receive(std::nullopt);
      threads.join(done.id);
      const bool stop = stops_run(done);
      notify(event::Result{std::move(done)});
      if (stop) return;
    }
    return;
  }

  std::size_t next = 0;
  std::size_t pending = 0;
  std::deque<Watched> watched;  // running tests not yet reported as long-running, by start
  while (pending > 0 || next < selected.size()) {
    while (pending < config.concurrency && next < selected.size()) {
      const std::size_t id = next++;
      notify(event::Wait{selected[id].desc});
      if (start_test(config, id, selected[id], channel, threads)) {
        watched.push_back({id, selected[id].desc, Clock::now() + config.long_running_after});
      }
      ++pending;
    }
    std::optional<CompletedTest> done;
    while (!done) {
      std::optional<Clock::time_point> deadline;
      if (!watched.empty()) deadline = watched.front().deadline;
      done = channel->receive(deadline);
      const auto now = Clock::now();
      while (!watched.empty() && watched.front().deadline <= now) {
        const Watched late = watched.front();
        watched.pop_front();
        if (!done || done->id != late.id) notify(event::Timeout{late.desc});
      }
    }
    std::erase_if(watched, [&](const Watched& w) { return w.id == done->id; });
    threads.join(done->id);
    --pending;
    const bool stop = stops_run(*done);
    notify(event::Result{std::move(*done)});
    if (stop) return;
  }
}

}  // namespace vorl::runner
