// The reports of detected misuse of the public handles.
#include "rt/sync/misuse.hpp"

#include <string>

namespace vorl::rt::misuse {

namespace {
constexpr const char* MOVED_FROM = "use of a moved-from `";
constexpr const char* JOINED_TWICE = "`vorl::thread::JoinHandle` joined twice: join";

// By Handle.
constexpr const char* TYPE_NAMES[] = {
    "vorl::sync::Arc",
    "vorl::sync::mpsc::Sender",
    "vorl::sync::mpsc::Receiver",
    "vorl::sync::MutexGuard",
    "vorl::sync::RwLockReadGuard",
    "vorl::sync::RwLockWriteGuard",
    "vorl::thread::JoinHandle",
};

std::string moved_from_text(Handle handle, const char* op) {
  std::string out = MOVED_FROM;
  out += TYPE_NAMES[static_cast<std::size_t>(handle)];
  out += "`: ";
  out += op;
  return out;
}
}  // namespace

void append_position(std::string& out, SourceLocation loc) {
  out += " at ";
  out += loc.file;
  out += ':';
  out += std::to_string(loc.line);
  out += ':';
  out += std::to_string(loc.col);
}

void moved_from(Handle handle, const char* op, SourceLocation loc) {
  std::string msg = moved_from_text(handle, op);
  append_position(msg, loc);
  panic(std::move(msg), loc);
}

void moved_from(Handle handle, const char* op) { panic(moved_from_text(handle, op)); }

void joined_twice(SourceLocation loc) {
  std::string msg = JOINED_TWICE;
  append_position(msg, loc);
  panic(std::move(msg), loc);
}

}  // namespace vorl::rt::misuse
