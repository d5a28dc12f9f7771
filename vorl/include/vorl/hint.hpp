// Hints from code under test to the checker.
//
// spin_loop(): call it in every turn of a loop that waits for another thread
// (a spin-wait on a flag, a spin lock). It gives up the processor like
// vorl::thread::yield_now(): the checker runs this thread again only once
// something it looked at in the turn (an atomic's value, a lock, a channel,
// a cell) has changed, or when no other thread can run, instead of
// exploring the same turn over and over; and a load after it no longer
// reads a value the thread had already seen before the yield when a newer
// one exists. Threads that all spin for each other with nothing changing
// fail the check with "every thread is spinning: ..." (a livelock).
//
//   while (ready.load(std::memory_order_acquire) == 0) vorl::hint::spin_loop();
#pragma once

#include "rt/engine/entry.hpp"

namespace vorl::hint {

inline void spin_loop(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { rt::yield_now(loc); }

}  // namespace vorl::hint
