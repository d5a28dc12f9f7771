// The components built against the standard library, as in production, and
// each correct use run on real threads: they compile unchanged against `std`
// and do not misbehave in the runs this machine happens to make.
#include <cstdio>
#include <exception>

#include "scenarios.hpp"

int main() {
  try {
    for (int i = 0; i < 200; ++i) {
      app::scenarios::pool_runs_the_job();
      app::scenarios::seqlock_reads_whole_writes();
      app::scenarios::queue_delivers_in_order();
      app::scenarios::handle_reads_before_the_buffer_is_recycled();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::puts("200 runs of each component on real threads: ok");
  return 0;
}
