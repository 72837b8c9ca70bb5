// Telling a real first Initial from one made of random bytes, and from damaged copies.

#include <gtest/gtest.h>

#include <functional>

#include "../src/client_initial.hpp"
#include "quic_first_flights/first_flights.hpp"

namespace quic::detail {
namespace {

using quic_first_flights::Datagram;

TEST(ClientInitial, RealFlightsDecryptAndDamagedOnesDoNot) {
  const auto flights = quic_first_flights::real(3);
  // Must hold before going on, because the cases below are all built from flights[0].
  ASSERT_EQ(flights.size(), 3u);
  for (const auto& f : flights) EXPECT_TRUE(client_initial_decrypts(f));

  // A fixed seed gives the forged case the same random numbers on every run.
  std::mt19937_64 rng(7);
  struct Case {
    const char* name;
    // Takes the datagram by value, so each case damages its own copy and flights[0] stays intact
    // for the next.
    std::function<Datagram(Datagram)> change;
    bool decrypts;
  };
  // Byte 0 carries the packet type in bits 4 and 5: masking with 0xcf clears them and 0x20 sets
  // type 2, Handshake. Bytes 1 to 4 are the version, byte 5 the destination ID's length and byte 6
  // its first byte, from which the Initial keys derive. Trailing bytes do no harm because the
  // header's length field says where the packet ends.
  const Case cases[] = {
      {"unchanged", [](Datagram d) { return d; }, true},
      {"trailing bytes after the packet", [](Datagram d) { d.resize(d.size() + 40, 0x5a); return d; }, true},
      {"a payload byte flipped", [](Datagram d) { d[d.size() / 2] ^= 1; return d; }, false},
      {"the last byte (the tag) flipped", [](Datagram d) { d.back() ^= 0x80; return d; }, false},
      {"a destination ID byte changed (other keys)", [](Datagram d) { d[6] ^= 1; return d; }, false},
      {"cut short", [](Datagram d) { d.resize(d.size() - 100); return d; }, false},
      {"cut inside the header", [](Datagram d) { d.resize(20); return d; }, false},
      {"another version", [](Datagram d) { d[4] = 2; return d; }, false},
      {"a Handshake packet, not an Initial", [](Datagram d) { d[0] = static_cast<std::uint8_t>((d[0] & 0xcf) | 0x20); return d; }, false},
      {"forged: random payload", [&](Datagram) { return quic_first_flights::forged(rng); }, false},
      {"empty", [](Datagram) { return Datagram{}; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(client_initial_decrypts(c.change(flights[0])), c.decrypts) << c.name;
}

}  // namespace
}  // namespace quic::detail
