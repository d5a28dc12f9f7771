// The model channel: many senders, one receiver, unbounded.
//
// channel<T>() returns a Sender<T> (copyable: every copy sends into the same
// channel) and a Receiver<T> (movable only). send, recv and try_recv are
// branch points. recv() blocks while the channel is empty; a receive that no
// thread can ever complete is reported as a deadlock. Messages arrive in the
// order they were sent. Each receive synchronises with the send of the
// message it takes: everything the sender did before send() happens before
// everything the receiver does after that receive returns. A message still
// in the channel when the execution ends fails the check ("Messages
// leaked.").
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "rt/sync/misuse.hpp"
#include "rt/sync/mpsc.hpp"
#include "rt/engine/entry.hpp"

namespace vorl::sync::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Inner {
  rt::mpsc::Channel object;
  std::deque<T> values;
};
}  // namespace detail

// A moved-from sender or receiver may be destroyed, assigned to and moved;
// any other use of it fails the check.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : inner_(other.inner_) {
    if (!inner_) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Sender, "copy");
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (!other.inner_) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Sender, "copy");
    inner_ = other.inner_;
    return *this;
  }
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  void send(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!inner_) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Sender, "send", loc);
    inner_->object.send(rt::caller_location(loc));
    inner_->values.push_back(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(srcloc::SourceLocation);
  explicit Sender(std::shared_ptr<detail::Inner<T>> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::Inner<T>> inner_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The oldest message, waiting for one if the channel is empty.
  T recv(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!inner_) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Receiver, "recv", loc);
    inner_->object.recv(rt::caller_location(loc));
    return take();
  }
  // The oldest message, or nothing if the channel is empty.
  std::optional<T> try_recv(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    if (!inner_) [[unlikely]]
      rt::misuse::moved_from(rt::misuse::Handle::Receiver, "try_recv", loc);
    if (!inner_->object.try_recv(rt::caller_location(loc))) return std::nullopt;
    return take();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(srcloc::SourceLocation);
  explicit Receiver(std::shared_ptr<detail::Inner<T>> inner) : inner_(std::move(inner)) {}
  T take() const {
    T value = std::move(inner_->values.front());
    inner_->values.pop_front();
    return value;
  }
  std::shared_ptr<detail::Inner<T>> inner_;
};

// A new empty channel; not a branch point.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
  auto inner = std::make_shared<detail::Inner<T>>(
      detail::Inner<T>{rt::mpsc::Channel::new_(rt::caller_location(loc)), {}});
  return {Sender<T>(inner), Receiver<T>(inner)};
}

}  // namespace vorl::sync::mpsc
