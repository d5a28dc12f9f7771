// The one line that chooses the concurrency library of the components in
// this directory: the standard library's in production, the checker's drop-in
// namespace under test. Nothing else in the components changes.
#pragma once

#ifdef EXAMPLES_MODEL_CHECK
#include "vorl/std.hpp"
namespace app { namespace sync = vorl::std_; }
#else
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
namespace app { namespace sync = std; }
#endif
