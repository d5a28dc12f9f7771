// Structured logging: levels, targets, records with named fields, and spans.
//
// A Collector filters records by level and target (directives such as
// "vorl::rt=trace,info") and formats each accepted record as one line:
//
//   " INFO iter{message=1}:thread{id=0}: vorl::rt::execution: ~~~~~~~~ THREAD 1 ~~~~~~~~"
//   "TRACE iter{message=2}: vorl::rt::arc: Arc::ref_inc state=Ref<vorl::rt::arc::State>(0) ref_cnt=2"
//
// (level right-aligned to five characters, the span context from the root
// span to the innermost, the target, the message and the fields; no
// timestamps). Lines go to a writer, by default the current thread's captured
// standard output (capture::write_out).
//
// A collector is installed as the current OS thread's default for the
// duration of one call (with_default); without one, nothing is recorded.
// Records are written with VORL_LOG_EVENT / VORL_LOG_EVENT_ROOT, which test
// the filter before evaluating or formatting anything: a rejected record
// costs a thread-local load and a comparison, and allocates nothing.
//
// A collector belongs to the thread it is installed on: its span stack is not
// locked, so one collector must not be the default of two threads at once.
//
// Field values are rendered by write_value(): integers in decimal, bools as
// true/false, floating-point numbers in their shortest round-trip form, text
// as is, and any other type through an ADL-found
// `debug_fmt(std::string&, const T&)` that appends its debug form.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorl/platform/scoped/scoped.hpp"

namespace vorl::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE" (five characters, right-aligned).
std::string_view level_label(Level level) noexcept;

// One filter directive: records of `target` (a module path prefix matched on
// "::" boundaries; empty matches every target) pass up to `level`.
struct Directive {
  std::string target;
  Level level = Level::Error;
};

// Directives plus the level for targets no directive names.
struct Filter {
  std::vector<Directive> directives;  // targeted directives only
  Level default_level = Level::Error;
  Level max_level = Level::Error;  // the most verbose level any directive allows

  // The most specific (longest) matching target directive decides; else the default.
  bool enabled(Level level, std::string_view target) const noexcept;
};

// Parses comma-separated "target=level", bare "level" and bare "target"
// (meaning trace for that target) directives. Directives that do not parse
// are skipped. Empty text gives just `default_level`.
Filter parse_filter(std::string_view text, Level default_level);

// Reads the filter from environment variable `var`; unset, empty or not valid
// UTF-8 gives just `default_level`.
Filter filter_from_env(const char* var, Level default_level);

struct SpanData;

// A handle to a span. A default-constructed or filtered-out span is disabled:
// entering, leaving and copying it do nothing beyond a null test.
class Span {
 public:
  Span() = default;
  bool is_enabled() const noexcept { return data_ != nullptr; }

  // Enters / leaves this span on the current thread's collector. Leaving
  // removes the innermost entry of this span from that collector's stack of
  // entered spans (wherever it is), and does nothing if it is not there.
  void enter() const;
  void exit() const noexcept;

  const std::shared_ptr<SpanData>& data() const noexcept { return data_; }
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<SpanData> data_;
};

// Keeps `span` entered on the current thread's collector while it lives.
class Entered {
 public:
  explicit Entered(Span span) : span_(std::move(span)) { span_.enter(); }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered() { span_.exit(); }

  const Span& span() const noexcept { return span_; }

 private:
  Span span_;
};

// Who a new record or span hangs under.
struct Parent {
  enum class Kind : std::uint8_t { Current, None, Explicit } kind = Kind::Current;
  Span span;  // for Explicit
  static Parent current() { return {}; }
  static Parent none() { return {Kind::None, {}}; }
  static Parent of(Span s) { return {Kind::Explicit, std::move(s)}; }
};

// A formatting collector: a filter and a line writer, with its own stack of
// entered spans.
class Collector {
 public:
  using Writer = std::function<void(std::string_view line)>;
  explicit Collector(Filter filter, Writer writer = {});  // empty writer: capture::write_out
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector();

  const Filter& filter() const noexcept { return filter_; }

  struct State {
    Writer writer;
    std::vector<std::shared_ptr<SpanData>> entered;  // innermost last
  };
  State& state() noexcept { return state_; }

 private:
  Filter filter_;
  State state_;
};

// Installs `collector` as this thread's default while `f` runs; the previous
// default comes back when `f` returns or throws.
void with_default_impl(Collector& collector, const std::function<void()>& f);
template <class F>
void with_default(Collector& collector, F&& f) {
  with_default_impl(collector, std::function<void()>(std::forward<F>(f)));
}

namespace detail {
struct DefaultTag {};
using DefaultSlot = scoped::Slot<Collector, DefaultTag>;
}  // namespace detail

// The current thread's default collector, or null.
inline Collector* current_collector() noexcept {
  return detail::DefaultSlot::is_set() ? &detail::DefaultSlot::get() : nullptr;
}

// Fast test: would a record at `level` for `target` be written right now?
inline bool enabled(Level level, std::string_view target) noexcept {
  const Collector* c = current_collector();
  return c != nullptr && level <= c->filter().max_level && c->filter().enabled(level, target);
}

// The innermost entered span of the current collector (disabled if none).
Span current_span();

// ---- field rendering ------------------------------------------------------

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

// Exactly bool: a plain bool overload would also take pointers and floating-point
// numbers through their boolean conversion.
template <class T>
  requires std::is_same_v<T, bool>
void write_value(std::string& out, T v) {
  out += v ? "true" : "false";
}
inline void write_value(std::string& out, std::string_view v) { out += v; }
inline void write_value(std::string& out, const char* v) { out += v; }
inline void write_value(std::string& out, const std::string& v) { out += v; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write_value(std::string& out, T v) {
  out += std::to_string(v);
}
template <class T>
  requires std::is_floating_point_v<T>
void write_value(std::string& out, T v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view>)
void write_value(std::string& out, const T& v) {
  debug_fmt(out, v);  // found by argument-dependent lookup
}

namespace detail {
template <class... Fs>
std::string render_fields(const Fs&... fields) {
  std::string out;
  ((out += ' ', out += fields.name, out += '=', write_value(out, fields.value)), ...);
  return out;
}
// `fields` is " a=1 b=2" (leading blank per field) or empty.
void emit(Level level, std::string_view target, std::string_view message, const Parent& parent,
          std::string_view fields);
Span make_span(Level level, std::string_view target, std::string_view name, const Parent& parent,
               std::string fields);
}  // namespace detail

// A record under the current span. Use through VORL_LOG_EVENT.
template <class... Fs>
void event(Level level, std::string_view target, std::string_view message, const Fs&... fields) {
  detail::emit(level, target, message, Parent::current(), detail::render_fields(fields...));
}
// A record with no parent span. Use through VORL_LOG_EVENT_ROOT.
template <class... Fs>
void event_root(Level level, std::string_view target, std::string_view message, const Fs&... fields) {
  detail::emit(level, target, message, Parent::none(), detail::render_fields(fields...));
}

// A new span (not entered). Disabled when no collector accepts it.
template <class... Fs>
Span span(Level level, std::string_view target, std::string_view name, const Parent& parent,
          const Fs&... fields) {
  if (!enabled(level, target)) return Span{};
  return detail::make_span(level, target, name, parent, detail::render_fields(fields...));
}

}  // namespace vorl::log

// Writes a record if the filter accepts it; arguments are evaluated only then.
#define VORL_LOG_EVENT(level, target, message, ...)                               \
  do {                                                                            \
    if (::vorl::log::enabled((level), (target)))                                  \
      ::vorl::log::event((level), (target), (message) __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define VORL_LOG_EVENT_ROOT(level, target, message, ...)                               \
  do {                                                                                 \
    if (::vorl::log::enabled((level), (target)))                                       \
      ::vorl::log::event_root((level), (target), (message) __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
