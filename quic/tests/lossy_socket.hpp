/*
 * Takes one pseudo-random draw per datagram and lets it choose between dropping, holding back,
 * sending and sending twice. Batches are split first, so a fault hits a single datagram. The same
 * seed and the same sequence of sends give the same faults, and the public counters tell a test
 * how many occurred.
 */
#pragma once
// A datagram socket for tests that drops, duplicates and reorders what it sends, on a
// fixed pseudo-random sequence.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wrapped_socket.hpp"

namespace quic::test {

class LossySocket final : public WrappedSocket {
 public:
  struct Rates {
    unsigned drop_percent = 5;
    unsigned duplicate_percent = 2;
    unsigned reorder_percent = 3;
  };
  // The state must not be zero, because the shifts and xors in next() would then yield zero for
  // ever. Setting the low bit ensures that, and makes seeds 4 and 5 give the same sequence.
  LossySocket(std::unique_ptr<DatagramSocket> inner, Rates rates, std::uint64_t seed)
      : WrappedSocket(std::move(inner)), rates_(rates), state_(seed | 1) {}

  SendStatus try_send(const Transmit& t) override {
    if (muted) return SendStatus::Sent;
    std::size_t seg = t.segment_size.value_or(t.contents.size());
    bool first = true;
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      auto part = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      Transmit one = t;
      one.contents = part;
      one.segment_size.reset();
      unsigned roll = static_cast<unsigned>(next() % 100);
      // With the default rates, rolls 0 to 4 drop, 5 to 7 hold back, and 98 and 99 duplicate.
      if (roll < rates_.drop_percent) {
        ++dropped;
        first = false;
        continue;
      }
      if (roll < rates_.drop_percent + rates_.reorder_percent && !held_) {
        held_.emplace(Held{one.destination, std::vector<std::uint8_t>(part.begin(), part.end())});
        ++reordered;
        first = false;
        continue;
      }
      auto st = inner_->try_send(one);
      // WouldBlock is reported only while no segment has been dealt with, as the caller may then
      // repeat the whole batch without sending part of it twice.
      if (st == SendStatus::WouldBlock && first) return st;
      first = false;
      if (roll >= 100 - rates_.duplicate_percent) {
        inner_->try_send(one);
        ++duplicated;
      }
      // The held datagram leaves right after a later one, which swaps their order. There is one
      // slot, so while it is full a reorder roll sends normally; if nothing follows, the datagram
      // stays held.
      if (held_) {
        Transmit late;
        late.destination = held_->to;
        late.contents = held_->data;
        inner_->try_send(late);
        held_.reset();
      }
    }
    return SendStatus::Sent;
  }


  std::uint64_t dropped = 0, duplicated = 0, reordered = 0;
  bool muted = false;  // drops everything (a peer that vanished without a word)

 private:
  struct Held {
    Address to;
    std::vector<std::uint8_t> data;
  };
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  Rates rates_;
  std::uint64_t state_;
  std::optional<Held> held_;
};

}  // namespace quic::test
