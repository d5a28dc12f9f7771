// Misuse of the public handles that the handles themselves can detect: an
// operation on a handle that was moved from, a thread joined twice. Each
// fails the check like any other abort (the trace and the replay token are
// printed, the next test runs) with a fixed text naming the handle's type,
// the operation and, when the operation takes one, the caller's position.
// The callers test for the misuse inline (a null check) and call these cold
// routines only when it happened.
#pragma once

#include <cstdint>
#include <string>

#include "rt/engine/common.hpp"

namespace vorl::rt::misuse {

// The handle types whose moved-from state is detected.
enum class Handle : std::uint8_t {
  Arc,
  Sender,
  Receiver,
  MutexGuard,
  RwLockReadGuard,
  RwLockWriteGuard,
  JoinHandle,
};

// "use of a moved-from `vorl::sync::Arc`: clone at FILE:LINE:COL"
[[noreturn, gnu::cold, gnu::noinline]] void moved_from(Handle handle, const char* op, SourceLocation loc);
// The same for an operation with no place for the caller's position (an
// operator, a copy): "use of a moved-from `vorl::sync::Arc`: operator*".
[[noreturn, gnu::cold, gnu::noinline]] void moved_from(Handle handle, const char* op);

// "`vorl::thread::JoinHandle` joined twice: join at FILE:LINE:COL"
[[noreturn, gnu::cold, gnu::noinline]] void joined_twice(SourceLocation loc);

// Appends " at FILE:LINE:COL" naming `loc`.
void append_position(std::string& out, SourceLocation loc);

}  // namespace vorl::rt::misuse
