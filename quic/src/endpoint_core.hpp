#pragma once
// The endpoint's inner workings: the receive loop, connection-ID demultiplexing, the admission
// of incoming attempts (address validation with Retry under load, the bound on handshakes in
// progress, the handshake deadline), the stateless replies (version negotiation, refusals,
// stateless resets) and their rate limit, and the send path its connections share. Single
// executor: nothing here is locked, everything runs on the endpoint's executor.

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

#include "address_tokens.hpp"
#include "attempts.hpp"
#include "burst_watch.hpp"
#include "callback_timer.hpp"
#include "connection_host.hpp"
#include "diagnostics/result.hpp"
#include "quic/config.hpp"
#include "quic/endpoint.hpp"
#include "quic/socket.hpp"
#include "reply_budget.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "tls/credentials.hpp"

namespace quic::detail {

class EndpointCore final : public ConnectionHost, public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor ex, std::unique_ptr<DatagramSocket> sock, EndpointConfig cfg);

  // Loads the identity and starts receiving. Fails with Socket (no local address) or the TLS
  // layer's error.
  diagnostics::Result<void> start();
  void close(std::uint64_t code, std::string_view reason);
  void shutdown();  // the last public handle is gone
  // Tells every open connection (closing ones included) that the network changed.
  void network_changed(const std::shared_ptr<const NetworkHint>& hint);

  // Receiving.
  boost::asio::awaitable<void> recv_loop();
  void handle_datagram(const RecvMeta& meta, std::span<const std::uint8_t> data);
  // A long-header packet for no connection: the first Initial of an attempt, or junk.
  void on_first_initial(const Address& from, std::optional<Ecn> ecn, std::span<const std::uint8_t> pkt);

  // Stateless replies; all but Retry count against the reply limit.
  void send_version_negotiation(const Address& to, std::span<const std::uint8_t> dcid,
                                std::span<const std::uint8_t> scid);
  void maybe_send_stateless_reset(const Address& to, std::span<const std::uint8_t> dcid,
                                  std::size_t received);
  // Refuses the attempt whose first Initial had header `hd` (CONNECTION_REFUSED unless told).
  void send_refusal(const Address& to, const ngtcp2_pkt_hd& hd, std::uint64_t code = NGTCP2_CONNECTION_REFUSED);
  void send_retry(const Address& to, const ngtcp2_pkt_hd& hd);

  // Attempts. The owner decided (accepted, refused, ignored, dropped) `in`.
  void decide(IncomingState& in);
  // Attempts whose handshake deadline passed leave the table.
  void expire_attempts();
  // A server connection starts its handshake, or ends it (established or gone).
  void handshake_started() override { ++running_handshakes_; }
  void handshake_ended() override { --running_handshakes_; }
  EndpointStats stats() const;

  // Sending: whole batches, or nothing when the socket would block.
  bool send_blocked() const override { return !pending_.empty(); }
  void transmit(const Address& to, std::optional<Ecn> ecn, std::span<const std::uint8_t> data,
                std::size_t segment) override;
  void wait_for_send(const std::shared_ptr<ConnectionCore>& c) override;
  // Flushes `c` once the datagrams at hand are processed.
  void mark_dirty(const std::shared_ptr<ConnectionCore>& c) override;
  void flush_dirty();
  boost::asio::awaitable<void> writer_loop();

  // Connection-ID table.
  void register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& c) override;
  void unregister_cid(std::span<const std::uint8_t> cid) override;
  void register_reset_token(std::span<const std::uint8_t> token,
                            const std::shared_ptr<ConnectionCore>& c) override;
  void unregister_reset_token(std::span<const std::uint8_t> token) override;
  void remove(ConnectionCore* c) override;

  std::span<std::uint8_t> send_buffer() override { return send_buf; }
  std::size_t max_segments() const override;
  void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) override {
    tokens.stateless_reset_token(cid, out);
  }
  Bytes make_new_token(const Address& client, std::uint64_t t) override {
    return tokens.make_new_token(client, t);
  }
  void remember_token(const Address& server, Bytes token) override;
  const EndpointConfig& endpoint_config() const override { return config; }
  const tls::Credentials& identity() const override { return *credentials; }
  const Address& local_address() const override { return *local; }
  bool may_fragment() const override { return socket->may_fragment(); }
  std::optional<std::size_t> max_payload_to(const Address& to) const override {
    return socket->max_payload_to(to);
  }

  std::unique_ptr<DatagramSocket> socket;
  EndpointConfig config;
  std::optional<tls::Credentials> credentials;  // loaded by start()
  std::optional<Address> local;
  AddressTokens tokens;
  AttemptTable attempts;
  bool closed = false;
  bool stopped = false;

  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_cid;
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_reset_token;
  std::map<std::uint64_t, std::shared_ptr<ConnectionCore>> connections;  // by stable id
  std::unordered_map<std::string, Bytes> client_tokens;  // address text -> token to present
  runtime::Notify incoming_changed;
  runtime::Notify idle_changed;

  // Where the send loop writes the packets of one transmit. Left unfilled: only the pages the
  // largest transmit so far wrote are resident.
  std::unique_ptr<std::uint8_t[]> send_storage =
      std::make_unique_for_overwrite<std::uint8_t[]>(kMaxBatch * kMaxUdpPayload);
  std::span<std::uint8_t> send_buf{send_storage.get(), kMaxBatch * kMaxUdpPayload};

 private:
  // Runs one of the endpoint's loops through the owner's spawner, or detached.
  void start_loop(boost::asio::awaitable<void> loop);
  // Replies cost the reply limit; false when it is spent (the reply is dropped and counted).
  bool reply_allowed();
  // Connections or attempts went: after most of a burst, freed memory goes back to the system.
  void live_dropped();
  // Arms the timer of the oldest attempt's deadline when it is not armed.
  void arm_expiry();
  void on_expiry();

  ReplyBudget replies_;
  static constexpr std::uint64_t kTrimDelayNs = 200'000'000;
  BurstWatch burst_;
  bool trim_armed_ = false;
  std::size_t running_handshakes_ = 0;
  std::unique_ptr<CallbackTimer> expiry_timer_;
  std::unique_ptr<CallbackTimer> trim_timer_;
  bool expiry_armed_ = false;
  EndpointStats counts_;  // the counters; the gauges are read when asked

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
  std::uint64_t flushes_ = 0;         // counts flush_dirty() calls
  std::uint64_t cid_generation_ = 0;  // counts changes of by_cid
};

}  // namespace quic::detail
