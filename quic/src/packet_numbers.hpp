#pragma once
// Whether a datagram brought the peer's newest packet. Only that one may move a peer to a new
// address: a copy of a packet already read (the peer sent it over several routes) or a late
// one is no sign that the peer moved. The transport does not report packet numbers; they are
// read from what it decrypts while it reads a datagram (the header is the associated data and
// ends in the packet number, truncated as sent).

#include <cstdint>
#include <optional>
#include <span>

namespace quic::detail {

class PacketNumbers {
 public:
  // While alive, the 1-RTT packets decrypted on this thread are noted in `numbers`.
  class Reading {
   public:
    explicit Reading(PacketNumbers& numbers);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    // True when a 1-RTT packet was decrypted whose number is above every earlier one's.
    bool newest();

   private:
    PacketNumbers& numbers_;
    PacketNumbers* outer_;
  };

  // Called after each successful decryption with its associated data.
  static void on_decrypted(std::span<const std::uint8_t> associated_data);

  // The full number of a packet whose last `length` bytes (1 to 4) are `truncated`, the
  // closest to the one after `largest` (-1: none yet).
  static std::int64_t decode(std::int64_t largest, std::uint64_t truncated, std::size_t length);

 private:
  std::int64_t largest_ = -1;
  std::optional<std::int64_t> read_;
};

}  // namespace quic::detail
