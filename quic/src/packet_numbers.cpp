/*
 * Recovers full packet numbers from decrypted headers. A Reading makes its PacketNumbers the
 * thread's current one, on_decrypted stores the decoded number there, and newest() compares it
 * with the largest so far.
 */
#include "packet_numbers.hpp"

namespace quic::detail {

namespace {
thread_local PacketNumbers* reading = nullptr;
constexpr std::uint8_t kLongHeader = 0x80;
constexpr std::uint8_t kNumberLength = 0x03;
constexpr std::int64_t kMaxNumber = (std::int64_t{1} << 62) - 1;
}  // namespace

// The previous target is kept and restored on destruction, so Readings may nest.
PacketNumbers::Reading::Reading(PacketNumbers& numbers) : numbers_(numbers), outer_(reading) {
  numbers_.read_.reset();
  reading = &numbers_;
}

PacketNumbers::Reading::~Reading() {
  reading = outer_;
}

bool PacketNumbers::Reading::newest() {
  const auto read = numbers_.read_;
  // Taking the number out makes a second call return false until another packet is decrypted.
  numbers_.read_.reset();
  if (!read || *read <= numbers_.largest_) return false;
  numbers_.largest_ = *read;
  return true;
}

void PacketNumbers::on_decrypted(std::span<const std::uint8_t> ad) {
  if (!reading || ad.empty() || (ad[0] & kLongHeader)) return;
  const std::size_t length = (ad[0] & kNumberLength) + 1u;
  if (ad.size() < 1 + length) return;
  std::uint64_t truncated = 0;
  for (std::size_t i = ad.size() - length; i < ad.size(); ++i) truncated = (truncated << 8) | ad[i];
  reading->read_ = decode(reading->largest_, truncated, length);
}

std::int64_t PacketNumbers::decode(std::int64_t largest, std::uint64_t truncated, std::size_t length) {
  const std::int64_t expected = largest + 1;
  const std::int64_t window = std::int64_t{1} << (8 * length);
  const std::int64_t half = window / 2;
  const std::int64_t mask = window - 1;
  // Puts the received low bytes under the expected number's high bits, then shifts by one window
  // if that is too far off. With largest 254 and one byte 2, 255 is expected, the candidate 2 is
  // too low, and the result is 258.
  const std::int64_t candidate = (expected & ~mask) | static_cast<std::int64_t>(truncated);
  if (candidate <= expected - half && candidate < kMaxNumber + 1 - window) return candidate + window;
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace quic::detail
