#pragma once
// The datagrams that carry a connection's extension messages: messages the path table wants
// sent are packed into datagrams (directed ones one per datagram, so each packet reaches its
// own address; the others together up to a size limit), each with an id the transport reports
// back when the datagram is acknowledged or lost. The reliable messages of a lost datagram are
// handed back to be sent again. No I/O.

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "path_context.hpp"

namespace quic::detail {

class ExtensionDatagrams {
 public:
  // Identifies our datagrams to the transport's acknowledgement and loss callbacks;
  // application datagrams use ids below it.
  static constexpr std::uint64_t kFirstDatagramId = std::uint64_t{1} << 62;
  static constexpr std::size_t kMaxDatagram = 1100;
  // The most a packet adds around one datagram's bytes: a short header with the longest
  // connection ID and packet number (1 + 20 + 4), the frame's type and length (1 + 8) and the
  // authentication tag (16). A padded probe's bytes leave this much room in its packet.
  static constexpr std::size_t kPacketOverhead = 50;

  // One datagram: the address its packet must go to (empty: wherever traffic goes), its
  // bytes and its transport datagram id. `pad_to`: a probe, written alone into a packet of at
  // most that many bytes.
  struct Datagram {
    std::optional<Address> to;
    std::vector<std::uint8_t> bytes;
    std::uint64_t id = 0;
    std::uint16_t pad_to = 0;
  };
  // Where a directed datagram went, in a packet of how many bytes, and whether it was a probe.
  struct Directed {
    Address to;
    std::size_t bytes = 0;
    bool probe = false;
  };
  // What became of a datagram that will not be acknowledged: its reliable messages, to be sent
  // again, and the address of the probe it was.
  struct Dropped {
    std::vector<Outgoing> resend;
    std::optional<Address> probe;
  };

  void pack(std::vector<Outgoing> out);
  bool empty() const { return queue_.empty(); }
  Datagram* front() { return queue_.empty() ? nullptr : &queue_.front().first; }
  // The front datagram went into a packet of `packet_bytes`, or was given up (then its
  // reliable messages are returned, to be sent again).
  Dropped pop_front(bool written, std::size_t packet_bytes = 0);
  // The transport refused the front datagram outright: it is dropped with its messages.
  Dropped discard_front();
  // The peer acknowledged a datagram: where it went when it went to one address only (the peer
  // received it there, in a packet of that size).
  std::optional<Directed> on_acked(std::uint64_t id);
  // A datagram the transport reports lost.
  Dropped on_lost(std::uint64_t id);

  // Directed datagrams remembered until acknowledged or lost; beyond this the oldest is forgotten.
  static constexpr std::size_t kMaxDirectedInFlight = 64;

 private:
  std::list<std::pair<Datagram, std::vector<Outgoing>>> queue_;  // a list: usually empty, and then free
  std::map<std::uint64_t, std::vector<Outgoing>> in_flight_;     // reliable messages by datagram id
  std::map<std::uint64_t, Directed> directed_in_flight_;         // where each directed datagram went
  std::uint64_t next_id_ = kFirstDatagramId;
};

}  // namespace quic::detail
