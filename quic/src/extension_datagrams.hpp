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

  // One datagram: the address its packet must go to (empty: wherever traffic goes), its
  // bytes and its transport datagram id.
  struct Datagram {
    std::optional<Address> to;
    std::vector<std::uint8_t> bytes;
    std::uint64_t id = 0;
  };

  void pack(std::vector<Outgoing> out);
  bool empty() const { return queue_.empty(); }
  Datagram* front() { return queue_.empty() ? nullptr : &queue_.front().first; }
  // The front datagram went into a packet, or was given up (then its reliable messages are
  // returned, to be sent again).
  std::vector<Outgoing> pop_front(bool written);
  // The transport refused the front datagram outright: it is dropped with its messages.
  void discard_front();
  // The peer acknowledged a datagram: the address it went to when it went to one address only
  // (the peer received it there).
  std::optional<Address> on_acked(std::uint64_t id);
  // The reliable messages of a datagram the transport reports lost.
  std::vector<Outgoing> on_lost(std::uint64_t id);

  // Directed datagrams remembered until acknowledged or lost; beyond this the oldest is forgotten.
  static constexpr std::size_t kMaxDirectedInFlight = 64;

 private:
  std::list<std::pair<Datagram, std::vector<Outgoing>>> queue_;  // a list: usually empty, and then free
  std::map<std::uint64_t, std::vector<Outgoing>> in_flight_;     // reliable messages by datagram id
  std::map<std::uint64_t, Address> directed_in_flight_;          // where each directed datagram went
  std::uint64_t next_id_ = kFirstDatagramId;
};

}  // namespace quic::detail
