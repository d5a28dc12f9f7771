// Reading the settings and the check loop.
#include "vorl/model.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "rt/rt.hpp"

namespace vorl::model_ {

namespace {

// Environment text; unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string text(raw);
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
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return std::nullopt;
    i += len;
  }
  return text;
}

// An unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> env_u64(const char* name) {
  const std::optional<std::string> text = env_text(name);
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

void info_root(const std::string& message) {
  VORL_LOG_EVENT_ROOT(log::Level::Info, "vorl::model", message);
}

log::Span iter_span(std::uint64_t i, const log::Parent& parent) {
  return log::span(log::Level::Info, "vorl::model", "iter", parent, log::field("message", i));
}

}  // namespace

Builder Builder::new_() {
  Builder b;
  if (auto v = env_u64("VORL_CHECKPOINT_INTERVAL")) {
    if (*v == 0) panic("invalid value for `VORL_CHECKPOINT_INTERVAL`: the interval must be at least 1");
    b.checkpoint_interval = *v;
  }
  if (auto v = env_u64("VORL_MAX_BRANCHES")) b.max_branches = *v;
  b.location = env_text("VORL_LOCATION").has_value();
  b.log = env_text("VORL_LOG").has_value();
  if (auto v = env_u64("VORL_MAX_DURATION")) {
    // Seconds are counted in a signed 64-bit type: larger values mean "never".
    const auto most = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    b.max_duration = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*v, most)));
  }
  b.max_permutations = env_u64("VORL_MAX_PERMUTATIONS");
  b.preemption_bound = env_u64("VORL_MAX_PREEMPTIONS");
  b.checkpoint_file = env_text("VORL_CHECKPOINT_FILE");
  if (auto v = env_u64("VORL_MAX_SPURIOUS_CAS")) b.max_spurious_cas = *v;
  if (const std::optional<std::string> v = env_text("VORL_SEQ_CST")) {
    if (*v == "strict") {
      b.seq_cst = SeqCst::Strict;
    } else if (*v != "default") {
      panic("invalid value for `VORL_SEQ_CST`: expected `default` or `strict`, got `" + *v + "`");
    }
  }
  return b;
}

void Builder::check(std::function<void()> f) const {
  using rt::execution_::Execution;
  if (max_threads > rt::THREAD_CAPACITY)
    panic("max_threads must be at most " + std::to_string(rt::THREAD_CAPACITY) + " (the thread capacity); got " +
          std::to_string(max_threads));

  std::uint64_t i = 1;
  log::Span span = iter_span(i, log::Parent::current());
  span.enter();
  struct LeaveSpan {
    log::Span& span;
    ~LeaveSpan() { span.exit(); }
  } leave{span};

  std::optional<Execution> execution;
  execution.emplace(max_threads, max_branches, preemption_bound, !expect_explicit_explore);
  rt::scheduler::Scheduler scheduler(max_threads);

  if (checkpoint_file) {
    std::error_code ec;
    if (std::filesystem::exists(*checkpoint_file, ec)) {
      execution->path = checkpoint::load_execution_path(*checkpoint_file);
      execution->path.set_max_branches(max_branches);
    }
  }
  execution->log = log;
  execution->location = location;
  execution->threads.seq_cst_strict = seq_cst == SeqCst::Strict;
  execution->max_spurious_cas = max_spurious_cas;

  const auto body = std::make_shared<std::function<void()>>(std::move(f));
  const auto start = std::chrono::steady_clock::now();
  // The field is public: an interval of 0 set by a caller counts as 1 (the
  // environment cannot give 0).
  const std::uint64_t interval = checkpoint_interval == 0 ? 1 : checkpoint_interval;

  for (;;) {
    if (i % interval == 0) {
      if (log::enabled(log::Level::Info, "vorl::model")) {
        info_root("");
        info_root(" ================== Iteration " + std::to_string(i) + " ==================");
        info_root("");
      }
      if (checkpoint_file) checkpoint::store_execution_path(execution->path, *checkpoint_file);
      if (max_permutations && i >= *max_permutations) return;
      // Compared in whole seconds: the limit in nanoseconds could overflow.
      if (max_duration && std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - start) >=
                              *max_duration)
        return;
    }

    scheduler.run(*execution, rt::Task::make([b = body]() mutable {
      (*b)();
      rt::lazy_static::Map statics = rt::execution([](Execution& e) { return e.lazy_statics.drop(); });
      // The statics' values are destroyed outside the execution: their
      // clean-up may use model primitives.
      for (auto& entry : statics) entry.second.v.reset();
      statics.clear();
      rt::thread_done();
      b.reset();
    }));

    execution->check_for_leaks();

    ++i;
    span.exit();
    span = iter_span(i, log::Parent::none());
    span.enter();

    std::optional<Execution> next = Execution::step(std::move(*execution));
    if (!next) {
      info_root("Completed in " + std::to_string(i - 1) + " iterations");
      return;
    }
    execution.emplace(std::move(*next));
  }
}

namespace checkpoint {
rt::path::Path load_execution_path(const std::string&) { panic("not compiled with `checkpoint` feature"); }
void store_execution_path(const rt::path::Path&, const std::string&) {
  panic("not compiled with `checkpoint` feature");
}
}  // namespace checkpoint

void model_impl(std::function<void()> f) {
  log::Collector collector(log::filter_from_env("VORL_LOG", log::Level::Error));
  log::with_default(collector, [&] { Builder::new_().check(std::move(f)); });
}

}  // namespace vorl::model_
