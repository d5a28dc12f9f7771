// Encoding, decoding and forcing replay tokens.
#include "rt/engine/replay.hpp"

#include <algorithm>
#include <cstdio>

namespace vorl::rt::replay {

namespace {
// Turns the choices recorded on a path into a one-line token, turns such a token back into
// choices, and imposes them on a new path. choices() reads the path's entries, encode() packs
// equal neighbours into counts and adds check digits, and decode() undoes this, panicking on text
// it can't accept. On replay, Forced hands out the choices through take(), which advances `next`,
// so the branch points must ask in the order in which the choices were recorded. finish() belongs
// after the last of them, to catch choices left over.
constexpr std::string_view VERSION = "1";
// The largest repeat count of one letter.
constexpr std::size_t MAX_RUN = 1000000;

[[noreturn]] void bad_token(const std::string& why) { panic("invalid value for `VORL_REPLAY`: " + why); }

// Threads 0 to 24 are the letters A to Y ('Z' is no thread); a thread from 25
// on is its decimal index in brackets, "[37]", which a repeat count may
// follow as after a letter.
constexpr std::size_t LETTER_THREADS = 25;

// The text of one choice, its repeat count left out.
void append_choice(std::string& out, const Choice& c) {
  switch (c.kind) {
    case Choice::Kind::Thread:
      // Tested before the ranges below: NO_THREAD is 255 and would otherwise come out as "[255]".
      if (c.value == NO_THREAD) {
        out += 'Z';
      } else if (c.value < LETTER_THREADS) {
        out += static_cast<char>('A' + c.value);
      } else {
        // The brackets keep the index apart from a repeat count: three runs of thread 25 read
        // "[25]3".
        out += '[';
        out += std::to_string(c.value);
        out += ']';
      }
      return;
    case Choice::Kind::Load:
      // Only slots 0 to 6 give letters that from_letter() reads back as loads.
      out += static_cast<char>('a' + c.value);
      return;
    case Choice::Kind::Spurious:
      out += c.value ? 'y' : 'n';
      return;
  }
  out += '?';
}

std::optional<Choice> from_letter(char l) {
  // The bound follows the build's capacity: with 5 threads 'F' yields nullopt, which decode()
  // reports as an unexpected character.
  if (l >= 'A' && l < static_cast<char>('A' + std::min(THREAD_CAPACITY, LETTER_THREADS)))
    return Choice{Choice::Kind::Thread, static_cast<std::uint8_t>(l - 'A')};
  if (l == 'Z') return Choice{Choice::Kind::Thread, NO_THREAD};
  if (l >= 'a' && l <= 'g') return Choice{Choice::Kind::Load, static_cast<std::uint8_t>(l - 'a')};
  if (l == 'n' || l == 'y') return Choice{Choice::Kind::Spurious, static_cast<std::uint8_t>(l == 'y')};
  return std::nullopt;
}

// The thread of a bracketed choice starting at body[i] == '['; i moves past
// the ']'.
Choice bracketed(std::string_view body, std::size_t& i) {
  const std::size_t close = body.find(']', i);
  if (close == std::string_view::npos) bad_token("a `[` in the choices has no `]`");
  const std::string_view digits = body.substr(i + 1, close - i - 1);
  std::size_t n = 0;
  for (const char d : digits) {
    // The test on n precedes the multiplication, so n stays below 10010 however many digits
    // follow. For "99999" n is 9999 after four digits and the fifth is refused.
    if (d < '0' || d > '9' || n > 1000)
      bad_token("`[" + std::string(digits) + "]` is not a thread number in the choices");
    n = n * 10 + static_cast<std::size_t>(d - '0');
  }
  // Leaves one spelling per thread, the one append_choice() writes: "[3]" must be "D", and "[025]"
  // must be "[25]".
  if (digits.empty() || n < LETTER_THREADS || digits[0] == '0')
    bad_token("`[" + std::string(digits) + "]` is not a thread number in the choices (threads 0 to 24 are letters)");
  if (n >= THREAD_CAPACITY)
    bad_token("the choices run thread #" + std::to_string(n) + ", but this build holds at most " +
              std::to_string(THREAD_CAPACITY) + " threads (VORL_MAX_THREADS)");
  i = close + 1;
  return Choice{Choice::Kind::Thread, static_cast<std::uint8_t>(n)};
}

// FNV-1a over the text of the expanded choices, folded to 16 bits.
std::uint16_t checksum(const std::vector<Choice>& choices) {
  // Hashing the expanded choices makes the digits independent of how runs are written: "A3" and
  // "AAA" share a checksum. With no choices h keeps its start value 0x811c9dc5, which folds to
  // 1cd9.
  std::uint32_t h = 2166136261u;
  std::string text;
  for (const Choice& c : choices) {
    text.clear();
    append_choice(text, c);
    for (const char l : text) {
      h ^= static_cast<unsigned char>(l);
      h *= 16777619u;
    }
  }
  return static_cast<std::uint16_t>(h ^ (h >> 16));
}

std::string hex4(std::uint16_t v) {
  char buf[5];
  // Padded to four digits, since decode() compares text: 0x2a must read "002a". The fifth byte of
  // the buffer holds the terminator.
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v));
  return buf;
}
}  // namespace

std::vector<Choice> choices(const path::Path& path, std::size_t len) {
  std::vector<Choice> out;
  out.reserve(len);
  for (std::size_t i = 0; i < len && i < path.branches.len(); ++i) {
    const path::Entry& e = path.branches.entries[i];
    if (const auto* s = std::get_if<path::Schedule>(&e)) {
      const std::optional<std::size_t> a = s->active_thread_index();
      out.push_back({Choice::Kind::Thread, a ? static_cast<std::uint8_t>(*a) : NO_THREAD});
    } else if (const auto* l = std::get_if<path::Load>(&e)) {
      // `pos` is a position among the candidates; the token stores the history slot found there.
      out.push_back({Choice::Kind::Load, l->values[l->pos]});
    } else {
      out.push_back({Choice::Kind::Spurious, static_cast<std::uint8_t>(std::get<path::Spurious>(e).spur)});
    }
  }
  return out;
}

std::string encode(const std::vector<Choice>& choices) {
  std::string out(VERSION);
  out += '.';
  for (std::size_t i = 0; i < choices.size();) {
    // A run longer than decode() accepts in one repeat count is written as
    // several.
    std::size_t run = 1;
    while (i + run < choices.size() && run < MAX_RUN && choices[i + run] == choices[i]) ++run;
    append_choice(out, choices[i]);
    // A single choice gets no count, because decode() refuses counts below 2.
    if (run > 1) out += std::to_string(run);
    i += run;
  }
  out += '.';
  out += hex4(checksum(choices));
  return out;
}

std::vector<Choice> decode(std::string_view token) {
  const std::size_t first = token.find('.');
  const std::size_t last = token.rfind('.');
  // Equal positions mean a single dot. Two adjacent dots pass and give an empty body, so "1..1cd9"
  // decodes to no choices.
  if (first == std::string_view::npos || first == last)
    bad_token("not a replay token (expected `<version>.<choices>.<check>`)");
  if (token.substr(0, first) != VERSION)
    bad_token("token version `" + std::string(token.substr(0, first)) + "` is not supported (expected `1`)");
  const std::string_view body = token.substr(first + 1, last - first - 1);
  std::vector<Choice> out;
  for (std::size_t i = 0; i < body.size();) {
    std::optional<Choice> c;
    if (body[i] == '[') {
      c = bracketed(body, i);
    } else {
      c = from_letter(body[i]);
      if (!c) bad_token("unexpected character `" + std::string(1, body[i]) + "` in the choices");
      ++i;
    }
    std::size_t run = 1;
    if (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      run = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        run = run * 10 + static_cast<std::size_t>(body[i] - '0');
        // Checked after each digit, so `run` is at most MAX_RUN before the next multiplication and
        // can't overflow.
        if (run > MAX_RUN) bad_token("a repeat count is too large");
        ++i;
      }
      if (run < 2) bad_token("a repeat count must be at least 2");
    }
    out.insert(out.end(), run, *c);
    // Bounds the memory a short token can claim, as eight characters can stand for a million
    // choices. One insertion adds at most MAX_RUN, so `out` stays within 11 million entries.
    if (out.size() > 10000000) bad_token("too many choices");
  }
  if (token.substr(last + 1) != hex4(checksum(out)))
    bad_token("the check digits do not match the choices (the token was altered or cut)");
  return out;
}

}  // namespace vorl::rt::replay

namespace vorl::rt::path {

using replay::Choice;

// `next` counts the choices taken, the diverging one included.
void Forced::diverged(const std::string& what) const {
  panic("invalid value for `VORL_REPLAY`: the token does not fit this body: at step " + std::to_string(next) + ", " +
        what);
}

const Choice& Forced::take(Choice::Kind kind) {
  // Indexed by the numeric value of Choice::Kind, so the order must match that enum.
  static constexpr const char* NAMES[] = {"a thread choice", "a load", "a spurious wake-up choice"};
  if (next >= choices.size()) {
    // No choice is consumed here, so the step is counted by hand: with one choice, already used,
    // `next` goes from 1 to 2 and the message says step 2.
    ++next;
    diverged("the body reaches " + std::string(NAMES[static_cast<int>(kind)]) + " but the token has only " +
             std::to_string(choices.size()) + " steps");
  }
  const Choice& c = choices[next++];
  if (c.kind != kind)
    diverged("the body reaches " + std::string(NAMES[static_cast<int>(kind)]) + " where the token has " +
             NAMES[static_cast<int>(c.kind)]);
  return c;
}

void Forced::thread(std::array<Thread, THREAD_CAPACITY>& threads,
                                          std::optional<std::size_t> active) {
  const Choice& c = take(Choice::Kind::Thread);
  if (c.value == replay::NO_THREAD) {
    if (active) diverged("the token runs no thread, but thread #" + std::to_string(*active) + " can run");
    return;
  }
  // The range test must come first, as it guards the index into `threads`.
  if (c.value >= THREAD_CAPACITY || is_disabled(threads[c.value]))
    diverged("the token runs thread #" + std::to_string(c.value) + ", which cannot run here");
  // The default is demoted before the forced thread is activated. When both are the same thread
  // the second write wins and it stays Active; the reverse order would leave it skipped.
  if (active) threads[*active] = Thread::Skip;
  threads[c.value] = Thread::Active;
}

void Forced::load(Load& entry) {
  const Choice& c = take(Choice::Kind::Load);
  for (std::uint8_t i = 0; i < entry.len; ++i) {
    if (entry.values[i] == c.value) {
      // Dropping the other candidates leaves this load nothing else to explore. With candidates 3,
      // 1, 0 and a forced slot 1, the entry becomes the single value 1.
      entry.values[0] = c.value;
      entry.len = 1;
      return;
    }
  }
  diverged("the token reads history slot " + std::to_string(c.value) + ", which this load cannot read");
}

bool Forced::spurious() { return take(Choice::Kind::Spurious).value != 0; }

void Forced::finish() const {
  // take() can't notice surplus choices, because it runs only when the body reaches a branch
  // point.
  if (next < choices.size())
    panic("invalid value for `VORL_REPLAY`: the token does not fit this body: the execution ended after step " +
          std::to_string(next) + " but the token has " + std::to_string(choices.size()) + " steps");
}

}  // namespace vorl::rt::path
