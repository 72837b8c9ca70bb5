#pragma once
// A TCP connection as a byte stream. Sends never raise SIGPIPE (Asio sends with MSG_NOSIGNAL).

#include <memory>

#include "pellok_http/byte_stream.hpp"
#include "pellok_http/stream_errors.hpp"

namespace pellok_http {

class TcpStream final : public ByteStream {
 public:
  // Takes a connected socket and switches Nagle's algorithm off; fails with the system's
  // error when that is refused.
  static diagnostics::Result<std::unique_ptr<TcpStream>> adopt(boost::asio::ip::tcp::socket socket);
  // Connects to `to`, then as adopt().
  static Awaitable<diagnostics::Result<std::unique_ptr<TcpStream>>> connect(runtime::Executor executor,
                                                                            Endpoint to);

  Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Awaitable<diagnostics::Result<void>> write_all(ConstBuffers buffers) override;
  // What the socket's send buffer takes now (a non-blocking send).
  diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override;
  // The bytes written less those the socket still holds unacknowledged.
  [[nodiscard]] std::optional<std::uint64_t> delivered() const override;
  Awaitable<diagnostics::Result<void>> shutdown() override;
  void close() override;
  [[nodiscard]] std::optional<Endpoint> local_endpoint() const override;
  [[nodiscard]] std::optional<Endpoint> remote_endpoint() const;

 private:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::ip::tcp::socket socket_;
  std::uint64_t written_ = 0;  // bytes the socket took, a write under way's included
};

}  // namespace pellok_http
