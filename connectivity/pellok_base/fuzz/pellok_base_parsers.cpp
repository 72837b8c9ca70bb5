// Feeds outside text and bytes to every parser of endpoint keys and addresses.
// The first byte chooses the parser; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_base/socket_addr.hpp"

// Accepted addresses and relay URLs must survive a round trip: the value is written out, parsed
// again and compared, and a refusal or mismatch traps so the fuzzer records a crash. Keys and user
// data are run without comparing results, and rejected input simply returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards the read of data[0] and keeps size - 1 from wrapping; a single byte leaves an empty
  // input.
  if (size == 0) return 0;
  const std::uint8_t which = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  switch (which % 5) {
    case 0: {
      if (input.size() < 32) break;
      const auto key = pellok_base::PublicKey::from_slice(input.first(32));
      // Bytes 32 to 95 fill the fixed 64-byte argument, so first<64>() needs 96; at exactly 96 the
      // other span is empty.
      if (key && input.size() >= 96) {
        (void)key->verify(input.subspan(96), input.subspan(32).first<64>());
      }
      break;
    }
    case 1: {
      const auto a = pellok_base::CustomAddr::parse(text);
      if (a) {
        const auto again = pellok_base::CustomAddr::parse(a->to_string());
        if (!again || !(*again == *a)) __builtin_trap();
      }
      break;
    }
    case 2: {
      const auto a = pellok_base::SocketAddr::parse(text);
      if (a) {
        const auto again = pellok_base::SocketAddr::parse(a->to_string());
        if (!again || !(*again == *a)) __builtin_trap();
      }
      break;
    }
    case 3: {
      const auto u = pellok_base::RelayUrl::parse(text);
      if (u) {
        const auto again = pellok_base::RelayUrl::parse(u->str());
        if (!again || again->str() != u->str()) __builtin_trap();
        (void)u->host();
      }
      break;
    }
    // Remainder 4 lands here, as with a first byte of 9.
    default:
      (void)pellok_base::UserData::make(std::string(text));
      break;
  }
  return 0;
}
