#pragma once
// A test socket that counts the datagrams it sends (each segment of a batch apart) and notes
// the largest, and can hide what the route to a destination carries.

#include <algorithm>
#include <memory>
#include <optional>

#include "wrapped_socket.hpp"

namespace quic::test {

class CountingSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;
  SendStatus try_send(const Transmit& t) override {
    const auto st = inner_->try_send(t);
    if (st == SendStatus::Sent) {
      const std::size_t seg = t.segment_size.value_or(t.contents.size());
      sent += seg ? (t.contents.size() + seg - 1) / seg : 1;
      largest = std::max(largest, std::min(seg, t.contents.size()));
    }
    return st;
  }
  std::optional<std::size_t> max_payload_to(const Address& to) const override {
    if (route_unknown) return std::nullopt;
    return inner_->max_payload_to(to);
  }
  std::size_t sent = 0;
  std::size_t largest = 0;
  bool route_unknown = false;
};

}  // namespace quic::test
