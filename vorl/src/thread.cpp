// The current-thread key of spawned model threads, spawned threads' blocks,
// and the failures of misused std-shaped threads.
#include "vorl/thread.hpp"

#include <exception>
#include <string>

#include "vorl/std/thread.hpp"

#include "rt/sync/notify.hpp"
#include "rt/engine/recycle.hpp"
#include "rt/engine/rt.hpp"
#include "rt/sync/misuse.hpp"

namespace vorl::thread {

// Has no default value: a spawned thread's entry is put in place by init_current before its body
// runs, so the initialiser must not be reached.
const LocalKey<Thread> CURRENT_THREAD_KEY{[]() -> Thread { rt::unreachable(); }};

// Has to run on the new thread itself, because the id is that of the execution's active thread.
// One copy goes into the thread's locals and the other is returned.
Thread init_current(rt::Execution& execution, std::optional<std::string> name) {
  const rt::thread::Id id = execution.threads.active_id();
  Thread thread{ThreadId{id}, std::move(name)};
  execution.threads.local_init(&CURRENT_THREAD_KEY, rt::Box::make(thread));
  return thread;
}

namespace detail {

// Header of a single allocation that also holds the result and then the body, at the offsets
// recorded here. The size and alignment are kept because release must hand the block back with the
// same values.
struct Spawned {
  // The join handles and the thread's own part.
  std::size_t count = 1;
  BodyType type{};
  std::size_t size = 0;
  std::size_t align = 0;
  std::size_t result_offset = 0;
  std::size_t body_offset = 0;
  // True from the completed MoveTo until the Runner destroys the body, so a block whose move
  // failed never has Destroy called on raw bytes.
  bool body_live = false;
  bool has_result = false;
  bool joined = false;
  rt::notify::Notify notify{};
  rt::Location location;
  Thread thread;

  unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(this); }
  void* body() noexcept { return bytes() + body_offset; }
  void* result() noexcept { return bytes() + result_offset; }
};

namespace {

// Rounds up to a multiple of align, which must not be zero: 204 with align 16 gives 219 / 16 * 16
// = 208.
std::size_t round_up(std::size_t n, std::size_t align) noexcept { return (n + align - 1) / align * align; }

// The thread's part of a block: the task the scheduler runs. Its body (moved
// from once it ran) goes when the task does, before the thread ends.
class Runner {
 public:
  explicit Runner(Spawned* spawned) noexcept : spawned_(spawned) {}
  // The source is left null so that its destructor skips the release; one count is given up
  // however often the task is moved.
  Runner(Runner&& other) noexcept : spawned_(std::exchange(other.spawned_, nullptr)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  Runner& operator=(Runner&&) = delete;
  // A failure of the body's destruction is raised at the thread's next
  // branch point: a destructor never throws.
  ~Runner() {
    if (spawned_ == nullptr) return;
    if (spawned_->body_live) {
      spawned_->body_live = false;
      try {
        spawned_->type.fn(BodyOp::Destroy, spawned_->body(), nullptr);
      } catch (...) {
        rt::defer_failure(std::current_exception());
      }
    }
    release(spawned_);
  }

  void operator()() {
    {
      // Taking the block out of the task ties the body's destruction and the release to this inner
      // scope, so both happen before thread_done.
      Runner self = std::move(*this);
      Spawned& s = *self.spawned_;
      // A copy, since the block's own name must stay readable through thread_of.
      std::optional<std::string> name = s.thread.name;
      rt::execution([&](rt::Execution& e) { (void)init_current(e, std::move(name)); });
      s.type.fn(BodyOp::Run, s.body(), &s);
    }
    rt::thread_done();
  }

 private:
  Spawned* spawned_;
};

}  // namespace

Spawned* spawn(const BodyType& type, void* body, const std::optional<std::string>* name,
               std::optional<std::size_t> stack_size, rt::Location location) {
  const std::size_t align = std::max({alignof(Spawned), type.result_align, type.align});
  const std::size_t result_offset = round_up(sizeof(Spawned), type.result_align);
  // With a 200-byte header, a 4-byte result aligned to 4 and a 24-byte body aligned to 16, the
  // result sits at 200, the body at 208, and the block takes 232 bytes.
  const std::size_t body_offset = round_up(result_offset + type.result_size, type.align);
  const std::size_t size = body_offset + type.size;
  void* block = rt::recycle::take(size, align);
  Spawned* s = ::new (block) Spawned{};
  s->type = type;
  s->size = size;
  s->align = align;
  s->result_offset = result_offset;
  s->body_offset = body_offset;
  s->location = location;
  // The caller's count, given up if the spawn fails.
  struct Guard {
    Spawned* s;
    ~Guard() {
      if (s != nullptr) release(s);
    }
  } guard{s};
  s->notify = rt::notify::Notify::new_(true, false);
  if (name != nullptr) s->thread.name = *name;
  type.fn(BodyOp::MoveTo, body, s->body());
  s->body_live = true;
  // Counted before the Runner exists, because its destructor gives one up. If making or spawning
  // the task throws, the Runner drops this count and the guard the other, which frees the block.
  ++s->count;
  rt::Task task = rt::Task::make(Runner(s));
  s->thread.id = ThreadId{rt::spawn_task(stack_size, std::move(task), location, s->notify.state.index)};
  // From here the caller's count belongs to the returned pointer.
  guard.s = nullptr;
  return s;
}

void* result_slot(Spawned* spawned) noexcept { return spawned->result(); }

void publish(Spawned* spawned) {
  // Set before the notification, so a joiner that wakes finds the result marked as present.
  spawned->has_result = true;
  spawned->notify.notify(spawned->location);
}

// Waits for publish, then returns a pointer into the block, valid only while the caller keeps its
// count and has not called drop_result.
void* join(Spawned* spawned, srcloc::SourceLocation loc) {
  if (spawned->joined) [[unlikely]]
    rt::misuse::joined_twice(loc);
  spawned->joined = true;
  spawned->notify.wait(rt::caller_location(loc));
  if (!spawned->has_result) panic("called `Option::unwrap()` on a `None` value");
  return spawned->result();
}

void drop_result(Spawned* spawned) noexcept {
  // Clearing the flag first makes a second call harmless; release calls this again for a result
  // already dropped.
  if (spawned->has_result) {
    spawned->has_result = false;
    spawned->type.fn(BodyOp::DestroyResult, spawned->result(), nullptr);
  }
}

Spawned* retain(Spawned* spawned) noexcept {
  if (spawned != nullptr) ++spawned->count;
  return spawned;
}

void release(Spawned* spawned) noexcept {
  if (--spawned->count != 0) return;
  drop_result(spawned);
  // Copied out because the header that holds them is destroyed before the block is given back.
  const std::size_t size = spawned->size;
  const std::size_t align = spawned->align;
  spawned->~Spawned();
  rt::recycle::give(spawned, size, align);
}

const Thread& thread_of(const Spawned* spawned) noexcept { return spawned->thread; }

std::size_t current_index(srcloc::SourceLocation loc) {
  return rt::execution([](rt::Execution& e) { return e.threads.active_id().id; }, loc);
}

}  // namespace detail

}  // namespace vorl::thread

namespace vorl::std_::detail {

namespace {
// "a `std::thread` was destroyed while joinable"
std::string while_joinable(const char* type, const char* how) {
  std::string msg = "a `";
  msg += type;
  msg += "` was ";
  msg += how;
  msg += " while joinable (the standard calls std::terminate): join or detach it first";
  return msg;
}
}  // namespace

void not_joinable(const char* type, const char* op, srcloc::SourceLocation loc) {
  std::string msg = op;
  msg += " of a `";
  msg += type;
  msg += "` that is not joinable (the standard throws std::system_error)";
  rt::misuse::append_position(msg, loc);
  panic(std::move(msg), loc);
}

void joins_itself(const char* type, srcloc::SourceLocation loc) {
  std::string msg = "a `";
  msg += type;
  msg += "` joined by its own thread (the standard throws std::system_error)";
  rt::misuse::append_position(msg, loc);
  panic(std::move(msg), loc);
}

// Defers the failure instead of throwing, as it is noexcept. With a null `started` the message
// carries no position, and the Panic's location falls back to this function.
void dropped_joinable(const char* type, const char* how, const srcloc::SourceLocation* started) noexcept {
  try {
    std::string msg = while_joinable(type, how);
    if (started != nullptr) {
      msg += "; it was started";
      rt::misuse::append_position(msg, *started);
    }
    rt::defer_failure(std::make_exception_ptr(Panic(std::move(msg), started != nullptr ? *started : srcloc::SourceLocation::current())));
  } catch (...) {
    rt::defer_failure(std::current_exception());
  }
}

}  // namespace vorl::std_::detail
