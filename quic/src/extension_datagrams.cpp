/*
 * Queues extension messages as encoded datagrams and tracks them until the transport reports their
 * fate. Messages enter through pack, are read at the queue's front and leave by pop_front or
 * discard_front; on_acked and on_lost then settle what was written, by id. Reliable messages wait
 * in in_flight_ and destinations in directed_in_flight_, so a directed datagram can have an entry
 * in both maps.
 */
#include "extension_datagrams.hpp"

namespace quic::detail {

void ExtensionDatagrams::pack(std::vector<Outgoing> out) {
  std::pair<Datagram, std::vector<Outgoing>> shared;
  // Starts at 1 for the leading byte encode_datagram writes. Messages of 600 and 500 bytes do not
  // fit together: 1 + 600 + 500 is 1101, above 1100, so the second starts a new datagram.
  std::size_t shared_size = 1;
  auto close_shared = [&] {
    shared_size = 1;
    if (shared.second.empty()) return;
    std::vector<ext::Message> msgs;
    for (auto& o : shared.second) msgs.push_back(o.message);
    shared.first.bytes = ext::encode_datagram(msgs);
    shared.first.id = next_id_++;
    queue_.push_back(std::move(shared));
    shared = {};
  };
  for (auto& o : out) {
    if (o.to) {
      std::pair<Datagram, std::vector<Outgoing>> d;
      d.first.to = o.to;
      d.first.bytes = ext::encode_datagram({&o.message, 1});
      d.first.id = next_id_++;
      // With pad_to 1200 the bytes grow to 1150. The first test below keeps the unsigned
      // subtraction from wrapping when pad_to is 50 or less.
      d.first.pad_to = o.pad_to;
      // Zero bytes are padding messages: the run extends to what fills the probe's packet.
      if (o.pad_to > kPacketOverhead && d.first.bytes.size() < o.pad_to - kPacketOverhead)
        d.first.bytes.resize(o.pad_to - kPacketOverhead, 0);
      d.second.push_back(std::move(o));
      queue_.push_back(std::move(d));
      continue;
    }
    std::vector<std::uint8_t> one;
    ext::encode(o.message, one);
    if (shared_size + one.size() > kMaxDatagram) close_shared();
    shared_size += one.size();
    shared.second.push_back(std::move(o));
  }
  close_shared();
}

ExtensionDatagrams::Dropped ExtensionDatagrams::pop_front(bool written, std::size_t packet_bytes) {
  if (queue_.empty()) return {};
  auto [d, msgs] = std::move(queue_.front());
  queue_.pop_front();
  Dropped dropped;
  if (written && d.to) {
    directed_in_flight_[d.id] = Directed{*d.to, packet_bytes, d.pad_to > 0};
    if (directed_in_flight_.size() > kMaxDirectedInFlight) {
      // Forgotten: neither its acknowledgement nor its loss will be told.
      const auto& oldest = directed_in_flight_.begin()->second;
      if (oldest.probe) dropped.probe = oldest.to;
      // Ids grow in queue order, so begin() is the oldest entry. Only its destination is dropped;
      // its reliable messages stay in in_flight_.
      directed_in_flight_.erase(directed_in_flight_.begin());
    }
  }
  if (!written && d.pad_to > 0 && d.to) dropped.probe = d.to;
  for (auto& m : msgs) {
    if (m.reliable) dropped.resend.push_back(std::move(m));
  }
  if (dropped.resend.empty() || !written) return dropped;
  in_flight_[d.id] = std::move(dropped.resend);
  dropped.resend.clear();
  return dropped;
}

ExtensionDatagrams::Dropped ExtensionDatagrams::discard_front() {
  if (queue_.empty()) return {};
  Dropped dropped;
  const auto& d = queue_.front().first;
  // Copied before the pop, which destroys what d refers to.
  if (d.pad_to > 0 && d.to) dropped.probe = d.to;
  queue_.pop_front();
  return dropped;
}

std::optional<ExtensionDatagrams::Directed> ExtensionDatagrams::on_acked(std::uint64_t id) {
  in_flight_.erase(id);
  auto it = directed_in_flight_.find(id);
  if (it == directed_in_flight_.end()) return std::nullopt;
  Directed d = it->second;
  directed_in_flight_.erase(it);
  return d;
}

ExtensionDatagrams::Dropped ExtensionDatagrams::on_lost(std::uint64_t id) {
  Dropped dropped;
  if (auto d = directed_in_flight_.find(id); d != directed_in_flight_.end()) {
    if (d->second.probe) dropped.probe = d->second.to;
    directed_in_flight_.erase(d);
  }
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return dropped;
  dropped.resend = std::move(it->second);
  in_flight_.erase(it);
  return dropped;
}

}  // namespace quic::detail
