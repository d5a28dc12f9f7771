// vorl_seeded_bugs: how many executions the randomized strategies need to
// find a planted bug (see bench/seeded/README.md).
//
//   vorl_seeded_bugs [--seeds N] [--body NAME] [--strategy random|pct|both] [--cap R]
//   vorl_seeded_bugs --correct R [--body NAME] [--strategy ...]
//   vorl_seeded_bugs --exhaustive SECONDS [--body NAME]
//   vorl_seeded_bugs --validate [--body NAME]
//
// The default mode runs every body's faulty variant with seeds 1..N (100)
// under each strategy, at most R executions a seed (1,000,000), and prints a
// markdown table: per body the pct bound (n threads and k steps read from a
// passing pct run of the correct variant, p = 1/(n*k^(d-1)), R95 the
// executions that give 95%), in how many seeds pct found the bug within R95,
// and the median and 95th percentile of the executions to the first failure
// for random and pct. --correct runs every correct variant for R executions
// under each strategy and reports any failure. --exhaustive runs every
// correct variant exhaustively for SECONDS and reports the cut warning's
// estimate. --validate runs each variant once with the settings of the
// environment (for bounded exhaustive checks: VORL_MAX_PREEMPTIONS,
// VORL_MAX_DURATION, VORL_MAX_PERMUTATIONS) and reports which failed.
//
// Exit status: 0 when every figure was measured (a bug not found is a figure,
// shown as such), 1 when a correct variant failed or pct found a bug within
// the executions its bound gives 95% in fewer than 95% of the seeds, 2 for
// bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "seeded/bodies.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/panic/panic.hpp"

namespace {

using vorl::model_::Strategy;
using vorl_seeded::Body;

// Standard error of the checker, sent to a file while a check runs and read
// back afterwards.
class CapturedErr {
 public:
  CapturedErr() {
    char name[] = "/tmp/vorl_seeded_errXXXXXX";
    fd_ = mkstemp(name);
    if (fd_ < 0) {
      std::perror("vorl_seeded_bugs: mkstemp");
      std::exit(1);
    }
    path_ = name;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  CapturedErr(const CapturedErr&) = delete;
  CapturedErr& operator=(const CapturedErr&) = delete;
  ~CapturedErr() {
    restore();
    unlink(path_.c_str());
  }
  // Ends the capture and returns what was written.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

std::uint64_t g_executions = 0;

struct Outcome {
  bool failed = false;
  std::uint64_t executions = 0;  // bodies started
  std::string message;           // the failure's
  std::string err;               // the check's standard error
};

Outcome run(const Body& body, bool faulty, const vorl::Settings& settings, bool from_env = false) {
  Outcome out;
  g_executions = 0;
  CapturedErr err;
  auto f = [&body, faulty] {
    ++g_executions;
    body.run(faulty);
  };
  try {
    if (from_env) {
      vorl::model(f);
    } else {
      vorl::model(settings, f);
    }
  } catch (const vorl::Panic& p) {
    out.failed = true;
    out.message = p.message;
  }
  out.executions = g_executions;
  out.err = err.text();
  return out;
}

const char* strategy_name(Strategy s) { return s == Strategy::Random ? "random" : "pct"; }

vorl::Settings randomized(Strategy strategy, std::uint64_t runs, std::uint64_t seed, std::uint64_t depth) {
  return vorl::Settings{.strategy = strategy, .runs = runs, .seed = seed, .pct_depth = depth};
}

// The "N threads, longest execution K steps" of a passing randomized check.
std::optional<std::pair<std::uint64_t, std::uint64_t>> threads_and_steps(const std::string& err) {
  static const std::regex re("([0-9]+) threads, longest execution ([0-9]+) steps");
  std::smatch m;
  if (!std::regex_search(err, m, re)) return std::nullopt;
  return std::pair{std::stoull(m[1]), std::stoull(m[2])};
}

// The q-quantile (nearest rank) of the sorted counts, "-" for none.
std::string quantile(const std::vector<std::uint64_t>& sorted, double q) {
  if (sorted.empty()) return "-";
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return std::to_string(sorted[std::max<std::size_t>(rank, 1) - 1]);
}

struct Options {
  std::uint64_t seeds = 100;
  std::uint64_t cap = 1'000'000;
  std::optional<std::string> body;
  std::vector<Strategy> strategies{Strategy::Random, Strategy::Pct};
  std::optional<std::uint64_t> correct;
  std::optional<std::uint64_t> exhaustive;
  bool validate = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "vorl_seeded_bugs: " << problem
            << "\nusage: vorl_seeded_bugs [--seeds N] [--body NAME] [--strategy random|pct|both] [--cap R]"
               " [--correct R | --exhaustive SECONDS | --validate]\n";
  std::exit(2);
}

std::uint64_t number(std::string_view flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v == 0 || text[0] == '-')
    usage(std::string(flag) + " takes a positive number, got `" + text + "`");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--seeds") {
      o.seeds = number(a, value());
    } else if (a == "--cap") {
      o.cap = number(a, value());
    } else if (a == "--correct") {
      o.correct = number(a, value());
    } else if (a == "--exhaustive") {
      o.exhaustive = number(a, value());
    } else if (a == "--validate") {
      o.validate = true;
    } else if (a == "--body") {
      o.body = value();
      const auto all = vorl_seeded::bodies();
      if (std::none_of(all.begin(), all.end(), [&](const Body& b) { return *o.body == b.name; }))
        usage("no body named `" + *o.body + "`");
    } else if (a == "--strategy") {
      const std::string_view s = value();
      if (s == "random") {
        o.strategies = {Strategy::Random};
      } else if (s == "pct") {
        o.strategies = {Strategy::Pct};
      } else if (s != "both") {
        usage("--strategy takes random, pct or both, got `" + std::string(s) + "`");
      }
    } else {
      usage("unknown argument `" + std::string(a) + "`");
    }
  }
  return o;
}

std::vector<const Body*> selected(const Options& o) {
  std::vector<const Body*> out;
  for (const Body& b : vorl_seeded::bodies())
    if (!o.body || *o.body == b.name) out.push_back(&b);
  return out;
}

// The first non-empty line of a failure message, for a table cell.
std::string first_line(const std::string& s) {
  const std::size_t start = std::min(s.find_first_not_of('\n'), s.size());
  std::string line = s.substr(start, s.find('\n', start) - start);
  std::replace(line.begin(), line.end(), '|', '/');
  return line;
}

int validate(const Options& o) {
  std::cout << "| body | depth | faulty: failed after | message | correct: passed after |\n|---|---|---|---|---|\n";
  int status = 0;
  for (const Body* b : selected(o)) {
    const Outcome bad = run(*b, true, {}, true);
    const Outcome good = run(*b, false, {}, true);
    std::cout << "| " << b->name << " | " << b->depth << " | "
              << (bad.failed ? std::to_string(bad.executions) : "not found (" + std::to_string(bad.executions) + ")")
              << " | " << first_line(bad.message) << " | "
              << (good.failed ? "FAILED: " + first_line(good.message) : std::to_string(good.executions)) << " |"
              << std::endl;
    if (good.failed) status = 1;
  }
  return status;
}

int exhaustive(const Options& o) {
  static const std::regex re("about ([^ ]+) of an estimated (.+) executions\\)");
  const auto seconds = *o.exhaustive;
  std::cout << "| body | executions in " << seconds << " s | rate /s | rate x 600 s | cut warning: covered | estimated total |\n"
            << "|---|---|---|---|---|---|\n";
  for (const Body* b : selected(o)) {
    vorl::Settings s;
    s.max_duration = std::chrono::seconds(seconds);
    const auto start = std::chrono::steady_clock::now();
    const Outcome out = run(*b, false, s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(out.executions) / elapsed;
    std::smatch m;
    const bool cut = std::regex_search(out.err, m, re);
    std::cout << "| " << b->name << " | " << out.executions << " | " << static_cast<std::uint64_t>(rate) << " | "
              << static_cast<std::uint64_t>(rate * 600) << " | "
              << (out.failed ? "FAILED: " + first_line(out.message) : cut ? m[1].str() : "finished") << " | "
              << (cut ? m[2].str() : "-") << " |" << std::endl;
  }
  return 0;
}

int correct(const Options& o) {
  const auto runs = *o.correct;
  std::cout << "| body | strategy | executions | result |\n|---|---|---|---|\n";
  int status = 0;
  for (const Body* b : selected(o)) {
    for (Strategy s : o.strategies) {
      const Outcome out = run(*b, false, randomized(s, runs, 1, b->depth));
      std::cout << "| " << b->name << " | " << strategy_name(s) << " | " << out.executions << " | "
                << (out.failed ? "FAILED: " + first_line(out.message) : "passed") << " |" << std::endl;
      if (out.failed) status = 1;
    }
  }
  return status;
}

int table(const Options& o) {
  std::cout << "Faulty variants, seeds 1.." << o.seeds << ", at most " << o.cap
            << " executions a seed; executions to the first failure.\n\n"
            << "| body | bug | d | n | k | p = 1/(n k^(d-1)) | R95 | pct found within R95 |";
  for (Strategy s : o.strategies)
    std::cout << " " << strategy_name(s) << " median | " << strategy_name(s) << " p95 | " << strategy_name(s)
              << " not found |";
  std::cout << "\n|---|---|---|---|---|---|---|---|";
  for (std::size_t i = 0; i < o.strategies.size(); ++i) std::cout << "---|---|---|";
  std::cout << "\n";
  int status = 0;
  for (const Body* b : selected(o)) {
    // n and k from a passing pct run of the correct variant.
    const Outcome probe = run(*b, false, randomized(Strategy::Pct, 1000, 1, b->depth));
    const auto nk = threads_and_steps(probe.err);
    if (probe.failed) status = 1;
    double p = 0;
    std::uint64_t r95 = 0;
    if (nk) {
      p = 1.0 / (static_cast<double>(nk->first) * std::pow(static_cast<double>(nk->second),
                                                            static_cast<double>(b->depth - 1)));
      r95 = static_cast<std::uint64_t>(std::ceil(std::log(0.05) / std::log1p(-p)));
    }
    std::cout << "| " << b->name << " | " << b->kind << " | " << b->depth << " | "
              << (nk ? std::to_string(nk->first) : "?") << " | " << (nk ? std::to_string(nk->second) : "?") << " | ";
    if (nk) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.3g", p);
      std::cout << buf << " | " << r95 << " | ";
    } else {
      std::cout << "? | ? | ";
    }
    std::string cells;
    std::string within = "-";
    for (Strategy s : o.strategies) {
      std::vector<std::uint64_t> found;
      std::uint64_t missed = 0;
      std::uint64_t pct_within = 0;
      for (std::uint64_t seed = 1; seed <= o.seeds; ++seed) {
        const Outcome out = run(*b, true, randomized(s, o.cap, seed, b->depth));
        if (out.failed) {
          found.push_back(out.executions);
          if (out.executions <= r95) ++pct_within;
        } else {
          ++missed;
        }
      }
      std::sort(found.begin(), found.end());
      if (s == Strategy::Pct && nk) {
        within = std::to_string(pct_within) + " / " + std::to_string(o.seeds);
        // The bound's promise: found within R95 in at least 95% of the seeds.
        if (pct_within * 100 < 95 * o.seeds) status = 1;
      }
      cells += " " + quantile(found, 0.5) + " | " + quantile(found, 0.95) + " | " + std::to_string(missed) + " |";
    }
    std::cout << within << " |" << cells << std::endl;
  }
  std::cout << "\nn, k: threads and longest execution of a passing pct run (1000 executions) of the correct variant;"
               " a seed's failure not found within the cap counts in \"not found\" and not in the quantiles.\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // The settings of every check come from this program; the trace of a
  // failure and the progress line are not wanted.
  setenv("VORL_TRACE", "off", 1);
  setenv("VORL_PROGRESS", "off", 1);
  if (!o.validate) {
    for (const char* v : {"VORL_STRATEGY", "VORL_RUNS", "VORL_SEED", "VORL_PCT_DEPTH", "VORL_MAX_DURATION",
                          "VORL_MAX_PREEMPTIONS", "VORL_MAX_PERMUTATIONS"})
      unsetenv(v);
  }
  if (o.validate) return validate(o);
  if (o.exhaustive) return exhaustive(o);
  if (o.correct) return correct(o);
  return table(o);
}
