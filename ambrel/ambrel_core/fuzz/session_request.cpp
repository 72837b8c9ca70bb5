// The first 99 bytes of every session stream come from any peer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ambrel_core::session::SessionRequest;
  auto request = SessionRequest::decode(std::span<const std::uint8_t>(data, size));
  if ((size == SessionRequest::kSize) != request.has_value()) std::abort();
  if (!request) return 0;
  const auto again = request->encode();
  if (!std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
