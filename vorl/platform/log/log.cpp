// Filter parsing, span bookkeeping and line formatting of the logging layer.
//
// Spans are reference-counted records linked to their parent, so a span and
// its ancestors stay alive while any handle, child or collector stack entry
// refers to them. Each collector keeps its own stack of entered spans; the
// span context of a record is read from that stack and the parent links, never
// from another thread's collector.
#include "vorl/platform/log/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "vorl/platform/capture/capture.hpp"

namespace vorl::log {

// A filter string becomes a level threshold plus per-target directives, and accepted records
// become single text lines. parse_filter builds the Filter that a Collector holds; emit and
// make_span consult it before doing work, so a rejected span is a disabled handle and a rejected
// record writes nothing. Span::enter and Span::exit maintain the current collector's stack, whose
// last entry is the default parent. The parent pointers of these records then supply the context
// printed at the front of each line.
struct SpanData {
  std::string name;
  Level level = Level::Error;
  std::string target;
  std::string fields;  // " a=1 b=2" or empty
  std::shared_ptr<SpanData> parent;
};

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::Off: return "  OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value cast from outside the enumerators; five characters keep the column
  // width.
  return "?????";
}

// ---- filter ---------------------------------------------------------------

namespace {

// `target` equals `prefix` or continues it with a "::" segment.
bool target_matches(std::string_view prefix, std::string_view target) noexcept {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The rest must be empty or start a new segment: prefix "vorl::rt" takes "vorl::rt::arc" but not
  // "vorl::rtx".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : names) {
    if (equals_ignore_case(text, name)) return level;
  }
  return std::nullopt;
}

bool is_ident_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A module path: one or more non-empty identifier segments joined by "::".
bool is_target(std::string_view text) noexcept {
  // Each pass consumes one segment and its separator. "a::" fails because the pass after the
  // separator finds no identifier character, and "a:b" fails at the single colon.
  if (text.empty()) return false;
  for (;;) {
    std::size_t n = 0;
    while (n < text.size() && is_ident_char(text[n])) ++n;
    if (n == 0) return false;
    text.remove_prefix(n);
    if (text.empty()) return true;
    if (!text.starts_with("::")) return false;
    text.remove_prefix(2);
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Most lead bytes allow any continuation byte here. E0 and F0 raise the lower bound to exclude
    // overlong forms (E0 80 80), ED lowers the upper one to exclude surrogates (ED A0 80 would be
    // U+D800), and F4 stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, the always-overlong leads C0 and C1, and F5 and above end up
      // here.
      return false;
    }
    // A sequence cut off by the end of the text is rejected before its later bytes are read.
    if (s.size() - i < len) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Directives by target while parsing: a repeated target updates its
// directive in place, found in constant time.
using DirectiveIndex = std::unordered_map<std::string_view, std::size_t>;

void set_directive(Filter& filter, DirectiveIndex& index, std::string_view target, Level level) {
  // The stored position is the one push_back fills below, so the index stays right only while
  // directives are appended and never removed or reordered. "a=info,b=warn,a=debug" leaves a at
  // debug in position 0 and b at warn in position 1.
  const auto [it, added] = index.try_emplace(target, filter.directives.size());
  if (!added) {
    filter.directives[it->second].level = level;
    return;
  }
  filter.directives.push_back(Directive{std::string(target), level});
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Off is the lowest value, so without this test it would pass the comparison below under any
  // threshold.
  if (level == Level::Off) return false;
  const Directive* best = nullptr;
  for (const Directive& d : directives) {
    // `>=`: of two directives for the same target, the later one counts.
    if (target_matches(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return level <= (best != nullptr ? best->level : default_level);
}

// Splits at commas and sorts each item by whether it has '='. For "vorl::rt=trace,info" the result
// is one directive at Trace, a default of Info and a max_level of Trace.
Filter parse_filter(std::string_view text, Level default_level) {
  Filter filter;
  filter.default_level = default_level;
  DirectiveIndex index;  // keys view `text`, which outlives it
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;

    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" sets the default and can't name a target.
      // The last bare level wins.
      if (const auto level = parse_level(item)) {
        filter.default_level = *level;
      } else if (is_target(item)) {
        set_directive(filter, index, item, Level::Trace);
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    // Both halves must parse: "=info" has an empty target and "a=b=c" has the level text "b=c", so
    // both are dropped.
    if (level && is_target(target)) set_directive(filter, index, target, *level);
  }

  // Starts from the default because untargeted records pass up to it. The inline enabled() rejects
  // anything above max_level without scanning the directives, so this must not be lower than any
  // level in the filter.
  filter.max_level = filter.default_level;
  for (const Directive& d : filter.directives) filter.max_level = std::max(filter.max_level, d.level);
  return filter;
}

Filter filter_from_env(const char* var, Level default_level) {
  const char* value = std::getenv(var);
  // The null test must come first, since a string view can't be built from a null pointer. One
  // malformed byte discards the whole value, not just its item.
  if (value == nullptr || !is_utf8(value)) return parse_filter({}, default_level);
  return parse_filter(value, default_level);
}

// ---- collector ------------------------------------------------------------

Collector::Collector(Filter filter, Writer writer) : filter_(std::move(filter)) {
  // Calling an empty std::function throws, so an empty writer is replaced here, before emit can
  // call it.
  state_.writer = writer ? std::move(writer) : Writer(&capture::write_out);
}

Collector::~Collector() = default;

void with_default_impl(Collector& collector, const std::function<void()>& f) {
  detail::DefaultSlot::set(collector, f);
}

Span current_span() {
  Collector* c = current_collector();
  if (c == nullptr || c->state().entered.empty()) return Span{};
  return Span{c->state().entered.back()};
}

void Span::enter() const {
  if (data_ == nullptr) return;
  // A span entered twice gets two entries, and each exit removes one.
  if (Collector* c = current_collector()) c->state().entered.push_back(data_);
}

void Span::exit() const noexcept {
  if (data_ == nullptr) return;
  Collector* c = current_collector();
  if (c == nullptr) return;
  auto& entered = c->state().entered;
  const auto it = std::find(entered.rbegin(), entered.rend(), data_);
  // A reverse iterator's base() is one past its element, hence the step. With entered = [A, B, A],
  // leaving A finds index 2, and next(it).base() is also index 2, so [A, B] remains.
  if (it != entered.rend()) entered.erase(std::next(it).base());
}

namespace detail {

namespace {

std::shared_ptr<SpanData> resolve_parent(Collector& c, const Parent& parent) {
  switch (parent.kind) {
    case Parent::Kind::Current:
      return c.state().entered.empty() ? nullptr : c.state().entered.back();
    case Parent::Kind::None:
      return nullptr;
    case Parent::Kind::Explicit:
      // A disabled span yields null here, so the record or span becomes a root instead of falling
      // back to the current span.
      return parent.span.data();
  }
  return nullptr;
}

// "outer{a=1}:inner:" from the root ancestor down to `span`, then a blank.
void append_context(std::string& line, const SpanData* span) {
  if (span == nullptr) return;
  std::vector<const SpanData*> chain;
  // Raw pointers suffice because the caller keeps the innermost span alive and each span owns its
  // parent.
  for (; span != nullptr; span = span->parent.get()) chain.push_back(span);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    line += (*it)->name;
    if (!(*it)->fields.empty()) {
      line += '{';
      line.append((*it)->fields, 1);  // without the leading blank
      line += '}';
    }
    line += ':';
  }
  line += ' ';
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, const Parent& parent,
          std::string_view fields) {
  Collector* c = current_collector();
  if (c == nullptr || !c->filter().enabled(level, target)) return;
  // Held until the line is written, so the span chain outlives its formatting.
  const std::shared_ptr<SpanData> context = resolve_parent(*c, parent);

  std::string line;
  line += level_label(level);
  line += ' ';
  append_context(line, context.get());
  line += target;
  line += ": ";
  line += message;
  line += fields;
  line += '\n';
  // The writer gets the complete line, newline included, in one call, such as " INFO outer{a=1}:
  // vorl::rt: hi n=1".
  c->state().writer(line);
}

Span make_span(Level level, std::string_view target, std::string_view name, const Parent& parent,
               std::string fields) {
  Collector* c = current_collector();
  if (c == nullptr || !c->filter().enabled(level, target)) return Span{};
  // The parent is fixed at creation; entering the span later under another one doesn't change its
  // printed context.
  auto data = std::make_shared<SpanData>(
      SpanData{std::string(name), level, std::string(target), std::move(fields), resolve_parent(*c, parent)});
  return Span{std::move(data)};
}

}  // namespace detail

}  // namespace vorl::log
