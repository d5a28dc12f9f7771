// Reading the settings and the check loop.
#include "vorl/model.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include "checkpoint.hpp"
#include "rt/engine/progress.hpp"
#include "rt/engine/replay.hpp"
#include "rt/engine/rt.hpp"
#include "rt/engine/watchdog.hpp"
#include "rt/strategy/sampler.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/platform/capture/status.hpp"

namespace vorl::model_ {

namespace {

// The settings' variables, found in one pass over the environment: a check
// reads all of them, and one lookup each would scan the environment as often.
struct Env {
  static constexpr std::array<std::string_view, 20> NAMES = {
      "VORL_CHECKPOINT_INTERVAL", "VORL_MAX_BRANCHES", "VORL_LOCATION",      "VORL_LOG",
      "VORL_MAX_DURATION",        "VORL_MAX_PERMUTATIONS", "VORL_MAX_PREEMPTIONS", "VORL_CHECKPOINT_FILE",
      "VORL_MAX_SPURIOUS_CAS",    "VORL_SEQ_CST",      "VORL_TRACE",         "VORL_REPLAY",
      "VORL_REDUCTION",           "VORL_STACK_SIZE",   "VORL_WATCHDOG",      "VORL_PROGRESS",
      "VORL_STRATEGY",            "VORL_RUNS",         "VORL_SEED",          "VORL_PCT_DEPTH"};
  std::array<const char*, NAMES.size()> values{};
  // The indices of the names that are set, the first `found` of them.
  std::array<std::uint8_t, NAMES.size()> set{};
  std::size_t found = 0;

  static Env read() {
    Env env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if ((*entry)[0] != 'V' || std::strncmp(*entry, "VORL_", 5) != 0) continue;
      const std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      for (std::size_t i = 0; i < NAMES.size(); ++i)
        // The first definition of a name wins, as with getenv.
        if (NAMES[i] == text.substr(0, eq) && env.values[i] == nullptr) {
          env.values[i] = *entry + eq + 1;
          env.set[env.found++] = static_cast<std::uint8_t>(i);
        }
    }
    return env;
  }

  // `name` is one of NAMES.
  const char* get(std::string_view name) const {
    // Only the names that are set are compared.
    for (std::size_t k = 0; k < found; ++k)
      if (NAMES[set[k]] == name) return values[set[k]];
    return nullptr;
  }
};

// Environment text: unset gives nothing; text that is not valid UTF-8 is a
// bad value, like any other.
std::optional<std::string> env_text(const Env& env, const char* name) {
  const char* raw = env.get(name);
  if (raw == nullptr) return std::nullopt;
  const std::string text(raw);
  const auto not_utf8 = [name]() -> std::optional<std::string> {
    panic(std::string("invalid value for `") + name + "`: the value is not valid UTF-8");
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return not_utf8();
    }
    if (i + len > text.size()) return not_utf8();
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return not_utf8();
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return not_utf8();
    i += len;
  }
  return text;
}

// An unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> env_u64(const Env& env, const char* name) {
  const std::optional<std::string> text = env_text(env, name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  auto fail = [name](const char* why) -> std::uint64_t {
    panic(std::string("invalid value for `") + name + "`: " + why);
  };
  if (digits.empty()) return fail("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, std::uint64_t(c - '0'), &value))
      return fail("number too large to fit in target type");
  }
  return value;
}

// A size in bytes: an unsigned decimal, optionally followed by K, M or G
// (binary multiples, either case), between 1 and 4G.
std::optional<std::uint64_t> env_size(const Env& env, const char* name) {
  const std::optional<std::string> text = env_text(env, name);
  if (!text) return std::nullopt;
  auto fail = [name](const std::string& why) -> std::uint64_t {
    panic(std::string("invalid value for `") + name + "`: " + why);
  };
  std::string_view digits = *text;
  unsigned shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("expected a size in bytes, optionally followed by K, M or G (e.g. 8M); got \"" + *text + "\"");
  const std::uint64_t most = std::uint64_t{4} << 30;
  const std::uint64_t count = std::stoull(std::string(digits));
  if (count == 0) return fail("the size must be at least 1 byte");
  if (count > (most >> shift)) return fail("the size must be at most 4G");
  return count << shift;
}

void info_root(const std::string& message) {
  VORL_LOG_EVENT_ROOT(log::Level::Info, "vorl::model", message);
}

log::Span iter_span(std::uint64_t i, const log::Parent& parent) {
  return log::span(log::Level::Info, "vorl::model", "iter", parent, log::field("message", i));
}

// The settings that every execution of a check copies from the record.
void apply_settings(const Builder& b, rt::execution_::Execution& e) {
  e.log = b.log;
  e.location = b.location;
  e.threads.seq_cst_strict = b.seq_cst == SeqCst::Strict;
  e.max_spurious_cas = b.max_spurious_cas;
}

constexpr std::string_view NOT_DETERMINISTIC =
    "Reached unexpected exploration state. Is the model fully deterministic?";

// One iteration's body, run as model thread 0.
rt::Task iteration_task(const std::function<void()>& body) {
  return rt::Task::make([b = &body] {
    (*b)();
    rt::lazy_static::Map statics = rt::execution([](rt::Execution& e) { return e.lazy_statics.drop(); });
    // The statics' values are destroyed outside the execution: their
    // clean-up may use model primitives.
    if (!statics.empty()) {
      for (auto& entry : statics) entry.second.v.reset();
      statics.clear();
    }
    rt::thread_done();
  });
}

// The message and raise position of a failure.
struct Failure {
  std::string message;
  std::optional<srcloc::SourceLocation> at;
};

Failure describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    return Failure{p.message, p.location};
  } catch (const std::exception& e) {
    return Failure{e.what(), std::nullopt};
  } catch (...) {
    return Failure{"(an exception that is not a std::exception)", std::nullopt};
  }
}

// The outcome of one traced execution.
struct Traced {
  rt::trace::Trace trace;
  std::exception_ptr failure;
};

// Runs one execution that takes the choices of `choices`, with source
// positions and the trace recorded. Never throws: a failure is returned.
Traced run_traced(const Builder& b, const std::vector<rt::replay::Choice>& choices,
                  const std::function<void()>& body, rt::watchdog::Watch* watch) {
  Traced out;
  try {
    rt::path::Forced forced{choices};
    rt::execution_::Execution execution(b.max_threads, b.max_branches, std::nullopt, false);
    execution.path.forced = &forced;
    apply_settings(b, execution);
    execution.watch = watch;
    execution.location = true;
    execution.trace = &out.trace;
    rt::scheduler::Scheduler scheduler(b.max_threads, b.stack_size.value_or(rt::scheduler::DEFAULT_STACK_BYTES));
    scheduler.run(execution, iteration_task(body));
    execution.check_for_leaks();
    forced.finish();
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

std::string optional_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

const char* strategy_name(Strategy s) {
  return s == Strategy::Random ? "random" : s == Strategy::Pct ? "pct" : "exhaustive";
}

// A sampling search's settings, its seed included; nothing for an
// exhaustive one.
std::string strategy_text(const Builder& b) {
  if (b.strategy == Strategy::Exhaustive) return "";
  return std::string(" VORL_STRATEGY=") + strategy_name(b.strategy) + " VORL_RUNS=" + std::to_string(b.runs) +
         (b.seed ? " VORL_SEED=" + std::to_string(*b.seed) : "") +
         (b.strategy == Strategy::Pct ? " VORL_PCT_DEPTH=" + std::to_string(b.pct_depth) : "");
}

std::string settings_text(const Builder& b) {
  return "VORL_MAX_BRANCHES=" + std::to_string(b.max_branches) +
         " VORL_MAX_PREEMPTIONS=" + optional_text(b.preemption_bound) +
         " VORL_MAX_PERMUTATIONS=" + optional_text(b.max_permutations) + " VORL_MAX_DURATION=" +
         (b.max_duration ? std::to_string(b.max_duration->count()) : std::string("none")) +
         " VORL_CHECKPOINT_INTERVAL=" + std::to_string(b.checkpoint_interval) +
         (b.seq_cst == SeqCst::Strict ? " VORL_SEQ_CST=strict" : "") +
         (b.max_spurious_cas != 0 ? " VORL_MAX_SPURIOUS_CAS=" + std::to_string(b.max_spurious_cas) : "") +
         (b.reduction == Reduction::Sleep    ? " VORL_REDUCTION=sleep"
          : b.reduction == Reduction::Source ? " VORL_REDUCTION=source"
          : b.reduction == Reduction::Every  ? " VORL_REDUCTION=every"
                                             : "") +
         (b.stack_size ? " VORL_STACK_SIZE=" + std::to_string(*b.stack_size) : "") + strategy_text(b);
}

// `text` without leading and trailing newlines, its lines after the first
// indented by `indent`.
std::string indent_lines(std::string_view text, std::size_t indent) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

std::string position_text(const srcloc::SourceLocation& at) {
  return std::string(at.file) + ":" + std::to_string(at.line) + ":" + std::to_string(at.col);
}

// The report of a traced execution: header, the numbered steps and the
// replay line.
std::string trace_report(const std::string& headline, const Builder& b, const Failure* failure,
                         const Traced& traced, const std::string& token) {
  std::string out = "vorl: " + headline + "\n";
  out += "  settings: " + settings_text(b) + "\n";
  bool inside_checker = false;
  if (failure != nullptr) {
    out += "  failure: " + indent_lines(failure->message, 11) + "\n";
    if (failure->at) {
      out += "  panicked at: " + position_text(*failure->at) + "\n";
      inside_checker = rt::trace::is_outside_user_code(failure->at->file);
    }
    if (traced.failure) {
      const Failure again = describe(traced.failure);
      if (again.message != failure->message)
        out += "  with positions: " + indent_lines(again.message, 18) + "\n";
    } else {
      out += "  note: this path passed when run again, so the body is not deterministic; the steps below are "
             "from that passing run\n";
    }
  }
  out += "  threads: #0 runs the test body";
  for (std::size_t t = 1; t < rt::THREAD_CAPACITY; ++t) {
    if (!traced.trace.spawned[t].is_captured()) continue;
    out += "; #" + std::to_string(t) + " spawned at " + rt::location::display(traced.trace.spawned[t]);
  }
  out += "\n  steps (* marks a preemption: a switch away from a thread that could go on):\n";
  out += traced.trace.render_steps();
  if (inside_checker) {
    for (std::size_t i = traced.trace.steps.size(); i-- > 0;) {
      const rt::trace::Event& ev = traced.trace.steps[i].event;
      if (!ev.location.is_captured() || rt::trace::is_outside_user_code(ev.location.position->file)) continue;
      out += "  the failure was raised inside the checker after step " + std::to_string(i + 1) +
             " of thread #" + std::to_string(traced.trace.steps[i].thread) + " at " + rt::location::display(ev.location) + "\n";
      break;
    }
  }
  out += "  replay: VORL_REPLAY=" + token + "\n";
  return out;
}

// Writes the trace of the failing execution of iteration `i`, whose path
// is `path`. Never throws.
void report_failure(const Builder& b, std::uint64_t i, const rt::path::Path& path,
                    const std::exception_ptr& failure, const std::function<void()>& body,
                    rt::watchdog::Watch* watch) noexcept {
  try {
    const Failure original = describe(failure);
    if (original.message == NOT_DETERMINISTIC) {
      // The path no longer describes the body: running it again would show
      // some other execution.
      std::string out = "vorl: the check failed at iteration " + std::to_string(i) + "\n";
      out += "  settings: " + settings_text(b) + "\n";
      out += "  failure: " + original.message + "\n";
      out += "  not run again: the body made other choices than before on the same path, so no execution can be "
             "shown or replayed\n";
      capture::write_err(out);
      return;
    }
    const std::vector<rt::replay::Choice> choices = rt::replay::choices(path, path.pos_());
    const Traced traced = run_traced(b, choices, body, watch);
    capture::write_err(trace_report("the check failed at iteration " + std::to_string(i), b, &original, traced,
                                    rt::replay::encode(choices)));
  } catch (...) {
    // The failure itself is what the caller reports.
  }
}

// Runs the one execution of a replay token, writes its trace and passes its
// failure on.
void replay(const Builder& b, const std::string& token, const std::function<void()>& body,
            rt::watchdog::Watch* watch) {
  const std::vector<rt::replay::Choice> choices = rt::replay::decode(token);
  const Traced traced = run_traced(b, choices, body, watch);
  if (traced.failure) {
    const Failure failure = describe(traced.failure);
    if (b.trace) capture::write_err(trace_report("replayed execution failed", b, &failure, traced, token));
    std::rethrow_exception(traced.failure);
  }
  if (b.trace) capture::write_err(trace_report("replayed execution passed", b, nullptr, traced, token));
}

// The one line that says a limit cut the exploration short. It goes to the
// process's standard error, not to the test's captured output: a passing
// test's output is usually not shown, and this line must be seen.
// The permutation limit is the number of the iteration at which the check
// stops, which does not run: the line names both numbers.
// With an estimate of the whole, the line ends with what the check covered.
void warn_cut_short(std::uint64_t i, const char* setting, const std::string& covered) {
  const std::string executions = std::to_string(i - 1) + (i - 1 == 1 ? " execution" : " executions");
  const bool at_iteration = std::string_view(setting) == "VORL_MAX_PERMUTATIONS";
  capture::write_all(2, "vorl: warning: the exploration stopped " +
                            (at_iteration ? "at iteration " + std::to_string(i) + ", after " + executions
                                          : "after " + executions) +
                            ", because of `" + setting + "`; the check is not exhaustive" +
                            (covered.empty() ? "" : " " + covered) + "\n");
}

}  // namespace

namespace {
// Preemptions are counted in 8 bits.
constexpr std::uint64_t MAX_PREEMPTION_BOUND = 255;

std::string bound_too_big(std::uint64_t bound) {
  return "the bound must be at most " + std::to_string(MAX_PREEMPTION_BOUND) + ", got " + std::to_string(bound);
}

// The executions of a sampling search, and its depth, as given.
std::uint64_t check_runs(std::uint64_t runs) {
  if (runs == 0) panic("invalid value for `VORL_RUNS`: the number of executions must be at least 1");
  return runs;
}
std::uint64_t check_depth(std::uint64_t depth) {
  if (depth == 0 || depth > rt::strategy::MAX_DEPTH)
    panic("invalid value for `VORL_PCT_DEPTH`: the depth must be between 1 and " +
          std::to_string(rt::strategy::MAX_DEPTH) + ", got " + std::to_string(depth));
  return depth;
}

Builder from_env(const Env& env) {
  Builder b;
  // Nothing set: every field keeps its default.
  if (env.found == 0) return b;
  if (auto v = env_u64(env, "VORL_CHECKPOINT_INTERVAL")) {
    if (*v == 0) panic("invalid value for `VORL_CHECKPOINT_INTERVAL`: the interval must be at least 1");
    b.checkpoint_interval = *v;
  }
  if (auto v = env_u64(env, "VORL_MAX_BRANCHES")) b.max_branches = *v;
  b.location = env_text(env, "VORL_LOCATION").has_value();
  b.log = env_text(env, "VORL_LOG").has_value();
  if (auto v = env_u64(env, "VORL_MAX_DURATION")) {
    // Seconds are counted in a signed 64-bit type: larger values mean "never".
    const auto most = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    b.max_duration = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*v, most)));
  }
  b.max_permutations = env_u64(env, "VORL_MAX_PERMUTATIONS");
  b.preemption_bound = env_u64(env, "VORL_MAX_PREEMPTIONS");
  if (b.preemption_bound && *b.preemption_bound > MAX_PREEMPTION_BOUND)
    panic("invalid value for `VORL_MAX_PREEMPTIONS`: " + bound_too_big(*b.preemption_bound));
  b.checkpoint_file = env_text(env, "VORL_CHECKPOINT_FILE");
  if (auto v = env_u64(env, "VORL_MAX_SPURIOUS_CAS")) b.max_spurious_cas = *v;
  if (const std::optional<std::string> v = env_text(env, "VORL_SEQ_CST")) {
    if (*v == "strict") {
      b.seq_cst = SeqCst::Strict;
    } else if (*v != "default") {
      panic("invalid value for `VORL_SEQ_CST`: expected `default` or `strict`, got `" + *v + "`");
    }
  }
  if (const std::optional<std::string> v = env_text(env, "VORL_TRACE")) {
    if (*v == "off") {
      b.trace = false;
    } else if (*v != "on") {
      panic("invalid value for `VORL_TRACE`: expected `on` or `off`, got `" + *v + "`");
    }
  }
  b.replay = env_text(env, "VORL_REPLAY");
  if (const std::optional<std::string> v = env_text(env, "VORL_REDUCTION")) {
    if (*v == "sleep") {
      b.reduction = Reduction::Sleep;
    } else if (*v == "source") {
      b.reduction = Reduction::Source;
    } else if (*v == "every") {
      b.reduction = Reduction::Every;
    } else if (!v->empty()) {
      panic("invalid value for `VORL_REDUCTION`: expected `sleep`, `source`, `every` or nothing, got `" + *v +
            "`");
    }
  }
  b.stack_size = env_size(env, "VORL_STACK_SIZE");
  if (auto v = env_u64(env, "VORL_WATCHDOG")) {
    const auto most = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    b.watchdog = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*v, most)));
  }
  if (const std::optional<std::string> v = env_text(env, "VORL_STRATEGY")) {
    if (*v == "random") {
      b.strategy = Strategy::Random;
    } else if (*v == "pct") {
      b.strategy = Strategy::Pct;
    } else if (*v != "exhaustive") {
      panic("invalid value for `VORL_STRATEGY`: expected `exhaustive`, `random` or `pct`, got `" + *v + "`");
    }
  }
  if (auto v = env_u64(env, "VORL_RUNS")) b.runs = check_runs(*v);
  b.seed = env_u64(env, "VORL_SEED");
  if (auto v = env_u64(env, "VORL_PCT_DEPTH")) b.pct_depth = check_depth(*v);
  if (const std::optional<std::string> v = env_text(env, "VORL_PROGRESS")) {
    if (*v == "on") {
      b.progress = Progress::On;
    } else if (*v == "off") {
      b.progress = Progress::Off;
    } else if (*v != "auto") {
      panic("invalid value for `VORL_PROGRESS`: expected `auto`, `on` or `off`, got `" + *v + "`");
    }
  }
  return b;
}

Builder from_env(const Env& env, const Settings& settings) {
  Builder b = from_env(env);
  auto unset = [&env](const char* name) { return env.get(name) == nullptr; };
  if (settings.max_branches && unset("VORL_MAX_BRANCHES")) b.max_branches = *settings.max_branches;
  if (settings.preemption_bound && unset("VORL_MAX_PREEMPTIONS")) {
    if (*settings.preemption_bound > MAX_PREEMPTION_BOUND)
      panic("invalid value for `vorl::Settings::preemption_bound`: " + bound_too_big(*settings.preemption_bound));
    b.preemption_bound = settings.preemption_bound;
  }
  if (settings.max_permutations && unset("VORL_MAX_PERMUTATIONS")) b.max_permutations = settings.max_permutations;
  if (settings.max_duration && unset("VORL_MAX_DURATION")) b.max_duration = settings.max_duration;
  if (settings.location && unset("VORL_LOCATION")) b.location = *settings.location;
  if (settings.seq_cst && unset("VORL_SEQ_CST")) b.seq_cst = *settings.seq_cst;
  if (settings.max_spurious_cas && unset("VORL_MAX_SPURIOUS_CAS")) b.max_spurious_cas = *settings.max_spurious_cas;
  if (settings.reduction && unset("VORL_REDUCTION")) b.reduction = *settings.reduction;
  if (settings.watchdog && unset("VORL_WATCHDOG")) b.watchdog = *settings.watchdog;
  if (settings.progress && unset("VORL_PROGRESS")) b.progress = *settings.progress;
  if (settings.strategy && unset("VORL_STRATEGY")) b.strategy = *settings.strategy;
  if (settings.runs && unset("VORL_RUNS")) b.runs = *settings.runs;
  if (settings.seed && unset("VORL_SEED")) b.seed = settings.seed;
  if (settings.pct_depth && unset("VORL_PCT_DEPTH")) b.pct_depth = *settings.pct_depth;
  return b;
}

// The log filter of VORL_LOG; unset or empty gives errors only.
log::Filter log_filter(const Env& env) {
  const std::optional<std::string> text = env_text(env, "VORL_LOG");
  return log::parse_filter(text ? std::string_view(*text) : std::string_view(), log::Level::Error);
}
}  // namespace

namespace {
// A check left by an exception says so in its final record; its line goes.
struct EndReport {
  rt::progress::Progress& report;
  const rt::path::Path& path;
  const std::uint64_t& i;
  bool ended = false;
  void end(std::uint64_t executions, rt::progress::Outcome outcome) {
    ended = true;
    rt::progress::end(report, path, executions, outcome);
  }
  ~EndReport() {
    if (!ended) rt::progress::end(report, path, i, rt::progress::Outcome::Failed);
  }
};

// The settings that apply to the exhaustive search only are refused with a
// sampling one, as is a sampling search of no execution.
void check_strategy(const Builder& b) {
  if (b.strategy == Strategy::Exhaustive) return;
  const std::string head = std::string("invalid value for `VORL_STRATEGY`: `") + strategy_name(b.strategy) +
                           "` cannot be combined with ";
  if (b.preemption_bound)
    panic(head + "`VORL_MAX_PREEMPTIONS`: the preemption bound applies to the exhaustive search only");
  if (b.reduction != Reduction::None)
    panic(head + "`VORL_REDUCTION`: the reductions apply to the exhaustive search only");
  if (b.checkpoint_file)
    panic(head + "`VORL_CHECKPOINT_FILE`: checkpoints save and resume the exhaustive search only");
  check_runs(b.runs);
  check_depth(b.pct_depth);
}

// Six significant digits, small probabilities included.
std::string significant(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

// A search that makes `runs` executions, each chosen by a sampler instead of
// the next untried one (rt/strategy/sampler.hpp). It stops at the first
// failure, which it reports as the exhaustive search does; otherwise it says
// what it checked.
void sample(const Builder& settings, rt::execution_::Execution& execution, rt::scheduler::Scheduler& scheduler,
            const std::function<void()>& body, rt::watchdog::Watch& dog, std::uint64_t& i, log::Span& span,
            EndReport& end_report) {
  // The seed drawn for this search is part of its settings from now on: the
  // failure report shows it.
  Builder b = settings;
  if (!b.seed) b.seed = rt::strategy::clock_seed();
  rt::strategy::Sampler sampler(b.strategy == Strategy::Pct ? rt::strategy::Kind::Pct : rt::strategy::Kind::Random,
                                *b.seed, b.pct_depth);
  execution.path.chooser = &sampler;
  execution.backtracking = false;
  rt::watchdog::Watch* const watched = execution.watch;
  const auto start = b.max_duration ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  rt::progress::Progress& report = end_report.report;
  const auto finish = [&](std::uint64_t executions, const char* cut_by) {
    end_report.end(executions, cut_by ? rt::progress::Outcome::Cut : rt::progress::Outcome::Complete);
    const std::string text = rt::strategy::summary(sampler, executions, b.runs, cut_by);
    capture::write_all(2, text);
    if (log::enabled(log::Level::Info, "vorl::model")) {
      const double p = rt::strategy::found_probability(sampler.threads, sampler.longest, sampler.depth);
      VORL_LOG_EVENT_ROOT(log::Level::Info, "vorl::model", "sampled",
                          log::field("strategy", strategy_name(b.strategy)), log::field("executions", executions),
                          log::field("result", cut_by ? "cut" : "passed"), log::field("seed", *b.seed),
                          log::field("threads", static_cast<std::uint64_t>(sampler.threads)),
                          log::field("longest", static_cast<std::uint64_t>(sampler.longest)));
      if (b.strategy == Strategy::Pct)
        VORL_LOG_EVENT_ROOT(log::Level::Info, "vorl::model", "guarantee", log::field("depth", b.pct_depth),
                            log::field("found_probability", significant(p)),
                            log::field("missed_probability",
                                       significant(rt::strategy::missed_probability(p, executions))),
                            log::field("runs_for_5_percent", rt::strategy::runs_for(p, 0.05)));
    }
  };
  for (;;) {
    if (i > b.runs) return finish(b.runs, nullptr);
    if (b.max_permutations && i >= *b.max_permutations) return finish(i - 1, "VORL_MAX_PERMUTATIONS");
    if (b.max_duration &&
        std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - start) >= *b.max_duration)
      return finish(i - 1, "VORL_MAX_DURATION");
    if (watched != nullptr) rt::watchdog::new_execution(dog, i);
    sampler.begin(i);
    try {
      scheduler.run(execution, iteration_task(body));
      execution.check_for_leaks();
    } catch (...) {
      sampler.end(execution.threads.threads.size());
      end_report.end(i, rt::progress::Outcome::Failed);
      if (b.trace) report_failure(b, i, execution.path, std::current_exception(), body, watched);
      throw;
    }
    sampler.end(execution.threads.threads.size());
    rt::progress::after_sample(report, execution.path, i, dog);
    execution.restart_in_place();
    ++i;
    span.exit();
    span = iter_span(i, log::Parent::none());
    span.enter();
  }
}
}  // namespace

Builder Builder::new_() { return from_env(Env::read()); }

Builder Builder::new_(const Settings& settings) { return from_env(Env::read(), settings); }

void Builder::check(std::function<void()> f) const {
  using rt::execution_::Execution;
  if (max_threads > rt::THREAD_CAPACITY)
    panic("max_threads must be at most " + std::to_string(rt::THREAD_CAPACITY) + " (the thread capacity); got " +
          std::to_string(max_threads) + rt::more_threads_hint(rt::THREAD_CAPACITY));

  std::uint64_t i = 1;
  log::Span span = iter_span(i, log::Parent::current());
  span.enter();
  struct LeaveSpan {
    log::Span& span;
    ~LeaveSpan() { span.exit(); }
  } leave{span};

  if (preemption_bound && *preemption_bound > MAX_PREEMPTION_BOUND)
    panic("invalid value for `vorl::model_::Builder::preemption_bound`: " + bound_too_big(*preemption_bound));
  if (!replay) check_strategy(*this);
  std::optional<Execution> execution;
  execution.emplace(max_threads, max_branches, preemption_bound, !expect_explicit_explore);
  if (stack_size && (*stack_size == 0 || *stack_size > (std::uint64_t{4} << 30)))
    panic("stack_size must be between 1 byte and 4 GiB; got " + std::to_string(*stack_size));
  rt::scheduler::Scheduler scheduler(max_threads, stack_size.value_or(rt::scheduler::DEFAULT_STACK_BYTES));

  // The side records of a resumed check's reduction, restored once the
  // reduction is made.
  std::optional<std::vector<rt::reduction::Side>> resumed_records;
  bool resumed = false;
  // A check with a file holds its lock throughout, and watches the
  // executions whose paths it saves, and the first one of a resumed check,
  // which checks the saved path against the body.
  std::optional<checkpoint::Lock> held;
  rt::path::Watch watch;
  if (checkpoint_file) {
    if constexpr (checkpoint::COMPILED) held.emplace(checkpoint::lock(*checkpoint_file));
    std::error_code ec;
    if (std::filesystem::exists(*checkpoint_file, ec)) {
      if constexpr (checkpoint::COMPILED) {
        // Resume: the saved path, and the iteration it was saved before.
        checkpoint::Saved saved = checkpoint::load(*checkpoint_file, *this);
        watch.check_len = saved.entries.size();
        watch.checking = watch.check_len != 0;
        watch.expected = saved.fingerprint;
        watch.key = saved.key;
        if (!watch.checking && rt::path::Watch::seal(rt::path::Watch::EMPTY, saved.key) != saved.fingerprint)
          checkpoint::refuse(*checkpoint_file, "its fingerprint does not match its content (the file was edited)");
        execution->path.restore(std::move(saved.entries));
        resumed_records = std::move(saved.records);
        resumed = true;
        i = saved.iteration;
        span.exit();
        span = iter_span(i, log::Parent::none());
        span.enter();
      } else {
        execution->path = checkpoint::load_execution_path(*checkpoint_file);
        execution->path.set_max_branches(max_branches);
      }
    }
  }
  apply_settings(*this, *execution);
  if (reduction != Reduction::None) {
    const auto mode = reduction == Reduction::Sleep    ? rt::reduction::Mode::Sleep
                      : reduction == Reduction::Source ? rt::reduction::Mode::Source
                                                       : rt::reduction::Mode::Every;
    execution->reduction = std::make_unique<rt::reduction::Reduction>(mode, max_branches);
  }
  // Sleep and source sets keep side records from one execution to the next;
  // a checkpoint saves them with the path.
  const bool keeps_records = execution->reduction && execution->reduction->mode != rt::reduction::Mode::Every;
  if (resumed) {
    if (keeps_records && !resumed_records)
      checkpoint::refuse(*checkpoint_file, "the records of the reduction are missing");
    if (!keeps_records && resumed_records)
      checkpoint::refuse(*checkpoint_file, "it has records of a reduction, but this check keeps none");
    if (resumed_records) rt::reduction::restore(*execution, *resumed_records);
  }

  // A check that makes no scheduling decision for the watchdog's period is
  // reported (see rt/engine/watchdog.hpp).
  rt::watchdog::Watch dog;
  dog.period = watchdog;
  dog.locations = location;
  // Its ticks are the progress reports' clock.
  dog.ticking = !replay;
  rt::watchdog::watch(dog);
  struct Unwatch {
    rt::watchdog::Watch& w;
    ~Unwatch() { rt::watchdog::unwatch(w); }
  } unwatch{dog};
  rt::watchdog::Watch* const watched = watchdog.count() > 0 ? &dog : nullptr;
  execution->watch = watched;

  // Every execution's thread 0 runs the body in place: it outlives them all.
  const std::function<void()>& body = f;
  if (replay) return model_::replay(*this, *replay, body, watched);
  // The clock is read only for a check that has a time limit.
  const auto start = max_duration ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // What the check says about itself while it runs (rt/engine/progress.hpp).
  rt::progress::Progress report;
  report.line = progress == Progress::On || (progress == Progress::Auto && capture::status::stderr_is_terminal());
  report.records = log::enabled(log::Level::Info, "vorl::progress");
  if (preemption_bound) report.tree.bound = static_cast<std::uint8_t>(*preemption_bound);
  if (strategy != Strategy::Exhaustive) {
    report.known_total = runs;
    report.hint = false;
  }
  report.source = reduction == Reduction::Source;
  if (resumed) rt::estimate::resume(report.tree, execution->path);
  rt::progress::begin(report, i);
  EndReport end_report{report, execution->path, i};
  if (strategy != Strategy::Exhaustive) return sample(*this, *execution, scheduler, body, dog, i, span, end_report);
  // The field is public: an interval of 0 set by a caller counts as 1 (the
  // environment cannot give 0).
  const std::uint64_t interval = checkpoint_interval == 0 ? 1 : checkpoint_interval;
  // Whether an execution ran in this process: until then the path is the
  // one loaded (or the empty one).
  bool ran = false;
  const auto refused = [&] { return watch.checking || !watch.refusal.empty(); };
  const auto refuse_resumed = [&] {
    checkpoint::refuse(*checkpoint_file,
                       !watch.refusal.empty()
                           ? watch.refusal
                           : "the body stops before the end of the saved path (another test body?)");
  };

  for (;;) {
    if (i % interval == 0) {
      if (log::enabled(log::Level::Info, "vorl::model")) {
        info_root("");
        info_root(" ================== Iteration " + std::to_string(i) + " ==================");
        info_root("");
      }
      if (checkpoint_file) {
        if constexpr (checkpoint::COMPILED) {
          // A resumed check's file already holds the path it has not run.
          // Otherwise the execution before this one was watched: the sum of
          // the path's entries is known.
          const std::uint64_t sum = watch.sum_before(execution->path.branches.len());
          if ((ran || !resumed) && keeps_records) {
            const std::vector<rt::reduction::Side> records =
                rt::reduction::records(*execution->reduction, execution->path);
            checkpoint::store(execution->path, i, *this, *checkpoint_file, &records, sum);
          } else if (ran || !resumed) {
            checkpoint::store(execution->path, i, *this, *checkpoint_file, nullptr, sum);
          }
        } else {
          checkpoint::store_execution_path(execution->path, *checkpoint_file);
        }
      }
      const auto cut = [&](const char* setting) {
        end_report.end(i - 1, rt::progress::Outcome::Cut);
        warn_cut_short(i, setting, rt::progress::covered(report, execution->path, i - 1));
      };
      if (max_permutations && i >= *max_permutations) return cut("VORL_MAX_PERMUTATIONS");
      // Compared in whole seconds: the limit in nanoseconds could overflow.
      if (max_duration && std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - start) >=
                              *max_duration)
        return cut("VORL_MAX_DURATION");
    }

    if (watched != nullptr) rt::watchdog::new_execution(dog, i);
    if (checkpoint::COMPILED && checkpoint_file)
      execution->path.watch = watch.checking || (i + 1) % interval == 0 ? &watch : nullptr;
    try {
      scheduler.run(*execution, iteration_task(body));
      execution->check_for_leaks();
    } catch (...) {
      execution->path.watch = nullptr;
      if (checkpoint::COMPILED && checkpoint_file && refused()) refuse_resumed();
      end_report.end(i, rt::progress::Outcome::Failed);
      if (trace) report_failure(*this, i, execution->path, std::current_exception(), body, watched);
      throw;
    }
    execution->path.watch = nullptr;
    if (checkpoint::COMPILED && checkpoint_file && refused()) refuse_resumed();
    ran = true;
    rt::progress::after_execution(report, execution->path, i, dog);
    // A check that may be cut before the next execution keeps what its
    // estimate needs of this one.
    if ((max_permutations || max_duration) && (i + 1) % interval == 0) rt::estimate::remember(report.tree, execution->path);

    ++i;
    span.exit();
    span = iter_span(i, log::Parent::none());
    span.enter();

    if (!execution->step_in_place()) {
      // A finished check leaves no checkpoint to resume.
      if (checkpoint::COMPILED && checkpoint_file) {
        std::error_code ec;
        std::filesystem::remove(*checkpoint_file, ec);
      }
      end_report.end(i - 1, rt::progress::Outcome::Complete);
      if (log::enabled(log::Level::Info, "vorl::model"))
        info_root("Completed in " + std::to_string(i - 1) + " iterations");
      return;
    }
    rt::progress::after_step(report, execution->path);
  }
}

namespace checkpoint {
namespace {
[[noreturn, maybe_unused]] void not_compiled(const std::string& file) {
  panic("invalid value for `VORL_CHECKPOINT_FILE`: " + file +
        ": this build has no checkpoints (configure with -DVORL_CHECKPOINT=ON to compile them in)");
}
}  // namespace

// With checkpoints compiled in, these read and write a file with the
// settings of the environment; the check loop itself uses load and store.
rt::path::Path load_execution_path(const std::string& file) {
  if constexpr (!COMPILED) not_compiled(file);
  const Builder b = Builder::new_();
  rt::execution_::Execution e(b.max_threads, b.max_branches, b.preemption_bound, !b.expect_explicit_explore);
  e.path.restore(load(file, b).entries);
  return e.path;
}
// The body's sum along `path` is not known here: the file carries the one of
// an empty path, and a check refuses to resume a longer path from it.
void store_execution_path(const rt::path::Path& path, const std::string& file) {
  if constexpr (!COMPILED) not_compiled(file);
  store(path, 1, Builder::new_(), file, nullptr, rt::path::Watch::EMPTY);
}
}  // namespace checkpoint

// The environment is read once per check, for the log filter and the
// settings alike.
void model_impl(std::function<void()> f) {
  const Env env = Env::read();
  log::Collector collector(log_filter(env));
  log::with_default(collector, [&] { from_env(env).check(std::move(f)); });
}

void model_impl(const Settings& settings, std::function<void()> f) {
  const Env env = Env::read();
  log::Collector collector(log_filter(env));
  log::with_default(collector, [&] { from_env(env, settings).check(std::move(f)); });
}

inline namespace VORL_LIMIT_NAMESPACE {
void model_ref(void (*run)(void*), void* body) {
  model_impl([run, body] { run(body); });
}

void model_ref(const Settings& settings, void (*run)(void*), void* body) {
  model_impl(settings, [run, body] { run(body); });
}
}  // namespace VORL_LIMIT_NAMESPACE

}  // namespace vorl::model_
