// Reference counts of model shared pointers, their dependent accesses and
// leak reports.
#include "rt/sync/arc.hpp"

#include <new>

#include "rt/engine/recycle.hpp"
#include "rt/engine/rt.hpp"
#include "vorl/assert.hpp"

namespace vorl::rt::arc {

namespace {
// How reference counts read in a trace; `a` is the count after the change.
enum TraceOp : std::uint8_t { TRACE_CLONE, TRACE_DROP };

void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  out += ev.op == TRACE_CLONE ? "clone -> " : "drop -> ";
  out += std::to_string(ev.a);
  out += ev.a == 1 ? " ref" : " refs";
  if (ev.op == TRACE_DROP && ev.a == 0) out += " (released)";
}
}  // namespace

Handle::Handle(std::shared_ptr<const void> value, SourceLocation loc) : value_(std::move(value)) {
  const Location location = caller_location(loc);
  count_ = std::make_shared<Arc>(Arc::new_(location));
  execution([&](Execution& e) { e.arc_objs.insert_or_assign(value_.get(), count_); });
}

namespace {
// Frees the storage of a value that Handle::emplace allocated.
void free_value(void* p, std::size_t align) noexcept {
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p, std::align_val_t(align));
  } else {
    ::operator delete(p);
  }
}

// Destroys such a value, then frees it.
struct ValueDeleter {
  ValueType type;
  void operator()(const void* value) const noexcept {
    void* p = const_cast<void*>(value);
    type.destroy(p);
    free_value(p, type.align);
  }
};
}  // namespace

Handle Handle::emplace(const ValueType& type, void (*build)(void* at, void* context), void* context,
                       SourceLocation loc) {
  const bool aligned = type.align > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  void* p = aligned ? ::operator new(type.size, std::align_val_t(type.align)) : ::operator new(type.size);
  try {
    build(p, context);
  } catch (...) {
    free_value(p, type.align);
    throw;
  }
  // The control block comes from a recycled block: the value's is the one
  // allocation, as with std::make_shared.
  std::shared_ptr<const void> value(p, ValueDeleter{type}, recycle::Allocator<char>{});
  return Handle(std::move(value), loc);
}

Handle::Handle(std::shared_ptr<Arc> count, std::shared_ptr<const void> value)
    : count_(std::move(count)), value_(std::move(value)) {}

Handle& Handle::operator=(Handle&& other) noexcept(false) {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
    value_ = std::move(other.value_);
  }
  return *this;
}

Handle::~Handle() {
  try {
    release();
  } catch (...) {
    defer_failure(std::current_exception());
  }
}

Handle Handle::clone(SourceLocation loc) const {
  count_->ref_inc(caller_location(loc));
  return Handle(count_, value_);
}

void Handle::release() {
  if (!count_) return;
  struct Drop {
    Handle& self;
    ~Drop() {
      self.count_.reset();
      self.value_.reset();
    }
  } drop{*this};
  if (std::uncaught_exceptions() > 0) {
    // Unwinding a failure: release what the model can still take, and never
    // let a second failure replace the first.
    try {
      release_model();
    } catch (...) {
    }
  } else {
    release_model();
  }
}

void Handle::release_model() {
  // Releases have no call site in the test code: they record the position
  // of this routine.
  const Location location = caller_location(SourceLocation::current());
  if (!count_->ref_dec(location)) return;
  VORL_ASSERT_EQ_MSG(1L, value_.use_count(), "something odd is going on");
  // The registration's handle goes after the execution has been left.
  std::shared_ptr<Arc> removed = execution([&](Execution& e) {
    auto it = e.arc_objs.find(value_.get());
    if (it == e.arc_objs.end()) panic("Arc object was removed before dropping last Arc");
    std::shared_ptr<Arc> handle = std::move(it->second);
    e.arc_objs.erase(it);
    return handle;
  });
}

std::optional<std::string> State::check_for_leaks(std::size_t index) const {
  if (ref_cnt == 0) return std::nullopt;
  if (allocated.is_captured())
    return "Arc leaked.\n  Allocated: " + location::display(allocated) + "\n      Index: " + std::to_string(index);
  return "Arc leaked.\n  Index: " + std::to_string(index);
}

const std::optional<Access>& State::last_dependent_access(const rt::Action& action) const {
  static const std::optional<Access> none;
  switch (action_as<arc::Action>(action)) {
    case Action::RefInc:
      return last_ref_inspect;
    case Action::RefDec:
      return last_ref_dec;
    case Action::Inspect:
      if (!last_ref_modification) return none;
      return *last_ref_modification == RefModify::RefInc ? last_ref_inc : last_ref_dec;
  }
  unreachable();
}

void State::set_last_access(const rt::Action& action, std::size_t path_id, const vv::VersionVec& version) {
  switch (action_as<arc::Action>(action)) {
    case Action::RefInc:
      Access::set_or_create(last_ref_inc, path_id, version);
      last_ref_modification = RefModify::RefInc;
      break;
    case Action::RefDec:
      Access::set_or_create(last_ref_dec, path_id, version);
      last_ref_modification = RefModify::RefDec;
      break;
    case Action::Inspect:
      Access::set_or_create(last_ref_inspect, path_id, version);
      break;
  }
}

Arc Arc::new_(Location location) {
  return execution([&](Execution& e) {
    State s;
    s.allocated = location;
    const Ref<State> r = e.objects.insert(s);
    trace::created(e.trace, r.index, "Arc", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::arc", "Arc::new", log::field("state", r),
                   log::field("location", location));
    return Arc{e.objects.handle(r, location)};
  });
}

void Arc::branch(rt::Action action, Location location) const {
  object::branch_action_checked(state, action, location);
}

void Arc::ref_inc(Location location) const {
  branch(Action::RefInc, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    if (s.ref_cnt == std::numeric_limits<std::size_t>::max()) panic("overflow");
    ++s.ref_cnt;
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_CLONE, .a = s.ref_cnt,
                               .location = location});
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::arc", "Arc::ref_inc", log::field("state", state),
                   log::field("ref_cnt", s.ref_cnt), log::field("location", location));
  });
}

bool Arc::ref_dec(Location location) const {
  // After a deadlock or the end of the execution no thread is active; a
  // release during the unwinding that follows only drops its handles.
  if (!execution([](Execution& e) { return e.threads.is_active(); })) return false;
  branch(Action::RefDec, location);
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    if (s.ref_cnt == 0) panic("Arc is already released");
    --s.ref_cnt;
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_DROP, .a = s.ref_cnt,
                               .location = location});
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::arc", "Arc::ref_dec", log::field("state", state),
                   log::field("ref_cnt", s.ref_cnt), log::field("location", location));
    s.synchronize.sync_store(e.threads, Ordering::Release);
    if (s.ref_cnt == 0) {
      s.synchronize.sync_load(e.threads, Ordering::Acquire);
      return true;
    }
    return false;
  });
}

}  // namespace vorl::rt::arc
