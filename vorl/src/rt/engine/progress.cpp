// The progress line, the progress records, the cut check's statement and the
// hint for a check too large to finish.
#include "rt/engine/progress.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vorl/platform/capture/capture.hpp"
#include "vorl/platform/capture/status.hpp"
#include "vorl/platform/log/log.hpp"

namespace vorl::rt::progress {

namespace {

// Turns a check's execution count and estimated total into a status line, log records and a hint.
// `begin` stores the start time and opens the status slot if a line is wanted; `on_tick` computes
// one `Figures` per tick and gives it to line, record and hint, so they agree; `end` closes the
// slot before the final record. State lives in the caller's `Progress`, which nothing here locks,
// and `begin` must run first because elapsed time and rate are measured from what it stores.
// `covered` and the record of a cut check both take their total from `cut_total`.
constexpr std::string_view TARGET = "vorl::progress";

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from there on number a multiple of three: 4213
    // has three left at i = 1, giving "4,213". The test on i keeps 213 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Two significant digits, as text ("4.1", "41", "410").
std::string two_digits(double x) {
  char buf[32];
  if (x < 10) {
    std::snprintf(buf, sizeof buf, "%.1f", x);
  } else {
    // Steps of ten from 100 on, so 412 prints as "410".
    const double step = x < 100 ? 1 : 10;
    std::snprintf(buf, sizeof buf, "%.0f", std::round(x / step) * step);
  }
  return buf;
}

std::string duration(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0; casting NaN
  // or a negative value to an unsigned integer is undefined.
  if (!(seconds >= 0)) seconds = 0;
  // 360,000 seconds print as "4.2 days". Huge and infinite values also leave here, before the
  // integer cast.
  if (seconds >= 100 * 3600) return two_digits(seconds / 86400) + " days";
  const auto s = static_cast<std::uint64_t>(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

std::string percent(double fraction) {
  // Truncated and held at 99, so 0.999 reads "99%" and a cut check is not shown as finished.
  if (fraction >= 0.01) return std::to_string(std::min(99, static_cast<int>(fraction * 100))) + "%";
  char buf[32];
  // Whole percents would all read 0 here; two significant digits turn 0.00034 into "0.034%".
  std::snprintf(buf, sizeof buf, "%.2g%%", fraction * 100);
  return buf;
}

std::string decimal(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return buf;
}

// Three significant digits.
std::string fraction(double x) {
  char buf[32];
  // Significant digits, not decimal places: 0.000012345 stays readable as "1.23e-05", where
  // `decimal` would give "0.000".
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

// Falls back from the label to the thread's name, then to "check". It asks about the calling
// thread, so it has to run on the check's own.
std::string check_name() {
  const std::string& label = capture::status::label();
  if (!label.empty()) return label;
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "check";
  return name;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The figures of one moment.
struct Figures {
  std::uint64_t executions = 0;
  double elapsed = 0;
  double rate = 0;
  double total = 0;
  // Largest distance of a kept estimate from the newest, as a share of the newest.
  double spread = 0;
  bool stable = false;
  double left = 0;
};

// The figures now; the estimate joins the spread's window.
Figures figures(Progress& p, const path::Path& path, std::uint64_t executions) {
  Figures f;
  f.executions = executions;
  f.elapsed = seconds_since(p.start);
  // Executions made by this process, the current one included: with `first` 1001 and 1500
  // executions, 500. The `min` keeps the unsigned subtraction from wrapping when `first` lies
  // further ahead.
  const std::uint64_t here = executions + 1 - std::min(executions + 1, p.first);
  f.rate = f.elapsed > 0 ? static_cast<double>(here) / f.elapsed : 0;
  // A known total bypasses the estimator and the window, so `spread` stays 0.
  if (p.known_total) {
    f.total = static_cast<double>(*p.known_total);
    f.stable = true;
    f.left = f.rate > 0 ? (f.total - static_cast<double>(executions)) / f.rate : 0;
    return f;
  }
  // Never below what has already run, so `left` cannot go negative.
  f.total = std::max(estimate::total(p.tree, path), static_cast<double>(executions));
  // A ring: `recent_count` keeps growing and its remainder picks the slot, so the ninth estimate
  // overwrites the first.
  p.recent[p.recent_count % RECENT] = f.total;
  ++p.recent_count;
  const std::size_t n = std::min(p.recent_count, RECENT);
  // With 80, 120 and then 100 in the window, the newest is 100 and the spread 0.2.
  for (std::size_t k = 0; k < n; ++k) f.spread = std::max(f.spread, std::abs(p.recent[k] - f.total) / f.total);
  // A lone estimate has spread 0 against itself, so the spread alone would call the first tick
  // stable; hence the minimum of four.
  f.stable = n >= 4 && f.spread <= 0.5;
  f.left = f.rate > 0 ? (f.total - static_cast<double>(executions)) / f.rate : 0;
  return f;
}

std::string line_text(const Progress& p, const Figures& f) {
  const std::string rate = duration(f.elapsed) + " at " + grouped(static_cast<std::uint64_t>(f.rate)) + "/s";
  if (p.known_total)
    return "vorl: " + p.name + ": " + grouped(f.executions) + " of " + grouped(*p.known_total) + " executions, " +
           duration(f.left) + " left, " + rate;
  if (!f.stable)
    return "vorl: " + p.name + ": " + grouped(f.executions) + (f.executions == 1 ? " execution" : " executions") +
           ", estimating the total, " + rate;
  // The spread is rounded up, so 0.201 shows as 21%. The escaped bytes are the plus-minus sign in
  // UTF-8.
  return "vorl: " + p.name + ": " + grouped(f.executions) + " of about " + about(f.total) + " (\xc2\xb1" +
         std::to_string(static_cast<int>(std::ceil(f.spread * 100))) + "%) executions, " + duration(f.left) +
         " left, " + rate;
}

// The estimate is written even while it is unsettled; `stable` tells the reader which case it is.
void record(const Progress& p, const Figures& f) {
  VORL_LOG_EVENT_ROOT(log::Level::Info, TARGET, "progress", log::field("check", p.name),
                      log::field("executions", f.executions), log::field("rate", decimal(f.rate)),
                      log::field("elapsed_s", decimal(f.elapsed)),
                      log::field("estimate", static_cast<std::uint64_t>(std::llround(f.total))),
                      log::field("spread", decimal(f.spread)), log::field("stable", f.stable),
                      log::field("remaining_s", decimal(f.left)));
}

void give_hint(Progress& p, const Figures& f) {
  // Set before anything that can throw, so a failed attempt is not repeated on the next tick.
  p.hinted = true;
  // Still empty when neither line nor records were on, since `begin` then skips the name.
  if (p.name.empty()) p.name = check_name();
  std::string out = "vorl: note: the check `" + p.name + "` looks too large to finish soon: about " +
                    about(f.total) + " executions, about " + duration(f.total / f.rate) + " at " +
                    grouped(static_cast<std::uint64_t>(f.rate)) + " per second.";
  std::string ways;
  const std::optional<std::uint8_t>& bound = p.tree.bound;
  if (!bound) ways += "bound the preemptions (VORL_MAX_PREEMPTIONS=2 or 3)";
  else if (*bound > 2) ways += "bound the preemptions lower (VORL_MAX_PREEMPTIONS=2)";
  if (!p.source) ways += std::string(ways.empty() ? "" : ", or ") + "explore with source sets (VORL_REDUCTION=source)";
  // Sampling is offered in every case, so the sentence always has at least one suggestion.
  ways += std::string(ways.empty() ? "" : ", or ") + "sample executions (VORL_STRATEGY=pct)";
  out += " To finish sooner, " + ways + ".";
  capture::write_all(STDERR_FILENO, out + "\n");
}

// The estimated total of a check cut after `executions`: at least one more.
double cut_total(const Progress& p, const path::Path& path, std::uint64_t executions) {
  if (p.known_total) return static_cast<double>(*p.known_total);
  // A cut check has work left, so the total exceeds the count and the share stays below one: an
  // estimate of 9 after 12 executions becomes 13.
  return std::max(std::round(estimate::total(p.tree, path)), static_cast<double>(executions + 1));
}

}  // namespace

std::string about(double count) {
  if (!(count >= 0)) count = 0;
  if (count < 10000) return grouped(static_cast<std::uint64_t>(std::llround(count)));
  if (count >= 999.5e15) return "more than 1,000 trillion";
  // Two significant digits first, then the unit the rounded count takes.
  const double magnitude = std::pow(10.0, std::floor(std::log10(count)) - 1);
  // Rounding can carry into the next unit: 999,999 has magnitude 10,000, rounds to 1,000,000 and
  // prints as "1.0 million", not "1,000,000".
  const double rounded = std::round(count / magnitude) * magnitude;
  static constexpr std::array<std::pair<double, const char*>, 3> NAMES = {
      {{1e12, " trillion"}, {1e9, " billion"}, {1e6, " million"}}};
  for (const auto& [unit, name] : NAMES)
    if (rounded >= unit) return two_digits(rounded / unit) + name;
  return grouped(static_cast<std::uint64_t>(std::llround(rounded)));
}

// Leaves the window, `next_record_s` and `hinted` as they are, so each check needs a fresh
// `Progress`.
void begin(Progress& p, std::uint64_t first) {
  p.start = Clock::now();
  p.first = first;
  // A check that shows nothing reads no name (the hint reads it when due).
  if (p.line || p.records) p.name = check_name();
  if (p.line) p.slot = capture::status::open();
}

void on_tick(Progress& p, const path::Path& path, std::uint64_t executions) {
  // Every tick adds an estimate to the spread's window, while anything may
  // still be said.
  if (!p.line && !p.records && (!p.hint || p.hinted)) return;
  const Figures f = figures(p, path, executions);
  const bool record_due = p.records && f.elapsed >= p.next_record_s;
  const bool hint_due = p.hint && !p.known_total && !p.hinted && f.elapsed >= p.hint_after_s;
  if (p.slot) capture::status::set(*p.slot, line_text(p, f));
  // One record however late the tick: at 17 seconds with 5 due, a single record is made and the
  // next falls due at 20.
  if (record_due) {
    record(p, f);
    while (p.next_record_s <= f.elapsed) p.next_record_s += RECORD_PERIOD_S;
  }
  // An unstable estimate leaves `hinted` unset, so later ticks try again. The rate test guards
  // this division and the one in `give_hint`.
  if (hint_due && f.stable && f.rate > 0 && f.total / f.rate > p.hint_over_s) give_hint(p, f);
}

void end(Progress& p, const path::Path& path, std::uint64_t executions, Outcome outcome) noexcept {
  try {
    // Comes before the early returns, so the line goes even when no record is wanted; the reset
    // keeps a second call from closing the slot again.
    if (p.slot) capture::status::close(*p.slot);
    p.slot.reset();
    if (!p.records || !log::enabled(log::Level::Info, TARGET)) return;
    const double elapsed = seconds_since(p.start);
    const char* result = outcome == Outcome::Complete ? "complete" : outcome == Outcome::Cut ? "cut" : "failed";
    // Only a check cut after at least one execution has a share to report.
    if (outcome != Outcome::Cut || executions == 0) {
      VORL_LOG_EVENT_ROOT(log::Level::Info, TARGET, "done", log::field("check", p.name),
                          log::field("executions", executions), log::field("elapsed_s", decimal(elapsed)),
                          log::field("result", result));
      return;
    }
    const double total = cut_total(p, path, executions);
    VORL_LOG_EVENT_ROOT(log::Level::Info, TARGET, "done", log::field("check", p.name),
                        log::field("executions", executions), log::field("elapsed_s", decimal(elapsed)),
                        log::field("result", result), log::field("estimate", static_cast<std::uint64_t>(std::llround(total))),
                        log::field("explored", fraction(static_cast<double>(executions) / total)));
  } catch (...) {
    // Progress is never worth a failure of its own.
  }
}

std::string covered(const Progress& p, const path::Path& path, std::uint64_t executions) {
  if (executions == 0) return "";
  const double total = cut_total(p, path, executions);
  // 1,000 executions of an estimated 1,500,000 give "(about 0.067% of an estimated 1.5 million
  // executions)".
  return "(about " + percent(static_cast<double>(executions) / total) + " of an estimated " + about(total) +
         " executions)";
}

}  // namespace vorl::rt::progress
