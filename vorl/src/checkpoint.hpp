// Checkpoint files: the exploration path of a check, with the iteration it
// was saved at and the settings that shape the exploration, as versioned
// JSON. A check started with an existing file resumes from it and explores
// exactly what the uninterrupted check would have explored from there.
//
// Version 3 (the one written) closes with two sums. `checksum` is a digest of
// all the text before it: a file changed in any byte is refused as
// corrupted. `fingerprint` binds the path to the body that made it: the sum
// of what the body did along the path (rt::path::Watch), sealed with a digest
// of the content before it. The resumed check watches its first execution,
// compares every saved entry with what the body does there before taking its
// choice, and at the last entry the sums; a path of another body, or one
// edited with its checksum made anew, is refused there. Every field is also
// checked against the settings and the other fields when the file is read.
// Files of versions 1 and 2 carry neither sum and are refused.
//
// A check with a file holds a lock on FILE.lock for its lifetime, and writes
// through FILE.tmp.<pid>, renamed into place.
//
// The loop uses them only when the build enables checkpoints (the CMake
// option VORL_CHECKPOINT, which defines VORL_CHECKPOINT=1); the encoding
// itself is always built, so that it is tested in every build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/engine/path.hpp"
#include "rt/engine/reduction.hpp"
#include "vorl/model.hpp"

namespace vorl::model_::checkpoint {

#if defined(VORL_CHECKPOINT) && VORL_CHECKPOINT
inline constexpr bool COMPILED = true;
#else
inline constexpr bool COMPILED = false;
#endif

struct Saved {
  std::vector<rt::path::Entry> entries;  // the path, for Path::restore
  std::uint64_t iteration = 1;  // the iteration about to run when it was saved
  // The reduction's side records, one per path entry, for reduction::restore;
  // absent when the file has no `reduction` section.
  std::optional<std::vector<rt::reduction::Side>> records;
  // The sealed sum of what the body did along the path, and the digest of
  // the content it is sealed with (rt::path::Watch).
  std::uint64_t fingerprint = 0;
  std::uint64_t key = 0;
};

// The JSON text of `path`, saved before iteration `iteration` of a check
// with settings `b`, with the reduction's side records `records` (one per
// path entry) if there are any; `sum` is the watch's sum of the path's
// entries (rt::path::Watch::sum_before(length)).
std::string encode(const rt::path::Path& path, std::uint64_t iteration, const Builder& b,
                   const std::vector<rt::reduction::Side>* records = nullptr,
                   std::uint64_t sum = rt::path::Watch::EMPTY);
// The path entries, iteration and records of `text`. A text that is not a
// checkpoint, or one made with other settings than `b`, aborts with
// "invalid value for `VORL_CHECKPOINT_FILE`: <file>: <reason>".
Saved decode(std::string_view text, const Builder& b, const std::string& file);

// Reads and decodes `file`; writes `path` (and `records`) to `file` (through
// a temporary file renamed into place, so a stopped check never leaves half a
// file).
Saved load(const std::string& file, const Builder& b);
void store(const rt::path::Path& path, std::uint64_t iteration, const Builder& b, const std::string& file,
           const std::vector<rt::reduction::Side>* records, std::uint64_t sum);
// The temporary name store() writes through: unique to the process.
std::string temporary_name(const std::string& file);

// The digest of a text (64-bit FNV-1a).
std::uint64_t digest(std::string_view text);

// The lock on FILE.lock a check holds while it uses `file`: taken without
// waiting, or the check aborts with "invalid value for
// `VORL_CHECKPOINT_FILE`: FILE: in use by another process ...". Released
// (and the lock file removed) when destroyed.
struct Lock {
  int fd = -1;
  std::string name;
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&&) = delete;
  ~Lock();
};
Lock lock(const std::string& file);

// Aborts with "invalid value for `VORL_CHECKPOINT_FILE`: <file>: <why>".
[[noreturn]] void refuse(const std::string& file, const std::string& why);

}  // namespace vorl::model_::checkpoint
