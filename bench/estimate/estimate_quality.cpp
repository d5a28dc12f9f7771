// vorl_estimate_quality: how good the estimate of a check's total is.
//
// For each body and mode, the check runs once in full (its count, N), then
// twice more cut by the permutation limit after 1% and after 10% of N
// executions; the progress records' final "done" record of a cut check
// carries the estimate of the total at the cut. Printed as a Markdown table:
// the estimate at each cut and its ratio to N. Not a test: run by hand, see
// BENCHMARKS.md.
//
//   ./build/bench/vorl_estimate_quality [filter]
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scale_family.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"

namespace {


// A field of the last "done" record in `log`, or -1.
double field(const std::string& log, const std::string& name) {
  const std::size_t done = log.rfind("vorl::progress: done");
  if (done == std::string::npos) return -1;
  const std::size_t at = log.find(" " + name + "=", done);
  if (at == std::string::npos) return -1;
  return std::strtod(log.c_str() + at + name.size() + 2, nullptr);
}

// Runs one check, with its records and warnings kept out of sight; returns
// the final record.
std::string run(const vorl::Settings& settings, const std::function<void()>& body) {
  auto buffer = std::make_shared<vorl::capture::Buffer>();
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  {
    vorl::capture::Scope scope(buffer);
    vorl::model(settings, [&body] { body(); });
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  std::lock_guard lock(buffer->mutex);
  return buffer->take();
}

struct Case {
  std::string name;
  std::function<void()> body;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  ::setenv("VORL_LOG", "vorl::progress=info", 1);
  // The limits are looked at every interval: every iteration, for exact cuts.
  ::setenv("VORL_CHECKPOINT_INTERVAL", "1", 1);
  ::unsetenv("VORL_MAX_PERMUTATIONS");
  ::unsetenv("VORL_MAX_DURATION");
  ::unsetenv("VORL_MAX_PREEMPTIONS");
  ::unsetenv("VORL_REDUCTION");
  std::vector<Case> cases;
  for (const int threads : {3, 4}) {
    for (const int ops : {1, 2, 3}) {
      if (threads == 4 && ops > 1) continue;
      const std::string shape = "threads:" + std::to_string(threads) + "/ops:" + std::to_string(ops);
      cases.push_back({"fetch_add/" + shape, [threads, ops] {
                         vorl_scale::body<vorl_scale::FetchAddCase>(threads - 1, ops);
                       }});
      cases.push_back({"mutex/" + shape, [threads, ops] {
                         vorl_scale::body<vorl_scale::MutexCase>(threads - 1, ops);
                       }});
    }
  }
  cases.push_back({"fetch_add/threads:4/ops:2", [] { vorl_scale::body<vorl_scale::FetchAddCase>(3, 2); }});
  cases.push_back({"fetch_add/threads:5/ops:1", [] { vorl_scale::body<vorl_scale::FetchAddCase>(4, 1); }});
  for (const int readers : {2, 3}) cases.push_back({"readers:" + std::to_string(readers), [readers] { vorl_scale::readers_body(readers); }});

  struct Mode {
    const char* name;
    vorl::Settings settings;
  };
  std::vector<Mode> modes = {{"default", {}}, {"sleep", {}}, {"source", {}}, {"bound 2", {}}, {"bound 3", {}}};
  modes[1].settings.reduction = vorl::model_::Reduction::Sleep;
  modes[2].settings.reduction = vorl::model_::Reduction::Source;
  modes[3].settings.preemption_bound = 2;
  modes[4].settings.preemption_bound = 3;

  std::printf("| body | mode | executions | estimate after 1%% | ratio | estimate after 10%% | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  constexpr double MOST = 3e6;
  constexpr double LEAST = 200;
  for (const Case& c : cases) {
    if (c.name.find(filter) == std::string::npos) continue;
    for (const Mode& m : modes) {
      vorl::Settings s = m.settings;
      s.max_permutations = static_cast<std::uint64_t>(MOST) + 1;
      const std::string full = run(s, c.body);
      const double n = field(full, "executions");
      const double explored = field(full, "explored");
      if (n < LEAST || explored >= 0) continue;  // too small to cut, or too large to run in full
      std::string row = "| `" + c.name + "` | " + m.name + " | " + std::to_string(static_cast<long long>(n));
      for (const double share : {0.01, 0.1}) {
        s.max_permutations = static_cast<std::uint64_t>(std::ceil(n * share)) + 1;
        const double estimate = field(run(s, c.body), "estimate");
        char cell[96];
        std::snprintf(cell, sizeof cell, " | %.0f | %.2f", estimate, estimate / n);
        row += cell;
      }
      std::printf("%s |\n", row.c_str());
      std::fflush(stdout);
    }
  }
}
