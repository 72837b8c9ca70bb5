#pragma once
// The state of one bidirectional stream, shared by its two handles and its connection. On the
// endpoint's executor; nothing here is locked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chunk_queue.hpp"
#include "crypto/bytes.hpp"
#include "runtime/notify.hpp"

namespace quic::detail {

class ConnectionCore;
using crypto::Bytes;

struct StreamCore {
  explicit StreamCore(std::int64_t id_) : id(id_) {}
  // Wakes the stream's readers and writers; they check their own conditions.
  runtime::Notify changed;
  std::weak_ptr<ConnectionCore> conn;
  std::int64_t id;

  // Receive half.
  ChunkQueue<Bytes> rx;
  std::size_t rx_pos = 0;  // read position in rx.front()
  // The buffer of a reader that waits while rx is empty: arriving bytes go straight into it
  // (before anything later in rx), `rx_target_filled` of them so far. The reader takes them
  // when it wakes; a reader that leaves without them hands them back to the front of rx.
  std::span<std::uint8_t> rx_target;
  std::size_t rx_target_filled = 0;
  // A reader waits and has not been woken since: arriving bytes wake it once, not per packet.
  bool rx_reader_asleep = false;
  bool rx_fin = false;     // the peer's end of stream arrived
  bool rx_done = false;    // the end was read
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;

  // Send half. Offsets are stream offsets.
  ChunkQueue<Bytes> tx;
  std::uint64_t tx_base = 0;       // offset of tx.front()[0]
  std::uint64_t tx_acked = 0;      // everything before is acknowledged
  std::uint64_t tx_sent = 0;       // everything before was handed to the transport
  std::uint64_t tx_end = 0;        // end of the buffered data
  std::size_t tx_skip = 0;         // leading chunks wholly handed to the transport
  std::uint64_t tx_skip_base = 0;  // offset of tx[tx_skip]
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool all_acked = false;
  bool queued = false;  // in the connection's send queue
  bool blocked = false;
  bool write_shut = false;  // the transport refused more data: the peer stopped the stream
  std::optional<std::uint64_t> peer_stop;
  bool closed = false;  // the transport forgot the stream

  // Data waits to be handed to the transport (or the end of the stream does).
  bool has_pending_send() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
  // Drops what was never acknowledged; everything counts as acknowledged from here on.
  void discard_unacked() {
    tx.clear();
    tx_base = tx_skip_base = tx_end;
    tx_skip = 0;
    tx_acked = tx_end;
  }
};

}  // namespace quic::detail
