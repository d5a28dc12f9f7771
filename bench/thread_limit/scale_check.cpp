// vorl_scale_check: one whole check of a scaling-family body, for counting
// instructions per branch point with callgrind across builds of different
// thread limits (VORL_MAX_THREADS; see BENCHMARKS.md, "What a larger thread
// limit costs"):
//
//   vorl_scale_check <fetch_add|mutex> <spawned> <ops> [<max_preemptions>] [count]
//
// prints the executions of the check and, with `count`, its branch points
// (counted at the end of every execution, which costs instructions of its
// own: leave it out of the measured run).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "rt/engine/rt.hpp"
#include "scale_family.hpp"
#include "vorl/model.hpp"

namespace {

std::uint64_t branch_points_so_far() {
  return vorl::rt::execution([](vorl::rt::Execution& e) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < e.path.pos_(); ++i)
      n += std::holds_alternative<vorl::rt::path::Schedule>(e.path.branches.entries[i]) ? 1 : 0;
    return n;
  });
}

int usage() {
  std::fprintf(stderr, "usage: vorl_scale_check <fetch_add|mutex> <spawned> <ops> [<max_preemptions>] [count]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string which = argv[1];
  if (which != "fetch_add" && which != "mutex") return usage();
  const int spawned = std::atoi(argv[2]);
  const int ops = std::atoi(argv[3]);
  if (spawned < 1 || ops < 1) return usage();
  vorl::Settings settings;
  bool count = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "count") == 0) {
      count = true;
    } else {
      settings.preemption_bound = std::strtoull(argv[i], nullptr, 10);
    }
  }
  std::uint64_t executions = 0;
  std::uint64_t branch_points = 0;
  vorl::model(settings, [&] {
    ++executions;
    if (which == "fetch_add") {
      vorl_scale::body<vorl_scale::FetchAddCase>(spawned, ops);
    } else {
      vorl_scale::body<vorl_scale::MutexCase>(spawned, ops);
    }
    if (count) branch_points += branch_points_so_far();
  });
  std::printf("executions %llu", static_cast<unsigned long long>(executions));
  if (count) std::printf(" branch_points %llu", static_cast<unsigned long long>(branch_points));
  std::printf("\n");
  return 0;
}
