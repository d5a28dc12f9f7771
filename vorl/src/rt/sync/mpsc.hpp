// The model channel (many senders, one receiver). Sending and receiving are
// branch points; a receive blocks while the channel is empty. Each message
// carries its sender's clock: everything the sender did before send()
// happens before everything the receiver does after the receive that takes
// that message. Messages still in the channel when the execution ends are
// reported as leaked. Besides the channel's own dependent accesses (a send
// on the latest send, a receive on the latest receive), a send is ordered
// after the latest receive and a try_recv after the latest send when it
// runs, so that both orders of the two are explored.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "rt/engine/access.hpp"
#include "rt/engine/location.hpp"
#include "rt/engine/operation.hpp"

namespace vorl::rt::mpsc {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::mpsc::State";
  std::size_t msg_cnt = 0;
  std::optional<Access> last_send_access;
  std::optional<Access> last_recv_access;
  Synchronize sender_synchronize;
  // One clock per message in the channel, oldest first.
  std::deque<Synchronize> receiver_synchronize;
  Location created;

  std::optional<std::string> check_for_leaks(std::size_t index) const;
  const std::optional<Access>& last_dependent_access(const rt::Action& action) const;
  void set_last_access(const rt::Action& action, std::size_t path_id, const vv::VersionVec& version);
};

struct Channel {
  ObjectRef<State> state;

  // Registers an empty channel in the current execution; not a branch point.
  static Channel new_(Location location);
  // Branch point; adds a message and wakes a receiver blocked on it.
  void send(Location location) const;
  // Branch point; blocks while the channel is empty, then takes the oldest
  // message (the caller takes its value).
  void recv(Location location) const;
  // Branch point; takes the oldest message if there is one.
  bool try_recv(Location location) const;
};

}  // namespace vorl::rt::mpsc
