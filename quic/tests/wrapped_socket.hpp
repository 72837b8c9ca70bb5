#pragma once
// A test socket in front of another: everything but sending goes straight to the inner socket,
// so a wrapper writes only what it does to the datagrams it sends.

#include <memory>
#include <utility>

#include "quic/socket.hpp"

namespace quic::test {

class WrappedSocket : public DatagramSocket {
 public:
  explicit WrappedSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, RecvMeta& meta) override {
    return inner_->receive(buffer, meta);
  }
  boost::asio::awaitable<void> writable() override { return inner_->writable(); }
  std::optional<Address> local_address() const override { return inner_->local_address(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  std::optional<std::size_t> max_payload_to(const Address& to) const override { return inner_->max_payload_to(to); }
  void close() override { inner_->close(); }

 protected:
  std::unique_ptr<DatagramSocket> inner_;
};

}  // namespace quic::test
