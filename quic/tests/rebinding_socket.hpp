#pragma once
// A client socket for tests whose source port moves, as behind a translator that rebinds: after
// `switch_after` bytes were sent it sends from a second socket and closes the first, so what
// the peer still sends to the old port is lost.

#include <boost/asio/error.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "quic/socket.hpp"

namespace quic::test {

class RebindingSocket final : public DatagramSocket {
 public:
  RebindingSocket(std::unique_ptr<DatagramSocket> first, std::unique_ptr<DatagramSocket> second,
                  std::uint64_t switch_after)
      : first_(std::move(first)), second_(std::move(second)), current_(first_.get()), switch_after_(switch_after) {}

  boost::asio::awaitable<std::error_code> receive(std::span<std::uint8_t> buffer, RecvMeta& meta) override {
    for (int i = 0; i < 4; ++i) {
      DatagramSocket* from = current_;
      auto ec = co_await from->receive(buffer, meta);
      // The old port was closed under the receive: go on with the new one.
      const bool aborted = ec == std::errc::operation_canceled || ec.value() == boost::asio::error::operation_aborted ||
                           ec == std::errc::bad_file_descriptor;
      if (aborted && from != current_ && !closed_) continue;
      co_return ec;
    }
    co_return std::make_error_code(std::errc::operation_canceled);
  }

  SendStatus try_send(const Transmit& t) override {
    const auto status = current_->try_send(t);
    if (status == SendStatus::Sent) sent_ += t.contents.size();
    if (!moved() && sent_ >= switch_after_) {
      current_ = second_.get();
      first_->close();
    }
    return status;
  }

  boost::asio::awaitable<void> writable() override { return current_->writable(); }
  std::optional<Address> local_address() const override { return current_->local_address(); }
  std::size_t max_transmit_segments() const override { return current_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override {
    return std::min(first_->max_receive_segments(), second_->max_receive_segments());
  }
  bool may_fragment() const override { return current_->may_fragment(); }
  void close() override {
    closed_ = true;
    first_->close();
    second_->close();
  }

  bool moved() const { return current_ == second_.get(); }

 private:
  std::unique_ptr<DatagramSocket> first_;
  std::unique_ptr<DatagramSocket> second_;
  DatagramSocket* current_;
  std::uint64_t switch_after_;
  std::uint64_t sent_ = 0;
  bool closed_ = false;
};

}  // namespace quic::test
