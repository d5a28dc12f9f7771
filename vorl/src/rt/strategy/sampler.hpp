// Sampling searches: executions chosen at random instead of enumerated, for
// bodies too large to explore exhaustively.
//
//   random  at every scheduling decision a runnable thread chosen uniformly,
//           at every load a store chosen uniformly among those the memory
//           model allows, at every wait a spurious wake-up or none.
//   pct     probabilistic concurrency testing: every thread gets a random
//           priority when it first appears, and the highest-priority
//           runnable thread always runs; at d - 1 distinct steps k_1 ..
//           k_{d-1} drawn among the first k (k: the longest execution so
//           far), the thread about to run at step k_i drops to priority i,
//           below every thread that has not dropped. A thread that
//           yields in a spin loop drops below all others. Loads and waits
//           choose as in random. One execution finds a bug that needs at most
//           d orderings with probability at least 1 / (n * k^(d-1)), n the
//           number of threads.
//
// The choices are those the exhaustive search could make at each entry, so
// a failing execution's replay token replays under it. Execution i of a
// search draws from its own generator, seeded by the search's seed and i:
// the same seed gives the same executions in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rt/engine/path.hpp"

namespace vorl::rt::strategy {

enum class Kind : std::uint8_t { Random, Pct };

// SplitMix64: small, fast and the same on every platform.
struct Rng {
  std::uint64_t state = 0;
  std::uint64_t next() noexcept {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) for 0 < n <= 2^32 (multiply-shift on 32 random bits:
  // the bias is below n / 2^32, nothing for the small n used here).
  std::uint64_t below(std::uint64_t n) noexcept { return ((next() >> 32) * n) >> 32; }
};

// The largest pct depth.
inline constexpr std::uint64_t MAX_DEPTH = 64;

class Sampler final : public path::Chooser {
 public:
  Kind kind;
  std::uint64_t seed;
  // d (pct only).
  std::uint64_t depth;
  // Measured over the executions that ended: the most scheduling decisions
  // of one (k), and the most threads of one, thread 0 included (n).
  std::size_t longest = 0;
  std::size_t threads = 0;

  Sampler(Kind kind, std::uint64_t seed, std::uint64_t depth);

  // Before execution `i` (counted from 1).
  void begin(std::uint64_t i);
  // After it ended, passed or failed, having had `thread_count` threads.
  void end(std::size_t thread_count) noexcept;

  // The steps at which the current pct execution changes a priority, in the
  // order drawn: at changes[i] the running thread drops to priority i + 1.
  const std::vector<std::size_t>& change_points() const noexcept { return changes_; }

  void thread(std::array<path::Thread, THREAD_CAPACITY>& threads, std::optional<std::size_t> active) override;
  void load(path::Load& entry) override;
  bool spurious() override;

 private:
  Rng rng_;
  std::size_t step_ = 0;
  // Threads of this execution that have a priority: the first `seen_`.
  std::size_t seen_ = 0;
  std::array<std::int64_t, THREAD_CAPACITY> priority_{};
  std::array<bool, THREAD_CAPACITY> yielded_{};
  std::vector<std::size_t> changes_;
  // The change points by step: (step, priority), in step order.
  std::vector<std::pair<std::size_t, std::size_t>> by_step_;
  std::size_t next_change_ = 0;
  std::int64_t lowest_ = 0;
};

// A seed from the clock, for a search given none.
std::uint64_t clock_seed() noexcept;

// The probability that one pct execution with n threads and k steps finds a
// bug of depth at most d: 1 / (n * k^(d-1)) (k taken as at least 1).
double found_probability(std::size_t n, std::size_t k, std::uint64_t d) noexcept;
// The probability that `runs` executions, each finding the bug with
// probability p, all miss it.
double missed_probability(double p, std::uint64_t runs) noexcept;
// The fewest executions that miss it with probability at most `miss`.
std::uint64_t runs_for(double p, double miss) noexcept;

// What a search that found no failure checked, in the lines it writes to
// standard error: `executions` made of `runs`, cut short by the setting
// `cut_by` (null when it ran them all).
std::string summary(const Sampler& s, std::uint64_t executions, std::uint64_t runs, const char* cut_by);

}  // namespace vorl::rt::strategy
