/*
 * Writes and reads a host's presence through the discovery relay. publish signs the host's
 * addresses into a packet and sends it. read resolves the host's packet, reduces it to a timestamp
 * and a first relay, and leaves the verdict and the relay table to observe.
 */
#include "presence_records.hpp"

#include <algorithm>

#include "pellok_dns/endpoint_info.hpp"
#include "presence.hpp"

namespace ambrel_core::presence {

boost::asio::awaitable<Result<>> publish(const discovery::Client* client, const Key& secret_key,
                                         const std::optional<pellok_base::RelayUrl>& home_relay, runtime::Clock& clock) {
  if (!client) co_return AmbrelError::publish("no discovery relay");
  const auto key = pellok_base::SecretKey::from_bytes(secret_key);
  pellok_dns::EndpointInfo info{key.public_key(), {}};
  if (home_relay) info.data.addrs.emplace_back(*home_relay);
  auto packet = info.to_signed_packet(key, discovery::kRecordTtl);
  if (!packet) co_return AmbrelError::publish(packet.error().to_string());
  co_return co_await discovery::publish(client, *packet, clock);
}

boost::asio::awaitable<bool> read(const discovery::Client* client, const Key& host, runtime::Clock& clock) {
  auto packet = co_await discovery::resolve(client, host, clock);
  std::optional<Record> record;
  if (packet) {
    if (auto info = pellok_dns::EndpointInfo::from_signed_packet(*packet)) {
      record.emplace();
      record->timestamp_micros = packet->timestamp();
      // Addresses of other kinds are skipped; if none is a relay, first_relay stays empty and the
      // host reads as not online whatever the record's age.
      for (const auto& addr : info->data.addrs) {
        if (const auto* relay = addr.relay()) {
          record->first_relay = relay->str();
          break;
        }
      }
    }
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
  // A clock set before its epoch gives a negative count, which the cast would turn into a huge
  // unsigned time, so it is raised to 0 first.
  co_return observe(host, record, static_cast<std::uint64_t>(std::max<std::int64_t>(0, micros)));
}

}  // namespace ambrel_core::presence
