#include "extension_datagrams.hpp"

namespace quic::detail {

void ExtensionDatagrams::pack(std::vector<Outgoing> out) {
  std::pair<Datagram, std::vector<Outgoing>> shared;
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

std::vector<Outgoing> ExtensionDatagrams::pop_front(bool written) {
  if (queue_.empty()) return {};
  auto [d, msgs] = std::move(queue_.front());
  queue_.pop_front();
  if (written && d.to) {
    directed_in_flight_[d.id] = *d.to;
    if (directed_in_flight_.size() > kMaxDirectedInFlight)
      directed_in_flight_.erase(directed_in_flight_.begin());
  }
  std::vector<Outgoing> reliable;
  for (auto& m : msgs) {
    if (m.reliable) reliable.push_back(std::move(m));
  }
  if (reliable.empty() || !written) return reliable;
  in_flight_[d.id] = std::move(reliable);
  return {};
}

void ExtensionDatagrams::discard_front() {
  if (!queue_.empty()) queue_.pop_front();
}

std::optional<Address> ExtensionDatagrams::on_acked(std::uint64_t id) {
  in_flight_.erase(id);
  auto it = directed_in_flight_.find(id);
  if (it == directed_in_flight_.end()) return std::nullopt;
  Address to = it->second;
  directed_in_flight_.erase(it);
  return to;
}

std::vector<Outgoing> ExtensionDatagrams::on_lost(std::uint64_t id) {
  directed_in_flight_.erase(id);
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return {};
  auto msgs = std::move(it->second);
  in_flight_.erase(it);
  return msgs;
}

}  // namespace quic::detail
