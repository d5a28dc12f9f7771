// The run time as the public headers see it: entry points defined out of
// line, so that code under test compiles none of the execution's internals
// (the full set of templates is in rt/rt.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <optional>

#include "rt/engine/common.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/task.hpp"
#include "rt/engine/vv.hpp"

namespace vorl::rt {

// Whether the current execution captures source locations.
bool location_enabled(SourceLocation loc = SourceLocation::current());

// The Location of a user-facing operation called at `loc`: captured when the
// execution captures locations, else disabled. Used outside a model, it
// aborts naming `loc`, the caller's position.
Location caller_location(SourceLocation loc);

// Ends the current model thread (its last step).
void thread_done();

// Registers a new model thread running `body`, which must end by calling
// thread_done(). `location` is the spawn call and `joined` the object whose
// wait joins the new thread (or trace::NO_OBJECT). Not a branch point.
thread::Id spawn_task(std::optional<std::size_t> stack_size, Task body, Location location, std::size_t joined);

// Called from a destructor with the failure that a model operation in it
// raised: the current execution raises it at the active thread's next branch
// point (the first failure wins). Outside a model there is nothing to raise it
// in: the message goes to stderr and the process ends.
void defer_failure(std::exception_ptr failure) noexcept;

// Gives up the processor in a turn of a spin loop: the thread runs again
// once something it saw in this turn has changed, or when no other thread
// can run (rt/spin.hpp). `loc` names the caller when used outside a model,
// and the spinning thread in a livelock report.
void yield_now(SourceLocation loc = SourceLocation::current());
// Gives up the processor once: the other threads go first at this decision.
void yield_once(SourceLocation loc = SourceLocation::current());

}  // namespace vorl::rt
