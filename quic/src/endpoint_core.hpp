#pragma once
// The endpoint's inner workings: the receive loop, connection-ID demultiplexing, incoming
// attempts, version negotiation, stateless resets, address tokens and the send path its
// connections share. Single executor: nothing here is locked, everything runs on the
// endpoint's executor.

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "callback_timer.hpp"
#include "connection_core.hpp"
#include "diagnostics/result.hpp"
#include "quic/config.hpp"
#include "quic/socket.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "tls/credentials.hpp"

namespace quic::detail {

// A connection ID (or a reset token) as a key of the endpoint's tables.
inline std::string cid_key(std::span<const std::uint8_t> cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

// A connection attempt waiting for its owner's decision.
struct IncomingState {
  std::weak_ptr<EndpointCore> ep;
  Address remote;
  std::optional<Ecn> ecn;
  Bytes packet;  // the first datagram
  ngtcp2_pkt_hd hd{};
  bool validated = false;
  bool decided = false;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor ex, std::unique_ptr<DatagramSocket> sock, EndpointConfig cfg);

  // Loads the identity and starts receiving. Fails with Socket (no local address) or the TLS
  // layer's error.
  diagnostics::Result<void> start();
  void close(std::uint64_t code, std::string_view reason);
  void shutdown();  // the last public handle is gone

  // Receiving.
  boost::asio::awaitable<void> recv_loop();
  void handle_datagram(const RecvMeta& meta, std::span<const std::uint8_t> data);
  void send_version_negotiation(const Address& to, std::span<const std::uint8_t> dcid,
                                std::span<const std::uint8_t> scid);
  void maybe_send_stateless_reset(const Address& to, std::span<const std::uint8_t> dcid,
                                  std::size_t received);
  void send_refusal(const IncomingState& in);

  // Sending: whole batches, or nothing when the socket would block.
  bool send_blocked() const { return !pending_.empty(); }
  void transmit(const Address& to, std::optional<Ecn> ecn, std::span<const std::uint8_t> data,
                std::size_t segment);
  void wait_for_send(const std::shared_ptr<ConnectionCore>& c);
  // Flushes `c` once the datagrams at hand are processed.
  void mark_dirty(const std::shared_ptr<ConnectionCore>& c);
  void flush_dirty();
  boost::asio::awaitable<void> writer_loop();

  // Connection-ID table.
  void register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& c);
  void unregister_cid(std::span<const std::uint8_t> cid);
  void register_reset_token(std::span<const std::uint8_t> token, const std::shared_ptr<ConnectionCore>& c);
  void unregister_reset_token(std::span<const std::uint8_t> token);
  void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) const;
  void remove(ConnectionCore* c);

  // Address tokens.
  Bytes make_address_token(const Address& client) const;
  bool check_address_token(const Address& client, std::span<const std::uint8_t> token) const;

  std::uint64_t now() const { return to_ns(clock->now()); }
  std::size_t max_segments() const;

  boost::asio::any_io_executor executor;
  std::unique_ptr<DatagramSocket> socket;
  EndpointConfig config;
  runtime::Clock* clock;
  std::optional<tls::Credentials> credentials;  // loaded by start()
  std::optional<Address> local;
  bool closed = false;
  bool stopped = false;

  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_cid;
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_reset_token;
  std::map<std::uint64_t, std::shared_ptr<ConnectionCore>> connections;  // by stable id
  std::deque<std::shared_ptr<IncomingState>> incoming;
  std::unordered_map<std::string, Bytes> client_tokens;  // address text -> token to present
  std::unordered_map<std::string, std::weak_ptr<IncomingState>> pending_by_dcid;
  runtime::Notify incoming_changed;
  runtime::Notify idle_changed;

  Bytes send_buf;

 private:
  struct Pending {
    Address to;
    std::optional<Ecn> ecn;
    Bytes data;
    std::size_t segment;
  };
  std::deque<Pending> pending_;
  std::vector<std::weak_ptr<ConnectionCore>> waiting_send_;
  bool writer_running_ = false;
  std::vector<std::weak_ptr<ConnectionCore>> dirty_;
  bool dirty_posted_ = false;
  std::size_t since_flush_ = 0;
};

}  // namespace quic::detail
