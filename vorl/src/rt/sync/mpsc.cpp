// The model channel and its leak check.
#include "rt/sync/mpsc.hpp"

#include "rt/engine/rt.hpp"
#include "rt/engine/spin.hpp"

namespace vorl::rt::mpsc {

namespace {
// How channel operations read in a trace; `n` is the number of messages in
// the channel after the operation.
enum TraceOp : std::uint8_t { TRACE_SEND, TRACE_RECV, TRACE_RECV_BLOCKED, TRACE_TRY_EMPTY };

void render(std::string& out, const trace::Event& ev, const trace::Trace&) {
  switch (ev.op) {
    case TRACE_SEND:
      out += "send (" + std::to_string(ev.n) + " in the channel)";
      break;
    case TRACE_RECV:
      out += ev.flag ? "try_recv -> message" : "recv -> message";
      out += " (" + std::to_string(ev.n) + " left)";
      break;
    case TRACE_RECV_BLOCKED:
      out += "recv -> waiting (empty)";
      break;
    default:
      out += "try_recv -> empty";
      break;
  }
}

// The active thread takes the oldest message and its sender's clock.
void take(Execution& e, State& s) {
  if (s.msg_cnt == 0) internal_bug("receive from an empty channel");
  spin::unsettle(e);
  --s.msg_cnt;
  s.receiver_synchronize.front().sync_load(e.threads, Ordering::Acquire);
  s.receiver_synchronize.pop_front();
}
}  // namespace

std::optional<std::string> State::check_for_leaks(std::size_t index) const {
  if (msg_cnt == 0) return std::nullopt;
  if (created.is_captured())
    return "Messages leaked.\n  Channel created: " + location::display(created) + "\n            Index: " +
           std::to_string(index) + "\n        Messages: " + std::to_string(msg_cnt);
  return "Messages leaked.\n     Index: " + std::to_string(index) + "\n  Messages: " + std::to_string(msg_cnt);
}

const std::optional<Access>& State::last_dependent_access(const rt::Action& action) const {
  return action_as<mpsc::Action>(action) == Action::MsgSend ? last_send_access : last_recv_access;
}

void State::set_last_access(const rt::Action& action, std::size_t path_id, const vv::VersionVec& version) {
  Access::set_or_create(action_as<mpsc::Action>(action) == Action::MsgSend ? last_send_access : last_recv_access,
                        path_id, version);
}

Channel Channel::new_(Location location) {
  return execution([&](Execution& e) {
    State s;
    s.created = location;
    const Ref<State> r = e.objects.insert(std::move(s));
    trace::created(e.trace, r.index, "Channel", location);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mpsc", "Channel::new", log::field("state", r));
    return Channel{e.objects.handle(r, location)};
  });
}

void Channel::send(Location location) const {
  object::branch_action(state, Action::MsgSend, location);
  execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    spin::unsettle(e);
    // What a receive finds depends on whether this send came first.
    depend_on(e, s.last_recv_access);
    Synchronize sync;
    sync.sync_store(e.threads, Ordering::Release);
    s.receiver_synchronize.push_back(sync);
    s.msg_cnt = checked_add<std::size_t>(s.msg_cnt, 1);
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_SEND,
                               .n = static_cast<std::uint32_t>(s.msg_cnt), .location = location});
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mpsc", "Channel::send", log::field("state", state),
                   log::field("messages", s.msg_cnt));
    const thread::Id me = e.threads.active_id();
    for (thread::Thread& u : e.threads.threads)
      if (u.id != me && u.is_blocked() && u.operation && u.operation->obj.index == state.index) u.set_runnable();
  });
}

void Channel::recv(Location location) const {
  const bool empty = execution([&](Execution& e) { return get(state, e.objects).msg_cnt == 0; });
  object::branch_acquire(
      state, Action::MsgRecv, empty, location,
      trace::Event{.render = &render, .obj = state.index, .op = TRACE_RECV_BLOCKED, .location = location});
  execution([&](Execution& e) {
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mpsc", "Channel::recv", log::field("state", state));
    State& s = get_mut(state, e.objects);
    take(e, s);
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_RECV,
                               .n = static_cast<std::uint32_t>(s.msg_cnt), .location = location});
  });
}

bool Channel::try_recv(Location location) const {
  object::branch_action(state, Action::MsgRecv, location);
  return execution([&](Execution& e) {
    State& s = get_mut(state, e.objects);
    depend_on(e, s.last_send_access);
    VORL_LOG_EVENT(log::Level::Trace, "vorl::rt::mpsc", "Channel::try_recv", log::field("state", state),
                   log::field("messages", s.msg_cnt));
    if (s.msg_cnt == 0) {
      spin::saw_state(e, state.index);
      trace::record(e.trace, e.threads,
                    trace::Event{.render = &render, .obj = state.index, .op = TRACE_TRY_EMPTY, .location = location});
      return false;
    }
    take(e, s);
    trace::record(e.trace, e.threads,
                  trace::Event{.render = &render, .obj = state.index, .op = TRACE_RECV, .flag = true,
                               .n = static_cast<std::uint32_t>(s.msg_cnt), .location = location});
    return true;
  });
}

}  // namespace vorl::rt::mpsc
