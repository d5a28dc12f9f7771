// The standard library's concurrency types under the model checker.
//
// vorl::std_ has the names, members and semantics of <atomic>, <mutex>,
// <shared_mutex>, <condition_variable>, <thread>, <stop_token>,
// <semaphore>, <latch> and <barrier>, over the checker's primitives: code
// written against std:: is checked by changing one alias,
//
//   namespace app { namespace sync = std; }            // production
//   namespace app { namespace sync = vorl::std_; }     // under test
//
// and using sync:: for the concurrency types. (Inside a namespace of your
// own: at global scope the name clashes with POSIX ::sync().) Objects of these types are
// model objects: create them inside vorl::model (in the body or in what it
// calls), never as globals. std::lock_guard, std::unique_lock,
// std::scoped_lock, std::shared_lock, std::lock and std::try_lock work on
// them unchanged. Plain fields of user types are plain memory: data races
// on them are not reported (vorl::cell::Cell checks the fields that matter).
#pragma once

#include "vorl/std/atomic.hpp"
#include "vorl/std/barrier.hpp"
#include "vorl/std/condition_variable.hpp"
#include "vorl/std/latch.hpp"
#include "vorl/std/mutex.hpp"
#include "vorl/std/semaphore.hpp"
#include "vorl/std/shared_mutex.hpp"
#include "vorl/std/stop_token.hpp"
#include "vorl/std/thread.hpp"
