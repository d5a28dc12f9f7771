// The choices of the random and pct searches, and what they guarantee.
#include "rt/strategy/sampler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vorl::rt::strategy {

namespace {
using path::Thread;

// Priorities: every thread starts above BASE; the i-th change point drops a
// thread to i (1 <= i < d), below every thread that has not dropped; a
// yield drops a thread to below zero, under all others.
constexpr std::int64_t BASE = std::int64_t{1} << 40;

// Skip counts as able to run: it marks a thread passed over in favour of another, as thread()
// marks the previously active one.
bool can_run(Thread t) noexcept { return t == Thread::Skip || t == Thread::Active; }

// Execution i's generator: the seed and i mixed, so that executions do not
// share streams.
std::uint64_t stream(std::uint64_t seed, std::uint64_t i) noexcept {
  // The multiplier is odd, so the wrapping product differs for each i and no two executions of one
  // seed start from the same state.
  Rng r{seed ^ (i * 0xd1b54a32d192ed03ULL)};
  return r.next();
}

std::string fixed(double x, const char* format) {
  char buf[48];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}
}  // namespace

// The reservation is capped at MAX_DEPTH, so a very large depth does not turn into a very large
// allocation.
Sampler::Sampler(Kind kind_, std::uint64_t seed_, std::uint64_t depth_) : kind(kind_), seed(seed_), depth(depth_) {
  changes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(depth, MAX_DEPTH)));
}

// Resets all state belonging to one execution, and must run before its first choice. Random
// choices depend on seed and i alone; pct also draws its change points from longest, which end()
// raises, so repeating a pct execution needs the same longest as well.
void Sampler::begin(std::uint64_t i) {
  rng_.state = stream(seed, i);
  step_ = 0;
  seen_ = 0;
  yielded_.fill(false);
  lowest_ = 0;
  changes_.clear();
  next_change_ = 0;
  // Depth 1 needs no change points, and while longest is 0 there is no range to draw them from.
  if (kind != Kind::Pct || depth < 2 || longest == 0) return;
  // d - 1 distinct steps among 1..k (all of them when k is smaller).
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(depth - 1, longest));
  // Duplicates are drawn again. This ends because want never exceeds the number of distinct steps:
  // with depth 3 and longest 10 it draws two steps, say 7 and 4.
  while (changes_.size() < want) {
    const std::size_t s = 1 + static_cast<std::size_t>(rng_.below(longest));
    if (std::find(changes_.begin(), changes_.end(), s) == changes_.end()) changes_.push_back(s);
  }
  // thread() compares the current step with the next change point only, so they must be in
  // ascending order.
  std::sort(changes_.begin(), changes_.end());
}

// Keeps maxima over all executions: longest sets the range of later change points, and both values
// enter the bound in summary().
void Sampler::end(std::size_t thread_count) noexcept {
  longest = std::max(longest, step_);
  threads = std::max(threads, thread_count);
}

void Sampler::thread(std::array<Thread, THREAD_CAPACITY>& threads_, std::optional<std::size_t> active) {
  // Counted before the choice, so steps run from 1 like the change points.
  ++step_;
  std::size_t chosen = THREAD_CAPACITY;
  if (kind == Kind::Random) {
    std::size_t count = 0;
    for (const Thread t : threads_) count += can_run(t);
    if (count == 0) return;
    // Picks the k-th runnable thread, counting from 0: with threads 0, 2 and 3 runnable and k = 1,
    // thread 0 uses up the count and thread 2 is chosen.
    std::size_t k = static_cast<std::size_t>(rng_.below(count));
    for (std::size_t i = 0; i < THREAD_CAPACITY; ++i)
      if (can_run(threads_[i]) && k-- == 0) {
        chosen = i;
        break;
      }
  } else {
    // Threads new to this execution get their priorities in the order they
    // appear: a random one each, as at their creation.
    for (std::size_t i = seen_; i < THREAD_CAPACITY; ++i) {
      if (threads_[i] == Thread::Disabled) continue;
      // Also fills any disabled slots below i, so that each index under seen_ has a priority.
      for (; seen_ <= i; ++seen_) priority_[seen_] = BASE + static_cast<std::int64_t>(rng_.next() >> 33);
    }
    for (std::size_t i = 0; i < seen_; ++i) {
      const bool yields = threads_[i] == Thread::Yield;
      // Only the step at which a thread starts to yield lowers it. Successive yields get -1, -2
      // and so on, so the latest yielder ranks last.
      if (yields && !yielded_[i]) priority_[i] = --lowest_;
      yielded_[i] = yields;
    }
    const auto highest = [&] {
      std::size_t best = THREAD_CAPACITY;
      for (std::size_t i = 0; i < seen_; ++i)
        if (can_run(threads_[i]) && (best == THREAD_CAPACITY || priority_[i] > priority_[best])) best = i;
      return best;
    };
    chosen = highest();
    if (chosen == THREAD_CAPACITY) return;
    // The thread that would have run takes the change point's number as its priority, and the
    // choice is made again. It may still win if nothing else can run.
    if (next_change_ < changes_.size() && changes_[next_change_] == step_) {
      ++next_change_;
      priority_[chosen] = static_cast<std::int64_t>(next_change_);
      chosen = highest();
    }
  }
  if (active && *active != chosen) threads_[*active] = Thread::Skip;
  threads_[chosen] = Thread::Active;
}

void Sampler::load(path::Load& entry) {
  // With a single candidate no number is drawn, so such loads do not shift the later choices of
  // the execution.
  if (entry.len > 1) entry.pos = static_cast<std::uint8_t>(rng_.below(entry.len));
}

bool Sampler::spurious() { return (rng_.next() >> 63) != 0; }

std::uint64_t clock_seed() noexcept {
  Rng r{static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return r.next();
}

// The bound is 1/(n*k^(d-1)): 2 threads, 10 steps and depth 3 give 1/(2*100) = 0.005. Zero threads
// or steps count as 1, which avoids a division by zero.
double found_probability(std::size_t n, std::size_t k, std::uint64_t d) noexcept {
  const double steps = static_cast<double>(std::max<std::size_t>(k, 1));
  return 1.0 / (static_cast<double>(std::max<std::size_t>(n, 1)) * std::pow(steps, static_cast<double>(d - 1)));
}

// Computes (1-p)^runs through logarithms; log1p keeps precision when p is tiny. For p = 0.005 and
// 600 runs this is about 0.049. The early return avoids the logarithm of zero.
double missed_probability(double p, std::uint64_t runs) noexcept {
  if (p >= 1) return 0;
  return std::exp(static_cast<double>(runs) * std::log1p(-p));
}

// Inverts missed_probability(), rounding up: p = 0.005 and miss = 0.05 give 597.6, hence 598 runs.
std::uint64_t runs_for(double p, double miss) noexcept {
  if (p >= 1) return 1;
  const double r = std::ceil(std::log(miss) / std::log1p(-p));
  // Converting a double beyond the 64-bit range is undefined, so the result saturates just below
  // 2^64.
  return r >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(std::max(r, 1.0));
}

// A null cut_by means the search ran to its end. The probability lines are added for pct only.
std::string summary(const Sampler& s, std::uint64_t executions, std::uint64_t runs, const char* cut_by) {
  const char* name = s.kind == Kind::Pct ? "pct" : "random";
  const std::string what = std::to_string(executions) + (executions == 1 ? " execution" : " executions");
  std::string out = "vorl: " + std::string(name) + " search ";
  out += cut_by == nullptr ? "passed " + what
                           : "stopped after " + what + " of " + std::to_string(runs) + ", because of `" + cut_by +
                                 "`, with no failure";
  out += " (seed " + std::to_string(s.seed) + ", " + std::to_string(s.threads) +
         (s.threads == 1 ? " thread" : " threads") + ", longest execution " + std::to_string(s.longest) +
         (s.longest == 1 ? " step)\n" : " steps)\n");
  if (s.kind != Kind::Pct) return out;
  const double p = found_probability(s.threads, s.longest, s.depth);
  const std::string d = std::to_string(s.depth);
  std::string formula = "1/" + std::to_string(std::max<std::size_t>(s.threads, 1));
  // Spells out the denominator of found_probability() with the same clamping to 1: 1/2 at depth 1,
  // 1/(2*10) at depth 2, 1/(2*10^2) at depth 3.
  if (s.depth > 1) {
    formula = "1/(" + std::to_string(std::max<std::size_t>(s.threads, 1)) + "*" +
              std::to_string(std::max<std::size_t>(s.longest, 1));
    formula += (s.depth > 2 ? "^" + std::to_string(s.depth - 1) : std::string()) + ")";
  }
  out += "vorl: one execution finds a bug of depth at most " + d + " with probability at least " + formula + " = " +
         fixed(p, "%.3g") + "; " + what + " miss it with probability at most " +
         fixed(100 * missed_probability(p, executions), "%.3g") + "% (" + std::to_string(runs_for(p, 0.05)) +
         " executions bring that to 5%)\n";
  return out;
}

}  // namespace vorl::rt::strategy
