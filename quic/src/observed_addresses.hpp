#pragma once
// Observed-address reports, both ways: telling the peer the address its packets come from on a
// path (when it asked for that), and keeping what the peer reports of this side, numbered so a
// late report never replaces a newer one. No timers. No I/O: reports go to the shared outbox,
// what arrives to the shared notices.

#include <cstdint>
#include <optional>

#include "path_context.hpp"

namespace quic::detail {

class ObservedAddresses {
 public:
  explicit ObservedAddresses(PathContext& ctx) : ctx_(ctx) {}
  ObservedAddresses(const ObservedAddresses&) = delete;
  ObservedAddresses& operator=(const ObservedAddresses&) = delete;

  // The peer is seen at `remote` on `path` (a path was validated, or followed the peer).
  void report(PathId path, const Address& remote);
  void on_report(const ext::ObservedAddressReport& m);
  std::optional<ObservedAddress> last() const { return last_; }

 private:
  PathContext& ctx_;
  std::uint64_t sequence_ = 0;  // of the reports this side sends
  std::optional<ObservedAddress> last_;
};

}  // namespace quic::detail
