// Writing and reading checkpoint files.
#include "checkpoint.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <variant>
#include <vector>

namespace vorl::model_::checkpoint {

namespace {

constexpr std::string_view FORMAT = "vorl checkpoint";
// The file of a check without a reduction, and of one with a reduction.
constexpr std::uint64_t VERSION = 1;
constexpr std::uint64_t VERSION_REDUCED = 2;

[[noreturn]] void bad(const std::string& file, const std::string& why) { refuse(file, why); }

// A JSON value of the subset the files use: null, booleans, unsigned
// integers, strings without escapes other than \" and \\, arrays, objects.
struct Json;
using Array = std::vector<Json>;
using Object = std::map<std::string, Json>;
struct Json {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v;
};

class Parser {
 public:
  Parser(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  Json document() {
    Json out = value(0);
    skip();
    if (at_ != text_.size()) fail("unexpected text after the document");
    return out;
  }

 private:
  std::string_view text_;
  const std::string& file_;
  std::size_t at_ = 0;

  [[noreturn]] void fail(const std::string& why) const {
    bad(file_, "not a checkpoint (" + why + " at byte " + std::to_string(at_) + ")");
  }
  void skip() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  bool eat(char c) {
    skip();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail(std::string("expected `") + c + "`");
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\') {
        ++at_;
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\\')) fail("unsupported escape");
      }
      out += text_[at_++];
    }
    if (at_ >= text_.size()) fail("unterminated string");
    ++at_;
    return out;
  }
  Json value(int depth) {
    if (depth > 8) fail("nesting too deep");
    skip();
    if (at_ >= text_.size()) fail("unexpected end");
    const char c = text_[at_];
    if (c == '"') return Json{string()};
    if (c == '{') {
      ++at_;
      auto obj = std::make_shared<Object>();
      if (!eat('}')) {
        do {
          skip();
          std::string key = string();
          expect(':');
          (*obj)[key] = value(depth + 1);
        } while (eat(','));
        expect('}');
      }
      return Json{obj};
    }
    if (c == '[') {
      ++at_;
      auto arr = std::make_shared<Array>();
      if (!eat(']')) {
        do {
          arr->push_back(value(depth + 1));
        } while (eat(','));
        expect(']');
      }
      return Json{arr};
    }
    if (word("null")) return Json{nullptr};
    if (word("true")) return Json{true};
    if (word("false")) return Json{false};
    if (c >= '0' && c <= '9') {
      std::uint64_t n = 0;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, std::uint64_t(text_[at_] - '0'), &n))
          fail("number too large");
        ++at_;
      }
      return Json{n};
    }
    fail("unexpected character");
  }
};

// Typed reads of a decoded document; anything unexpected is a bad file.
class Reader {
 public:
  explicit Reader(const std::string& file) : file_(file) {}

  const Object& object(const Json& j, const char* what) const {
    if (const auto* o = std::get_if<std::shared_ptr<Object>>(&j.v)) return **o;
    bad(file_, std::string(what) + " is not an object");
  }
  const Array& array(const Json& j, const char* what) const {
    if (const auto* a = std::get_if<std::shared_ptr<Array>>(&j.v)) return **a;
    bad(file_, std::string(what) + " is not an array");
  }
  const Json& field(const Object& o, const char* key) const {
    const auto it = o.find(key);
    if (it == o.end()) bad(file_, std::string("missing field `") + key + "`");
    return it->second;
  }
  std::uint64_t number(const Json& j, const char* what, std::uint64_t most) const {
    const auto* n = std::get_if<std::uint64_t>(&j.v);
    if (n == nullptr) bad(file_, std::string(what) + " is not a number");
    if (*n > most) bad(file_, std::string(what) + " is out of range");
    return *n;
  }
  std::optional<std::uint64_t> optional(const Json& j, const char* what, std::uint64_t most) const {
    if (std::holds_alternative<std::nullptr_t>(j.v)) return std::nullopt;
    return number(j, what, most);
  }
  bool boolean(const Json& j, const char* what) const {
    const auto* b = std::get_if<bool>(&j.v);
    if (b == nullptr) bad(file_, std::string(what) + " is not true or false");
    return *b;
  }
  std::string text(const Json& j, const char* what) const {
    const auto* s = std::get_if<std::string>(&j.v);
    if (s == nullptr) bad(file_, std::string(what) + " is not a string");
    return *s;
  }

 private:
  const std::string& file_;
};

std::string optional_json(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "null"; }
const char* bool_json(bool b) { return b ? "true" : "false"; }
const char* seq_cst_name(SeqCst s) { return s == SeqCst::Strict ? "strict" : "default"; }
const char* reduction_name(Reduction r) {
  return r == Reduction::Sleep ? "sleep" : r == Reduction::Source ? "source" : r == Reduction::Every ? "every" : "none";
}

// How a footprint touches its object, by the order of reduction::Touch.
constexpr std::array<std::string_view, 12> TOUCHES = {"none",    "load",   "write", "ref_inc", "ref_dec", "inspect",
                                                      "send",    "recv",   "opaque", "signal", "try",     "release"};
static_assert(static_cast<std::size_t>(rt::reduction::Touch::Release) + 1 == TOUCHES.size());

using rt::reduction::Footprint;
using rt::reduction::Side;

// A footprint as `[object, "touch"]`; the empty one (no object, no touch)
// as null.
void encode_footprint(std::ostream& out, const Footprint& fp) {
  if (fp == Footprint{}) {
    out << "null";
    return;
  }
  out << "[" << fp.obj << ", \"" << TOUCHES[static_cast<std::size_t>(fp.touch)] << "\"]";
}

// A side record on one line; the empty record of an entry that is not a
// scheduling entry as null.
void encode_side(std::ostream& out, const Side& sd, bool schedule) {
  if (!schedule) {
    out << "null";
    return;
  }
  out << "{\"sleep\": " << unsigned{sd.sleep} << ", \"wide\": " << unsigned{sd.wide};
  for (const auto& [key, fps] : {std::pair{"next", &sd.next}, std::pair{"also", &sd.also}}) {
    out << ", \"" << key << "\": [";
    for (std::size_t t = 0; t < fps->size(); ++t) {
      if (t) out << ", ";
      encode_footprint(out, (*fps)[t]);
    }
    out << "]";
  }
  out << "}";
}

// The settings that shape the exploration, as written to and compared with
// a file. A setting that changes which executions a check explores belongs
// here.
struct Shape {
  std::uint64_t max_threads;
  std::uint64_t max_branches;
  std::optional<std::uint64_t> preemption_bound;
  bool exploring;
  std::string seq_cst;
  std::uint64_t max_spurious_cas;
  std::string reduction;
};
Shape shape_of(const Builder& b) {
  return Shape{b.max_threads, b.max_branches, b.preemption_bound, !b.expect_explicit_explore,
               seq_cst_name(b.seq_cst), b.max_spurious_cas, reduction_name(b.reduction)};
}

}  // namespace

void refuse(const std::string& file, const std::string& why) {
  panic("invalid value for `VORL_CHECKPOINT_FILE`: " + file + ": " + why);
}

std::string encode(const rt::path::Path& path, std::uint64_t iteration, const Builder& b,
                   const std::vector<Side>* records) {
  const Shape s = shape_of(b);
  // Without a reduction, the file is the one of version 1 exactly.
  const bool reduced = b.reduction != Reduction::None;
  std::ostringstream out;
  out << "{\n  \"format\": \"" << FORMAT << "\",\n  \"version\": " << (reduced ? VERSION_REDUCED : VERSION)
      << ",\n  \"iteration\": " << iteration << ",\n  \"settings\": {\"max_threads\": " << s.max_threads
      << ", \"max_branches\": " << s.max_branches << ", \"preemption_bound\": " << optional_json(s.preemption_bound)
      << ", \"exploring\": " << bool_json(s.exploring) << ", \"seq_cst\": \"" << s.seq_cst
      << "\", \"max_spurious_cas\": " << s.max_spurious_cas;
  if (reduced) out << ", \"reduction\": \"" << s.reduction << "\"";
  out << "},\n  \"path\": [";
  for (std::size_t i = 0; i < path.branches.len(); ++i) {
    out << (i ? ",\n    " : "\n    ");
    const rt::path::Entry& e = path.branches.entries[i];
    if (const auto* sc = std::get_if<rt::path::Schedule>(&e)) {
      out << "{\"schedule\": {\"preemptions\": " << unsigned{sc->preemptions} << ", \"initial_active\": "
          << (sc->initial_active ? std::to_string(*sc->initial_active) : "null") << ", \"threads\": [";
      for (std::size_t t = 0; t < rt::THREAD_CAPACITY; ++t)
        out << (t ? ", " : "") << static_cast<unsigned>(sc->threads[t]);
      out << "], \"prev\": " << (sc->prev ? std::to_string(sc->prev->index) : "null")
          << ", \"exploring\": " << bool_json(sc->exploring) << "}}";
    } else if (const auto* l = std::get_if<rt::path::Load>(&e)) {
      out << "{\"load\": {\"values\": [";
      for (std::size_t k = 0; k < l->len; ++k) out << (k ? ", " : "") << unsigned{l->values[k]};
      out << "], \"pos\": " << unsigned{l->pos} << ", \"exploring\": " << bool_json(l->exploring) << "}}";
    } else {
      const auto& sp = std::get<rt::path::Spurious>(e);
      out << "{\"spurious\": {\"spur\": " << bool_json(sp.spur) << ", \"exploring\": " << bool_json(sp.exploring)
          << "}}";
    }
  }
  out << (path.branches.len() ? "\n  ]" : "]");
  if (records != nullptr) {
    if (records->size() != path.branches.len()) rt::internal_bug("one side record per path entry");
    out << ",\n  \"reduction\": {\"records\": [";
    for (std::size_t i = 0; i < records->size(); ++i) {
      out << (i ? ",\n    " : "\n    ");
      encode_side(out, (*records)[i], std::holds_alternative<rt::path::Schedule>(path.branches.entries[i]));
    }
    out << (records->empty() ? "]}" : "\n  ]}");
  }
  out << "\n}\n";
  return out.str();
}

namespace {
Footprint decode_footprint(const Reader& r, const Json& j, const std::string& file) {
  if (std::holds_alternative<std::nullptr_t>(j.v)) return Footprint{};
  const Array& pair = r.array(j, "a footprint");
  if (pair.size() != 2) bad(file, "a footprint is not [object, touch]");
  Footprint fp;
  fp.obj = static_cast<std::uint32_t>(r.number(pair[0], "a footprint's object", rt::reduction::NO_OBJECT));
  const std::string touch = r.text(pair[1], "a footprint's touch");
  const auto it = std::find(TOUCHES.begin(), TOUCHES.end(), touch);
  if (it == TOUCHES.end()) bad(file, "a footprint's touch `" + touch + "` is not known");
  fp.touch = static_cast<rt::reduction::Touch>(it - TOUCHES.begin());
  return fp;
}

std::vector<Side> decode_records(const Reader& r, const Object& section, const std::vector<rt::path::Entry>& path,
                                 const std::string& file) {
  const Array& records = r.array(r.field(section, "records"), "`records`");
  if (records.size() != path.size()) bad(file, "the reduction has not one record per path entry");
  constexpr std::uint64_t ALL_THREADS = (1u << rt::THREAD_CAPACITY) - 1;
  std::vector<Side> out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!std::holds_alternative<rt::path::Schedule>(path[i])) {
      if (!std::holds_alternative<std::nullptr_t>(records[i].v))
        bad(file, "reduction record " + std::to_string(i) + " is not null, but its path entry is no scheduling entry");
      continue;
    }
    const Object& rec = r.object(records[i], "a reduction record");
    Side& sd = out[i];
    sd.sleep = static_cast<std::uint8_t>(r.number(r.field(rec, "sleep"), "`sleep`", ALL_THREADS));
    sd.wide = static_cast<std::uint8_t>(r.number(r.field(rec, "wide"), "`wide`", ALL_THREADS));
    for (const auto& [key, fps] : {std::pair{"next", &sd.next}, std::pair{"also", &sd.also}}) {
      const Array& list = r.array(r.field(rec, key), (std::string("`") + key + "`").c_str());
      if (list.size() != fps->size())
        bad(file, std::string("`") + key + "` must have " + std::to_string(fps->size()) + " footprints");
      for (std::size_t t = 0; t < list.size(); ++t) (*fps)[t] = decode_footprint(r, list[t], file);
    }
  }
  return out;
}
}  // namespace

Saved decode(std::string_view text, const Builder& b, const std::string& file) {
  const Json doc = Parser(text, file).document();
  const Reader r(file);
  const Object& top = r.object(doc, "the document");
  if (r.text(r.field(top, "format"), "`format`") != FORMAT) bad(file, "not a checkpoint (unknown `format`)");
  const std::uint64_t version = r.number(r.field(top, "version"), "`version`", UINT64_MAX);
  if (version != VERSION && version != VERSION_REDUCED)
    bad(file, "checkpoint version " + std::to_string(version) + " is not supported (expected " +
                  std::to_string(VERSION) + " or " + std::to_string(VERSION_REDUCED) + ")");
  const std::uint64_t iteration = r.number(r.field(top, "iteration"), "`iteration`", UINT64_MAX);
  if (iteration == 0) bad(file, "`iteration` must be at least 1");

  // The settings must be those of this check.
  const Object& set = r.object(r.field(top, "settings"), "`settings`");
  const Shape want = shape_of(b);
  const auto differs = [&file](const char* name, const std::string& there, const std::string& here) {
    if (there != here)
      bad(file, std::string("made with other settings: ") + name + " is " + there + " there and " + here + " here");
  };
  differs("max_threads", std::to_string(r.number(r.field(set, "max_threads"), "`max_threads`", UINT64_MAX)),
          std::to_string(want.max_threads));
  differs("max_branches", std::to_string(r.number(r.field(set, "max_branches"), "`max_branches`", UINT64_MAX)),
          std::to_string(want.max_branches));
  differs("preemption_bound",
          optional_json(r.optional(r.field(set, "preemption_bound"), "`preemption_bound`", UINT64_MAX)),
          optional_json(want.preemption_bound));
  differs("exploring", bool_json(r.boolean(r.field(set, "exploring"), "`exploring`")), bool_json(want.exploring));
  differs("seq_cst", r.text(r.field(set, "seq_cst"), "`seq_cst`"), want.seq_cst);
  differs("max_spurious_cas",
          std::to_string(r.number(r.field(set, "max_spurious_cas"), "`max_spurious_cas`", UINT64_MAX)),
          std::to_string(want.max_spurious_cas));
  // A file of version 1 is one of a check without a reduction.
  differs("reduction", version == VERSION ? std::string("none") : r.text(r.field(set, "reduction"), "`reduction`"),
          want.reduction);

  const Array& entries = r.array(r.field(top, "path"), "`path`");
  if (entries.size() > b.max_branches) bad(file, "the path has more entries than `max_branches`");
  std::vector<rt::path::Entry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Object& wrap = r.object(entries[i], "a path entry");
    if (wrap.size() != 1) bad(file, "path entry " + std::to_string(i) + " is not one of schedule, load, spurious");
    const auto& [kind, body_json] = *wrap.begin();
    const Object& body = r.object(body_json, "a path entry");
    const bool exploring = r.boolean(r.field(body, "exploring"), "`exploring`");
    if (kind == "schedule") {
      rt::path::Schedule s;
      s.exploring = exploring;
      s.preemptions = static_cast<std::uint8_t>(r.number(r.field(body, "preemptions"), "`preemptions`", 255));
      if (auto a = r.optional(r.field(body, "initial_active"), "`initial_active`", rt::THREAD_CAPACITY - 1))
        s.initial_active = static_cast<std::uint8_t>(*a);
      const Array& threads = r.array(r.field(body, "threads"), "`threads`");
      if (threads.size() != rt::THREAD_CAPACITY) bad(file, "`threads` must have " + std::to_string(rt::THREAD_CAPACITY) + " markers");
      std::size_t active = 0;
      for (std::size_t t = 0; t < rt::THREAD_CAPACITY; ++t) {
        s.threads[t] = static_cast<rt::path::Thread>(r.number(threads[t], "a thread marker", 5));
        active += s.threads[t] == rt::path::Thread::Active;
      }
      if (active > 1) bad(file, "path entry " + std::to_string(i) + " has two active threads");
      if (auto p = r.optional(r.field(body, "prev"), "`prev`", UINT64_MAX)) {
        if (*p >= i || !std::holds_alternative<rt::path::Schedule>(out[*p]))
          bad(file, "path entry " + std::to_string(i) + " names an earlier scheduling entry that is not one");
        s.prev = rt::Ref<rt::path::Schedule>{static_cast<std::size_t>(*p)};
      }
      out.emplace_back(s);
    } else if (kind == "load") {
      rt::path::Load l;
      l.exploring = exploring;
      const Array& values = r.array(r.field(body, "values"), "`values`");
      if (values.empty() || values.size() > l.values.size()) bad(file, "a load has 1 to 7 candidates");
      for (std::size_t k = 0; k < values.size(); ++k)
        l.values[k] = static_cast<std::uint8_t>(r.number(values[k], "a load candidate", 6));
      l.len = static_cast<std::uint8_t>(values.size());
      l.pos = static_cast<std::uint8_t>(r.number(r.field(body, "pos"), "`pos`", l.len - 1u));
      out.emplace_back(l);
    } else if (kind == "spurious") {
      out.emplace_back(rt::path::Spurious{r.boolean(r.field(body, "spur"), "`spur`"), exploring});
    } else {
      bad(file, "path entry " + std::to_string(i) + " is not one of schedule, load, spurious");
    }
  }
  Saved saved{std::move(out), iteration, std::nullopt};
  if (const auto section = top.find("reduction"); section != top.end() && version == VERSION_REDUCED)
    saved.records = decode_records(r, r.object(section->second, "`reduction`"), saved.entries, file);
  return saved;
}

Saved load(const std::string& file, const Builder& b) {
  std::ifstream in(file, std::ios::binary);
  if (!in) bad(file, "cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return decode(text.str(), b, file);
}

void store(const rt::path::Path& path, std::uint64_t iteration, const Builder& b, const std::string& file,
           const std::vector<Side>* records) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << encode(path, iteration, b, records);
    out.flush();
    if (!out) bad(file, "cannot be written");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) bad(file, "cannot be written (" + ec.message() + ")");
}

}  // namespace vorl::model_::checkpoint
