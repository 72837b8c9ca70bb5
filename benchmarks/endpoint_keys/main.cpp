// Prints the cost of the identity operations that run per packet or per peer:
// key decoding, strict verification, signing, and building and accepting a
// signed packet of discovery records.
#include <chrono>
#include <cstdio>
#include <vector>

#include "pellok_base/key.hpp"
#include "pellok_dns/beacon.hpp"
#include "pellok_dns/endpoint_info.hpp"

namespace {

// Runs f rounds times under one clock and prints the mean, loop overhead included. 2000 rounds in
// 50,000,000 ns print as 25.0 us/op. rounds must not be zero.
template <typename F>
void measure(const char* what, int rounds, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%-40s %10.1f us/op\n", what, static_cast<double>(ns.count()) / rounds / 1000.0);
}

}  // namespace

int main() {
  // A fixed seed gives the same key pair in every run, so results can be compared between runs.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto sk = pellok_base::SecretKey::from_bytes(seed);
  const auto pk = sk.public_key();
  const std::vector<std::uint8_t> msg(64, 1);
  const auto sig = sk.sign(msg);
  // Writes to a volatile must be carried out, so the compiler can't discard the results assigned
  // to it.
  volatile bool sink = false;

  measure("PublicKey::from_bytes", 2000,
          [&] { sink = static_cast<bool>(pellok_base::PublicKey::from_bytes(pk.bytes())); });
  measure("PublicKey::verify (64-byte message)", 500, [&] { sink = static_cast<bool>(pk.verify(msg, sig)); });
  measure("SecretKey::sign (64-byte message)", 2000, [&] { sink = sk.sign(msg)[0] == 0; });

  // Carries pk, the public half of the key that signs it, with one relay, an IPv4 and an IPv6
  // address, and user data. The addresses come from ranges reserved for documentation.
  const pellok_dns::EndpointInfo info{pk,
                                      {{*pellok_base::RelayUrl::parse("https://relay.example/"),
                                        *pellok_base::SocketAddr::parse("192.0.2.1:4433"),
                                        *pellok_base::SocketAddr::parse("[2001:db8::1]:4433")},
                                       pellok_base::UserData::make("hello")}};
  // Made once outside the clock, as input for the two measurements of reading a packet.
  const auto packet = *info.to_signed_packet(sk, 30);
  measure("EndpointInfo::to_signed_packet", 500,
          [&] { sink = static_cast<bool>(info.to_signed_packet(sk, 30)); });
  // The lambda also calls relay_payload(), so producing the payload is part of this figure.
  measure("SignedPacket::from_relay_payload", 500, [&] {
    sink = static_cast<bool>(pellok_dns::SignedPacket::from_relay_payload(pk, packet.relay_payload()));
  });
  // Starts from the finished packet, so the cost of from_relay_payload isn't counted again.
  measure("EndpointInfo::from_signed_packet", 2000,
          [&] { sink = static_cast<bool>(pellok_dns::EndpointInfo::from_signed_packet(packet)); });
  (void)sink;
  return 0;
}
