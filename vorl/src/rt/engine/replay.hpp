// Replay tokens: one execution's choices (which thread ran at each scheduling
// point, which store each load read, whether each wait woke spuriously) as
// one printable line, and the forcing of those choices on a fresh path.
//
// A token reads "1.<choices>.<check>": the format version, one letter per
// choice (A-E: thread #0-#4 runs; Z: no thread can run; a-g: the load reads
// history slot 0-6; n/y: no spurious wake-up / a spurious wake-up), a letter
// followed by a decimal count standing for that many copies, and four hex
// digits of a checksum of the choices. It depends only on the choices, so it
// is the same for every build of the same source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/engine/path.hpp"

namespace vorl::rt::replay {

struct Choice {
  enum class Kind : std::uint8_t { Thread, Load, Spurious };
  Kind kind = Kind::Thread;
  std::uint8_t value = 0;  // thread index, history slot, or 0/1
  bool operator==(const Choice&) const = default;
};
inline constexpr std::uint8_t NO_THREAD = 255;

// The choices made at the first `len` entries of `path`.
std::vector<Choice> choices(const path::Path& path, std::size_t len);
std::string encode(const std::vector<Choice>& choices);
// The choices of `token`; a token that does not parse aborts with
// "invalid value for `VORL_REPLAY`: <reason>".
std::vector<Choice> decode(std::string_view token);

}  // namespace vorl::rt::replay

namespace vorl::rt::path {

// Choices imposed on the entries a path records, in order; set on a path that
// starts empty. A branch point that does not fit the next choice aborts with
// "invalid value for `VORL_REPLAY`: the token does not fit this body: ...".
struct Forced {
  std::vector<replay::Choice> choices;
  std::size_t next = 0;

  // Makes the forced thread the active one of a new scheduling entry whose
  // default is `active`, after checking that it can run.
  void thread(std::array<Thread, THREAD_CAPACITY>& threads, std::optional<std::size_t> active);
  // Narrows a new load entry to the forced slot, after checking it is a candidate.
  void load(Load& entry);
  bool spurious();
  // Aborts unless every choice was used.
  void finish() const;

 private:
  const replay::Choice& take(replay::Choice::Kind kind);
  [[noreturn]] void diverged(const std::string& what) const;
};

}  // namespace vorl::rt::path
