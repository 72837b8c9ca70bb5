#pragma once
// A test socket whose route carries datagrams of at most `most` bytes: larger ones (each
// segment of a batch apart) are dropped, as a link with a smaller MTU drops them. It cannot
// tell what its route carries, as a socket in front of several transports cannot.

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "wrapped_socket.hpp"

namespace quic::test {

class NarrowSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;

  SendStatus try_send(const Transmit& t) override {
    const std::size_t seg = std::max<std::size_t>(1, t.segment_size.value_or(t.contents.size()));
    const bool narrowed = narrow.empty() || std::ranges::any_of(narrow, [&](const Address& a) {
                            return unmap(a) == unmap(t.destination);
                          });
    if (!narrowed || seg <= most) {
      const auto st = inner_->try_send(t);
      if (st == SendStatus::Sent) largest = std::max(largest, std::min(seg, t.contents.size()));
      return st;
    }
    // Only a batch's shorter last segment may fit.
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      const auto part = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      if (part.size() > most) {
        ++dropped;
        continue;
      }
      Transmit one = t;
      one.contents = part;
      one.segment_size.reset();
      if (inner_->try_send(one) == SendStatus::Sent) largest = std::max(largest, part.size());
    }
    return SendStatus::Sent;
  }
  std::optional<std::size_t> max_payload_to(const Address&) const override { return std::nullopt; }

  std::vector<Address> narrow;  // the destinations whose route is narrow; empty: every one
  std::size_t most = 65'507;
  std::size_t dropped = 0;  // datagrams too large for the route
  std::size_t largest = 0;  // the largest datagram that went out
};

}  // namespace quic::test
