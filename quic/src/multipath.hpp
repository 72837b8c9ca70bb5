#pragma once
// What a connection adds to plain QUIC for paths, observed addresses and NAT traversal: the
// settings both ends announce in a TLS extension of the handshake, the path table, and the
// datagrams that carry the extension messages (resent when the transport reports them lost).
// Application datagrams and extension datagrams share the DATAGRAM frames; one leading byte
// tells them apart.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "extension_frames.hpp"
#include "path_table.hpp"
#include "quic/error.hpp"

namespace quic::detail {

class ConnectionExtensions {
 public:
  // Identifies our datagrams to the transport's acknowledgement and loss callbacks;
  // application datagrams use ids below it.
  static constexpr std::uint64_t kFirstDatagramId = std::uint64_t{1} << 62;
  static constexpr std::size_t kMaxDatagram = 1100;

  ConnectionExtensions(Side side, const PathConfig& config, bool takes_app_datagrams,
                       std::chrono::nanoseconds initial_rtt);

  // Adds the handshake extension to a TLS session; the object must outlive the session's
  // handshake.
  Result<void> attach(gnutls_session_t session);
  // The peer's announcement as it arrived in the handshake; unreadable settings count as
  // none (the connection goes on without extensions).
  void on_peer_settings(std::span<const std::uint8_t> bytes);
  const ext::Capabilities& local() const { return local_; }
  const std::optional<ext::Capabilities>& peer() const { return peer_; }
  // True once the peer announced the extensions: datagrams then carry the leading byte.
  bool framed() const { return peer_.has_value(); }

  // After the handshake.
  void start(const Address& first_remote, std::uint64_t now) {
    table.start(local_, peer_, first_remote, now);
  }

  // One received DATAGRAM frame. Extension messages are handled here; an application
  // payload is returned (without its leading byte).
  std::optional<std::span<const std::uint8_t>> on_datagram(std::span<const std::uint8_t> data,
                                                           const Address& from, std::uint64_t now);

  // Extension datagrams ready to be written, each with the address its packet must go to
  // (empty: wherever traffic goes) and its transport datagram id.
  struct Datagram {
    std::optional<Address> to;
    std::vector<std::uint8_t> bytes;
    std::uint64_t id = 0;
  };
  bool has_pending();
  Datagram* front();
  // The front datagram went into a packet (or was given up: its reliable messages wait for
  // the next one).
  void pop_front(bool written);
  // The transport refused the front datagram outright: it is dropped with its messages.
  void discard_front();
  // True when packets leave on the path the table chooses rather than the transport's own.
  bool routing() const { return table.multipath() || table.nat_traversal(); }
  void on_acked(std::uint64_t id);
  void on_lost(std::uint64_t id);

  PathTable table;

 private:
  void pack();
  ext::Capabilities local_;
  std::optional<ext::Capabilities> peer_;
  std::deque<std::pair<Datagram, std::vector<Outgoing>>> queue_;
  std::map<std::uint64_t, std::vector<Outgoing>> in_flight_;  // reliable messages by datagram id
  std::uint64_t next_id_ = kFirstDatagramId;
};

}  // namespace quic::detail
