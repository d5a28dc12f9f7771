// Channel records: messages in flight and their clocks. Only the leak check
// reads them so far.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "rt/access.hpp"
#include "rt/location.hpp"
#include "rt/operation.hpp"

namespace vorl::rt::mpsc {

struct State {
  static constexpr std::string_view TYPE_NAME = "vorl::rt::mpsc::State";
  std::size_t msg_cnt = 0;
  std::optional<Access> last_send_access;
  std::optional<Access> last_recv_access;
  Synchronize sender_synchronize;
  std::deque<Synchronize> receiver_synchronize;
  Location created;

  std::optional<std::string> check_for_leaks(std::size_t index) const;
  std::optional<Access> last_dependent_access(rt::Action action) const;
  void set_last_access(rt::Action action, std::size_t path_id, const vv::VersionVec& version);
};

}  // namespace vorl::rt::mpsc
