// Checkpoint files: the exploration path of a check, with the iteration it
// was saved at and the settings that shape the exploration, as versioned
// JSON. A check started with an existing file resumes from it and explores
// exactly what the uninterrupted check would have explored from there.
//
// The loop uses them only when the build enables checkpoints (the CMake
// option VORL_CHECKPOINT, which defines VORL_CHECKPOINT=1); the encoding
// itself is always built, so that it is tested in every build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/path.hpp"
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
};

// The JSON text of `path`, saved before iteration `iteration` of a check
// with settings `b`.
std::string encode(const rt::path::Path& path, std::uint64_t iteration, const Builder& b);
// The path entries and iteration of `text`. A text that is not a checkpoint, or one
// made with other settings than `b`, aborts with
// "invalid value for `VORL_CHECKPOINT_FILE`: <file>: <reason>".
Saved decode(std::string_view text, const Builder& b, const std::string& file);

// Reads and decodes `file`; writes `path` to `file` (through a temporary
// file renamed into place, so a stopped check never leaves half a file).
Saved load(const std::string& file, const Builder& b);
void store(const rt::path::Path& path, std::uint64_t iteration, const Builder& b, const std::string& file);

}  // namespace vorl::model_::checkpoint
