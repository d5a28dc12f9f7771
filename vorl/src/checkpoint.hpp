// Checkpoint files: the exploration path of a check, with the iteration it
// was saved at and the settings that shape the exploration, as versioned
// JSON. A check started with an existing file resumes from it and explores
// exactly what the uninterrupted check would have explored from there.
//
// Version 1 is the file of a check with the default exploration. A check with
// a reduction writes version 2: its settings name the reduction, and with
// sleep or source sets a `reduction` section holds the side record of each
// path entry. Both versions are read; a file of version 1 is one of a check
// without a reduction.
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
};

// The JSON text of `path`, saved before iteration `iteration` of a check
// with settings `b`, with the reduction's side records `records` (one per
// path entry) if there are any.
std::string encode(const rt::path::Path& path, std::uint64_t iteration, const Builder& b,
                   const std::vector<rt::reduction::Side>* records = nullptr);
// The path entries, iteration and records of `text`. A text that is not a
// checkpoint, or one made with other settings than `b`, aborts with
// "invalid value for `VORL_CHECKPOINT_FILE`: <file>: <reason>".
Saved decode(std::string_view text, const Builder& b, const std::string& file);

// Reads and decodes `file`; writes `path` (and `records`) to `file` (through
// a temporary file renamed into place, so a stopped check never leaves half a
// file).
Saved load(const std::string& file, const Builder& b);
void store(const rt::path::Path& path, std::uint64_t iteration, const Builder& b, const std::string& file,
           const std::vector<rt::reduction::Side>* records = nullptr);

// Aborts with "invalid value for `VORL_CHECKPOINT_FILE`: <file>: <why>".
[[noreturn]] void refuse(const std::string& file, const std::string& why);

}  // namespace vorl::model_::checkpoint
