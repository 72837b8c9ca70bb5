#pragma once
// Clients of the discovery relay for the scenarios that store many records: signed packets as
// hosts publish them, many stored from several client threads at once, and the times requests
// took.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pellok_base/key.hpp"
#include "pellok_dns/beacon.hpp"
#include "setup.hpp"

namespace bench_server_bounds {

// The packet a host publishes: its relay and one direct address (which moves with `n`); its
// record takes about 270 bytes of the relay's file.
pellok_dns::SignedPacket host_packet(const pellok_base::SecretKey& key, std::uint64_t n);
// A packet about as large as they get (a DNS message of nearly 1,000 bytes): the host's relay and
// as many direct addresses as fit, the first moving with `n`.
pellok_dns::SignedPacket large_packet(const pellok_base::SecretKey& key, std::uint64_t n);

// The records URL of a discovery relay on 127.0.0.1:`port`.
std::string discovery_url(std::uint16_t port);

struct Stored {
  std::uint64_t stored = 0;
  std::uint64_t refused = 0;
  std::string first_refusal;
};

// PUTs packet(i) for i from 0 to count - 1 to the discovery relay on `port`, handed out in order
// to `threads` client threads with `in_flight` requests at once on each; `packet` is called on
// those threads. What became of them.
Stored store_many(const Setup& setup, std::uint16_t port, std::uint64_t count,
                  const std::function<pellok_dns::SignedPacket(std::uint64_t)>& packet,
                  std::size_t threads = 3, int in_flight = 4);

// The `p`-th percentile (0 to 100) of `values`, by the nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace bench_server_bounds
