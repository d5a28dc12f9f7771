// Writing and reading checkpoint files.
#include "checkpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

namespace vorl::model_::checkpoint {

namespace {

// Saves the path of a check as JSON text and turns such text back into path entries, refusing what
// does not fit the current settings. Writing runs from store through encode to a temporary file
// that is renamed into place. Reading runs from load through Parser, which builds a Json tree, to
// decode, which checks it with Reader. The text ends in a fingerprint and a checksum, each
// computed over the bytes before it, so both directions must agree on the exact layout. Refusals
// leave as a panic that names the file, and a Lock keeps a second process off it.
constexpr std::string_view FORMAT = "vorl checkpoint";
// The version written and read. Versions 1 (no reduction) and 2 (with one)
// had no checksum nor fingerprint.
constexpr std::uint64_t VERSION = 3;
// encode writes these bytes and decode searches for them, blanks and newline included. Changing
// the spacing of this or the next two constants makes existing files unreadable.
constexpr std::string_view FINGERPRINT_AT = ",\n  \"fingerprint\": \"";
constexpr std::string_view CHECKSUM_AT = ",\n  \"checksum\": \"";
constexpr std::string_view ENDING = "\"\n}\n";

// Being noreturn, it can end a function that must return a value, as in Reader::object.
[[noreturn]] void bad(const std::string& file, const std::string& why) { refuse(file, why); }

// A JSON value of the subset the files use: null, booleans, unsigned
// integers, strings without escapes other than \" and \\, arrays, objects.
struct Json;
using Array = std::vector<Json>;
using Object = std::map<std::string, Json>;
struct Json {
  // Arrays and objects sit behind shared_ptr because Json is still incomplete at this point.
  // Copying a Json therefore shares its subtree.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v;
};

// A recursive descent parser: each method starts at the current byte and leaves the position just
// behind what it read. Failure throws, so no method has to undo its progress. The text and the
// file name are only referred to and must outlive the parser, while the returned tree owns its
// strings.
class Parser {
 public:
  Parser(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  Json document() {
    Json out = value(0);
    skip();
    // Blanks after the value are accepted, which covers the newline that ends a written file.
    if (at_ != text_.size()) fail("unexpected text after the document");
    return out;
  }

 private:
  std::string_view text_;
  const std::string& file_;
  // Index of the next unread byte; it never passes the size of the text.
  std::size_t at_ = 0;

  [[noreturn]] void fail(const std::string& why) const {
    bad(file_, "not a checkpoint (" + why + " at byte " + std::to_string(at_) + ")");
  }
  void skip() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  // Skips blanks first, and they stay consumed even when the character does not match.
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
  // Near the end substr yields a shorter piece, which compares unequal, so nothing is read past
  // the text. It matches a prefix only: in `nullx` the leftover x is refused by whichever read
  // comes next.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      // The backslash is dropped and the character after it is taken literally, so an escaped
      // quote does not end the string.
      if (text_[at_] == '\\') {
        ++at_;
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\\')) fail("unsupported escape");
      }
      out += text_[at_++];
    }
    // The loop stops at a quote or at the end of the text; only the former closes a string.
    if (at_ >= text_.size()) fail("unterminated string");
    ++at_;
    return out;
  }
  Json value(int depth) {
    // Bounds the recursion on hostile or broken nesting. Written files stay below it: the touch
    // name inside a reduction record's footprint, the deepest value, sits at depth 6.
    if (depth > 8) fail("nesting too deep");
    skip();
    if (at_ >= text_.size()) fail("unexpected end");
    const char c = text_[at_];
    if (c == '"') return Json{string()};
    if (c == '{') {
      ++at_;
      auto obj = std::make_shared<Object>();
      // The empty object needs its own test, because the loop below demands at least one member.
      // After a comma another key is required, so a trailing comma is refused.
      if (!eat('}')) {
        do {
          skip();
          // When a key is repeated, the assignment below overwrites the earlier value and the last
          // one counts.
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
    // Digits only: a minus sign is refused at once, while in `1.5` the number ends at 1 and the
    // dot fails in the next read.
    if (c >= '0' && c <= '9') {
      std::uint64_t n = 0;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        // The builtins report an overflow instead of wrapping. 18446744073709551615 is accepted,
        // and 18446744073709551616 fails in the addition of its last digit. The multiplication has
        // to run first, since the addition works on its result.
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

  // The reference points into the tree, so it is valid only while the document lives; decode keeps
  // the document in a local for that reason. The same goes for array and field.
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
  // `most` is inclusive. Callers that cast the result to a narrower type rely on this bound to
  // keep the value intact.
  std::uint64_t number(const Json& j, const char* what, std::uint64_t most) const {
    const auto* n = std::get_if<std::uint64_t>(&j.v);
    if (n == nullptr) bad(file_, std::string(what) + " is not a number");
    if (*n > most) bad(file_, std::string(what) + " is out of range");
    return *n;
  }
  // Null means no value. Callers fetch the member through field first, so a key that is missing
  // altogether is still refused.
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
// This name and that of the reduction are part of the format: they are written to the file and
// later compared as text, so renaming one makes older files look like they have other settings.
const char* seq_cst_name(SeqCst s) { return s == SeqCst::Strict ? "strict" : "default"; }
const char* reduction_name(Reduction r) {
  return r == Reduction::Sleep ? "sleep" : r == Reduction::Source ? "source" : r == Reduction::Every ? "every" : "none";
}

// How a footprint touches its object, by the order of reduction::Touch.
constexpr std::array<std::string_view, 12> TOUCHES = {"none",    "load",   "write", "ref_inc", "ref_dec", "inspect",
                                                      "send",    "recv",   "opaque", "signal", "try",     "release"};
// A touch inserted before Release shifts its number and stops the build until the table has a name
// for it. The order of the names is not checked and has to be kept in step by hand.
static_assert(static_cast<std::size_t>(rt::reduction::Touch::Release) + 1 == TOUCHES.size());

using rt::reduction::Footprint;
using rt::reduction::Side;

// A footprint as `[object, "touch"]`; the empty one (no object, no touch)
// as null.
void encode_footprint(std::ostream& out, const Footprint& fp) {
  // decode_footprint turns null back into the same default value.
  if (fp == Footprint{}) {
    out << "null";
    return;
  }
  // The touch's number is the index of its name: object 3 with a load becomes `[3, "load"]`.
  out << "[" << fp.obj << ", \"" << TOUCHES[static_cast<std::size_t>(fp.touch)] << "\"]";
}

// A side record on one line; the empty record of an entry that is not a
// scheduling entry as null.
void encode_side(std::ostream& out, const Side& sd, bool schedule) {
  // Writing null instead of leaving the record out keeps record i beside path entry i.
  if (!schedule) {
    out << "null";
    return;
  }
  // The braces convert both masks to 64 bits and allow no narrowing. A one-byte mask type would
  // otherwise print as a character.
  out << "{\"sleep\": " << std::uint64_t{sd.sleep} << ", \"wide\": " << std::uint64_t{sd.wide};
  // decode_records walks the same two key and member pairs; a change here needs the same change
  // there.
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
  // Empty when preemptions are not bounded, which is written as null.
  std::optional<std::uint64_t> preemption_bound;
  bool exploring;
  std::string seq_cst;
  std::uint64_t max_spurious_cas;
  std::string reduction;
};
// Both encode and decode get their settings here, so the two sides compare like with like. The
// values are matched to the members by position, and several share a type, so a swapped pair would
// still compile.
Shape shape_of(const Builder& b) {
  return Shape{b.max_threads, b.max_branches, b.preemption_bound, !b.expect_explicit_explore,
               seq_cst_name(b.seq_cst), b.max_spurious_cas, reduction_name(b.reduction)};
}

}  // namespace

// Must not return: panic throws, and the noreturn promise of `bad` rests on that.
void refuse(const std::string& file, const std::string& why) {
  panic("invalid value for `VORL_CHECKPOINT_FILE`: " + file + ": " + why);
}

// This is 64-bit FNV-1a: xor in a byte, then multiply, wrapping at 64 bits. Empty text returns the
// starting value. Both sums of the file use it, so any change to it invalidates every saved
// checkpoint.
std::uint64_t digest(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and the
    // digest would depend on the platform.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {
std::string hex16(std::uint64_t v) {
  // Sixteen digits and the closing zero. Padding with zeros keeps the width fixed, which decode
  // relies on: 255 becomes `00000000000000ff`.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}
// The value of 16 lowercase hex digits at the start of `text`.
std::optional<std::uint64_t> read_hex16(std::string_view text) {
  // Longer text is fine, as what follows the 16 digits is ignored; shorter text gives no value.
  if (text.size() < 16) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = text[i];
    // `c` gives 12. Uppercase digits give -1 and are refused, as hex16 never writes them.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Sixteen shifts of four bits fill the 64 bits exactly, so nothing is lost off the top.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}
}  // namespace

// Builds the whole file in memory in one fixed order: header and settings, path, optional
// reduction, fingerprint, checksum. `records` may be null, and `sum` goes into the file only
// through Watch::seal, combined with the digest of the text before it.
std::string encode(const rt::path::Path& path, std::uint64_t iteration, const Builder& b,
                   const std::vector<Side>* records, std::uint64_t sum) {
  const Shape s = shape_of(b);
  std::ostringstream out;
  out << "{\n  \"format\": \"" << FORMAT << "\",\n  \"version\": " << VERSION
      << ",\n  \"iteration\": " << iteration << ",\n  \"settings\": {\"max_threads\": " << s.max_threads
      << ", \"max_branches\": " << s.max_branches << ", \"preemption_bound\": " << optional_json(s.preemption_bound)
      << ", \"exploring\": " << bool_json(s.exploring) << ", \"seq_cst\": \"" << s.seq_cst
      << "\", \"max_spurious_cas\": " << s.max_spurious_cas;
  out << ", \"reduction\": \"" << s.reduction << "\"";
  out << "},\n  \"path\": [";
  for (std::size_t i = 0; i < path.branches.len(); ++i) {
    out << (i ? ",\n    " : "\n    ");
    const rt::path::Entry& e = path.branches.entries[i];
    if (const auto* sc = std::get_if<rt::path::Schedule>(&e)) {
      // The count is a single byte and would print as a character without the conversion to
      // unsigned.
      out << "{\"schedule\": {\"preemptions\": " << unsigned{sc->preemptions} << ", \"initial_active\": "
          << (sc->initial_active ? std::to_string(*sc->initial_active) : "null") << ", \"threads\": [";
      // Writes a marker for the full capacity, not just for the threads in use. decode recognises
      // a build with another thread limit by this count.
      for (std::size_t t = 0; t < rt::THREAD_CAPACITY; ++t)
        out << (t ? ", " : "") << static_cast<unsigned>(sc->threads[t]);
      // The link to the earlier scheduling entry is stored as its index in the path, which stays
      // meaningful in another process.
      out << "], \"prev\": " << (sc->prev ? std::to_string(sc->prev->index) : "null")
          << ", \"exploring\": " << bool_json(sc->exploring) << "}}";
    } else if (const auto* l = std::get_if<rt::path::Load>(&e)) {
      out << "{\"load\": {\"values\": [";
      // Only the first `len` slots are written; decode gets `len` back from the size of the array.
      for (std::size_t k = 0; k < l->len; ++k) out << (k ? ", " : "") << unsigned{l->values[k]};
      out << "], \"pos\": " << unsigned{l->pos} << ", \"exploring\": " << bool_json(l->exploring) << "}}";
    } else {
      const auto& sp = std::get<rt::path::Spurious>(e);
      out << "{\"spurious\": {\"spur\": " << bool_json(sp.spur) << ", \"exploring\": " << bool_json(sp.exploring)
          << "}}";
    }
  }
  out << (path.branches.len() ? "\n  ]" : "]");
  // With no records the section is left out entirely, and decode takes its absence as no reduction
  // data.
  if (records != nullptr) {
    // A mismatch here is a mistake in the calling code and not in a file, so it is reported as an
    // internal bug.
    if (records->size() != path.branches.len()) rt::internal_bug("one side record per path entry");
    out << ",\n  \"reduction\": {\"records\": [";
    for (std::size_t i = 0; i < records->size(); ++i) {
      out << (i ? ",\n    " : "\n    ");
      encode_side(out, (*records)[i], std::holds_alternative<rt::path::Schedule>(path.branches.entries[i]));
    }
    out << (records->empty() ? "]}" : "\n  ]}");
  }
  std::string text = out.str();
  // Taken before the fingerprint's lead is appended. decode digests the same range, up to where
  // that lead begins, to arrive at the same key.
  const std::uint64_t key = digest(text);
  text += FINGERPRINT_AT;
  text += hex16(rt::path::Watch::seal(sum, key));
  // The closing quote has to be in place before the checksum is taken, so that the checksum covers
  // the complete fingerprint.
  text += '"';
  const std::uint64_t checksum = digest(text);
  text += CHECKSUM_AT;
  text += hex16(checksum);
  text += ENDING;
  return text;
}

namespace {
Footprint decode_footprint(const Reader& r, const Json& j, const std::string& file) {
  if (std::holds_alternative<std::nullptr_t>(j.v)) return Footprint{};
  const Array& pair = r.array(j, "a footprint");
  if (pair.size() != 2) bad(file, "a footprint is not [object, touch]");
  Footprint fp;
  // The bound is inclusive, so NO_OBJECT itself is accepted.
  fp.obj = static_cast<std::uint32_t>(r.number(pair[0], "a footprint's object", rt::reduction::NO_OBJECT));
  const std::string touch = r.text(pair[1], "a footprint's touch");
  // The position in the table is the enum's number: `write` is found at index 2 and becomes the
  // touch with value 2.
  const auto it = std::find(TOUCHES.begin(), TOUCHES.end(), touch);
  if (it == TOUCHES.end()) bad(file, "a footprint's touch `" + touch + "` is not known");
  fp.touch = static_cast<rt::reduction::Touch>(it - TOUCHES.begin());
  return fp;
}

std::vector<Side> decode_records(const Reader& r, const Object& section, const std::vector<rt::path::Entry>& path,
                                 const std::string& file) {
  const Array& records = r.array(r.field(section, "records"), "`records`");
  // Comes before the loop, which uses one index for both lists.
  if (records.size() != path.size()) bad(file, "the reduction has not one record per path entry");
  // One bit per thread: a capacity of 5 gives 32 - 1 = 31. Shifting by 64 is undefined, so a
  // capacity of 64 takes the all-ones value, and the remainder keeps the shift count valid in the
  // branch not taken.
  constexpr std::uint64_t ALL_THREADS =
      rt::THREAD_CAPACITY == 64 ? UINT64_MAX : (std::uint64_t{1} << (rt::THREAD_CAPACITY % 64)) - 1;
  std::vector<Side> out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!std::holds_alternative<rt::path::Schedule>(path[i])) {
      if (!std::holds_alternative<std::nullptr_t>(records[i].v))
        bad(file, "reduction record " + std::to_string(i) + " is not null, but its path entry is no scheduling entry");
      // The record keeps its default value; encode writes such entries as null.
      continue;
    }
    const Object& rec = r.object(records[i], "a reduction record");
    Side& sd = out[i];
    sd.sleep = static_cast<rt::ThreadMask>(r.number(r.field(rec, "sleep"), "`sleep`", ALL_THREADS));
    sd.wide = static_cast<rt::ThreadMask>(r.number(r.field(rec, "wide"), "`wide`", ALL_THREADS));
    for (const auto& [key, fps] : {std::pair{"next", &sd.next}, std::pair{"also", &sd.also}}) {
      const Array& list = r.array(r.field(rec, key), (std::string("`") + key + "`").c_str());
      // The target has a fixed number of slots, so the sizes must agree before the copy below
      // indexes it.
      if (list.size() != fps->size())
        bad(file, std::string("`") + key + "` must have " + std::to_string(fps->size()) + " footprints");
      for (std::size_t t = 0; t < list.size(); ++t) (*fps)[t] = decode_footprint(r, list[t], file);
    }
  }
  return out;
}
}  // namespace

// Checks from the outside in: syntax, format and version, the two sums, thread capacity, settings,
// then the path entry by entry. The order decides which message a file gets; an older version, for
// example, is named as such before its lack of a checksum can make it look corrupted.
Saved decode(std::string_view text, const Builder& b, const std::string& file) {
  const Json doc = Parser(text, file).document();
  const Reader r(file);
  const Object& top = r.object(doc, "the document");
  if (r.text(r.field(top, "format"), "`format`") != FORMAT) bad(file, "not a checkpoint (unknown `format`)");
  const std::uint64_t version = r.number(r.field(top, "version"), "`version`", UINT64_MAX);
  if (version == 1 || version == 2)
    bad(file, "checkpoint version " + std::to_string(version) +
                  " is no longer read: it has no checksum nor fingerprint (remove the file to start the check "
                  "afresh)");
  if (version != VERSION)
    bad(file, "checkpoint version " + std::to_string(version) + " is not supported (expected " +
                  std::to_string(VERSION) + ")");

  // The two sums close the file, in this order and form.
  Saved saved;
  // Searches from the end, since the sums close the file. The match counts only if sum_at then
  // finds the exact length and ending.
  const std::size_t checksum_at = text.rfind(CHECKSUM_AT);
  const std::size_t fingerprint_at = checksum_at == std::string_view::npos ? checksum_at
                                                                         : text.rfind(FINGERPRINT_AT, checksum_at);
  // The 16 hex digits after `lead` at `at`, where `tail` must close the
  // text from `at` to `end`.
  const auto sum_at = [&text](std::size_t at, std::string_view lead, std::string_view tail,
                              std::size_t end) -> std::optional<std::uint64_t> {
    // The length must be exactly lead, 16 digits and tail, so nothing can stand between a sum and
    // what follows it. This test also comes first to keep the substr calls within the text.
    if (at == std::string_view::npos || end - at != lead.size() + 16 + tail.size() ||
        text.substr(end - tail.size(), tail.size()) != tail)
      return std::nullopt;
    return read_hex16(text.substr(at + lead.size()));
  };
  const std::optional<std::uint64_t> checksum = sum_at(checksum_at, CHECKSUM_AT, ENDING, text.size());
  if (!checksum) bad(file, "corrupted (no checksum where the file ends)");
  // Covers every byte before the checksum's lead, the fingerprint included.
  if (digest(text.substr(0, checksum_at)) != *checksum)
    bad(file, "corrupted (its checksum does not match its content)");
  const std::optional<std::uint64_t> fingerprint = sum_at(fingerprint_at, FINGERPRINT_AT, "\"", checksum_at);
  if (!fingerprint) bad(file, "corrupted (no fingerprint before the checksum)");
  saved.fingerprint = *fingerprint;
  // The fingerprint is not judged here. It is handed back together with the digest of the text
  // before it, the same key that encode passed to seal.
  saved.key = digest(text.substr(0, fingerprint_at));

  const std::uint64_t iteration = r.number(r.field(top, "iteration"), "`iteration`", UINT64_MAX);
  if (iteration == 0) bad(file, "`iteration` must be at least 1");

  // A build with another thread limit writes another number of markers per
  // scheduling entry (and another default max_threads): refused before the
  // settings, by the markers of the first scheduling entry.
  if (const auto path_at = top.find("path"); path_at != top.end()) {
    // This early look is lenient: on an unexpected shape it stops and leaves the message to the
    // strict reads further down.
    if (const auto* list = std::get_if<std::shared_ptr<Array>>(&path_at->second.v)) {
      for (const Json& entry : **list) {
        const auto* wrap = std::get_if<std::shared_ptr<Object>>(&entry.v);
        if (wrap == nullptr) break;
        const auto schedule = (*wrap)->find("schedule");
        // Loads and spurious entries carry no thread markers, so the search goes on to the next
        // entry.
        if (schedule == (*wrap)->end()) continue;
        const auto* body = std::get_if<std::shared_ptr<Object>>(&schedule->second.v);
        if (body == nullptr) break;
        const auto markers = (*body)->find("threads");
        if (markers == (*body)->end()) break;
        const auto* threads = std::get_if<std::shared_ptr<Array>>(&markers->second.v);
        if (threads == nullptr) break;
        const std::size_t n = (*threads)->size();
        // Only a count between 2 and 64 is taken as another build's limit. Any other wrong count
        // is left to the check of `threads` below.
        if (n != rt::THREAD_CAPACITY && n >= 2 && n <= 64)
          bad(file, "written by a build with another thread limit: its scheduling entries have " + std::to_string(n) +
                        " thread markers, and this build holds " + std::to_string(rt::THREAD_CAPACITY) +
                        " threads (VORL_MAX_THREADS=" + std::to_string(rt::THREAD_CAPACITY) + ")");
        // One scheduling entry is enough, as encode gives all of them the same number of markers.
        break;
      }
    }
  }

  // The settings must be those of this check.
  const Object& set = r.object(r.field(top, "settings"), "`settings`");
  const Shape want = shape_of(b);
  // Compares the settings as text so that one helper serves numbers, booleans and null, and the
  // message can quote both sides: `max_threads is 4 there and 5 here`.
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
  differs("reduction", r.text(r.field(set, "reduction"), "`reduction`"), want.reduction);

  const Array& entries = r.array(r.field(top, "path"), "`path`");
  // The settings already agree, so this is also the limit under which the file was written.
  if (entries.size() > b.max_branches) bad(file, "the path has more entries than `max_branches`");
  std::vector<rt::path::Entry> out;
  out.reserve(entries.size());
  // The latest scheduling entry so far, and whether an entry was made after
  // the exploration of its execution was cut (only a reduction cuts).
  std::optional<std::size_t> last_schedule;
  bool cut = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string at = "path entry " + std::to_string(i);
    const Object& wrap = r.object(entries[i], "a path entry");
    // With exactly one member guaranteed, taking the first element of the map below is valid, and
    // its key is the kind of the entry.
    if (wrap.size() != 1) bad(file, "path entry " + std::to_string(i) + " is not one of schedule, load, spurious");
    const auto& [kind, body_json] = *wrap.begin();
    const Object& body = r.object(body_json, "a path entry");
    const bool exploring = r.boolean(r.field(body, "exploring"), "`exploring`");
    // Entries are made exploring from the start of an execution when the
    // check explores, until the execution is cut short (by a reduction).
    if (exploring && (cut || !want.exploring))
      bad(file, at + " is exploring, but an earlier entry or the settings are not");
    // Once set it stays set: after one entry that is not exploring, a later exploring entry is
    // refused.
    cut = cut || !exploring;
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
        // The file lists markers up to the build's capacity, while the check may allow fewer
        // threads; the surplus ones must all be disabled.
        if (t >= b.max_threads && s.threads[t] != rt::path::Thread::Disabled)
          bad(file, at + " has a marker for thread " + std::to_string(t) + ", past the thread limit " +
                        std::to_string(b.max_threads));
      }
      // Every scheduling entry of a saved path chose a thread.
      if (active > 1) bad(file, at + " has two active threads");
      if (active == 0) bad(file, at + " has no active thread");
      // The index is within the array, because the read above limited it to THREAD_CAPACITY - 1.
      if (s.initial_active && s.threads[*s.initial_active] == rt::path::Thread::Disabled)
        bad(file, at + " started with a thread that cannot run there");
      const std::optional<std::uint64_t> p = r.optional(r.field(body, "prev"), "`prev`", UINT64_MAX);
      // The first scheduling entry must hold null and each later one the index of its predecessor.
      // After this check `p`, when set, is known to point at a scheduling entry already in `out`,
      // which the std::get below needs.
      if (p != last_schedule)
        bad(file, at + " does not name the scheduling entry before it (" +
                      (last_schedule ? std::to_string(*last_schedule) : std::string("none")) + ")");
      // The preemptions up to the entry before, as the path counts them.
      std::uint64_t preemptions = 0;
      if (p) {
        const auto& before = std::get<rt::path::Schedule>(out[*p]);
        const std::optional<std::size_t> ran = before.active_thread_index();
        // The entry before adds one when it started with one thread and ran another. With 1
        // preemption so far, initial thread 0 and thread 2 run, this entry must record 2.
        preemptions = before.preemptions + (before.initial_active && before.initial_active != ran ? 1 : 0);
        // When an entry names the thread it started with, that has to be the thread chosen by the
        // entry before it.
        if (s.initial_active && s.initial_active != ran)
          bad(file, at + " started with another thread than the one that ran before it");
        s.prev = rt::Ref<rt::path::Schedule>{static_cast<std::size_t>(*p)};
      }
      if (s.preemptions != preemptions)
        bad(file, at + " counts " + std::to_string(s.preemptions) + " preemptions, but the path before it " +
                      std::to_string(preemptions));
      if (b.preemption_bound && preemptions > *b.preemption_bound)
        bad(file, at + " has more preemptions than the bound");
      // Updated only after the checks above, which need the earlier entry and not this one.
      last_schedule = i;
      out.emplace_back(s);
    } else if (kind == "load") {
      rt::path::Load l;
      l.exploring = exploring;
      const Array& values = r.array(r.field(body, "values"), "`values`");
      // An upper limit protects the fixed array filled below, and refusing an empty list keeps
      // `l.len - 1u` from wrapping around.
      if (values.empty() || values.size() > l.values.size()) bad(file, "a load has 1 to 7 candidates");
      for (std::size_t k = 0; k < values.size(); ++k)
        l.values[k] = static_cast<std::uint8_t>(r.number(values[k], "a load candidate", 6));
      l.len = static_cast<std::uint8_t>(values.size());
      // The position must name one of the candidates: with three of them, 0 to 2.
      l.pos = static_cast<std::uint8_t>(r.number(r.field(body, "pos"), "`pos`", l.len - 1u));
      out.emplace_back(l);
    } else if (kind == "spurious") {
      out.emplace_back(rt::path::Spurious{r.boolean(r.field(body, "spur"), "`spur`"), exploring});
    } else {
      bad(file, "path entry " + std::to_string(i) + " is not one of schedule, load, spurious");
    }
  }
  // Has to precede the reading of the reduction, which compares its records with saved.entries.
  saved.entries = std::move(out);
  saved.iteration = iteration;
  if (const auto section = top.find("reduction"); section != top.end())
    saved.records = decode_records(r, r.object(section->second, "`reduction`"), saved.entries, file);
  return saved;
}

Saved load(const std::string& file, const Builder& b) {
  // Binary mode keeps the bytes as they were written; both digests depend on them.
  std::ifstream in(file, std::ios::binary);
  if (!in) bad(file, "cannot be read");
  std::ostringstream text;
  // An empty file leaves the text empty, and the parser then refuses it with `unexpected end`.
  text << in.rdbuf();
  return decode(text.str(), b, file);
}

// The process id keeps two processes from writing the same temporary file. Staying in the
// directory of the target lets the rename replace it in one step.
std::string temporary_name(const std::string& file) { return file + ".tmp." + std::to_string(::getpid()); }

// The target is never opened for writing. A failure before the rename leaves the previous
// checkpoint as it was, and a reader finds either the old text or the new one.
void store(const rt::path::Path& path, std::uint64_t iteration, const Builder& b, const std::string& file,
           const std::vector<Side>* records, std::uint64_t sum) {
  const std::string tmp = temporary_name(file);
  // With an error code the filesystem calls do not throw, so failures are reported through `bad`
  // and name the checkpoint file.
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << encode(path, iteration, b, records, sum);
    // Errors may surface only when buffered bytes are written out, so the flush comes before the
    // stream is tested. The enclosing block then closes the file ahead of the rename.
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      bad(file, "cannot be written (through " + tmp + ")");
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    // Kept before the cleanup, because remove overwrites `ec`.
    const std::string why = ec.message();
    std::filesystem::remove(tmp, ec);
    bad(file, "cannot be written (" + why + ")");
  }
}

// The source is left with -1, so its destructor does nothing. Otherwise both objects would remove
// the lock file and close the descriptor.
Lock::Lock(Lock&& other) noexcept : fd(std::exchange(other.fd, -1)), name(std::move(other.name)) {}

Lock::~Lock() {
  if (fd < 0) return;
  // Removed while still held: a process that opened the old file before
  // this sees, once it holds the lock, that the name is no longer its file.
  ::unlink(name.c_str());
  ::close(fd);
}

// Takes an exclusive lock on a companion file and not on the checkpoint itself, which store
// replaces by a rename. The lock lasts as long as the returned object.
Lock lock(const std::string& file) {
  Lock out;
  out.name = file + ".lock";
  // An attempt is repeated only when the lock file was replaced in the meantime; other failures
  // throw at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(out.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) bad(file, "cannot be locked (" + out.name + ": " + std::strerror(errno) + ")");
    // LOCK_NB makes a second check fail immediately with a message instead of waiting for the
    // first to finish.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        bad(file, "in use by another process (a check holds " + out.name + "); run one check per checkpoint file");
      bad(file, "cannot be locked (" + out.name + ": " + std::strerror(err) + ")");
    }
    // The lock holds only if the name still leads to the file locked.
    struct stat held {}, named {};
    // Device and inode together identify a file. If the earlier holder removed the name between
    // the open and the lock above, this process holds a file that nobody else can find, while
    // another process could create and lock a new one under the same name.
    if (::fstat(fd, &held) == 0 && ::stat(out.name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // The descriptor belongs to the Lock from here on; the failing paths above and the retry
      // below close it themselves.
      out.fd = fd;
      return out;
    }
    ::close(fd);
  }
  bad(file, "cannot be locked (" + out.name + " keeps being replaced)");
}

}  // namespace vorl::model_::checkpoint
