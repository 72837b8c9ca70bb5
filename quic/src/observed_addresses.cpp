/*
 * Numbers outgoing reports from 1 with one counter for all paths, and turns accepted incoming ones
 * into notices.
 */
#include "observed_addresses.hpp"

namespace quic::detail {

void ObservedAddresses::report(PathId path, const Address& remote) {
  if (!ctx_.send_reports || ctx_.closed) return;
  if (sequence_ < PathContext::kMaxSequence) ++sequence_;
  ctx_.send({remote, ext::ObservedAddressReport{path, sequence_, unmap(remote)}, true});
}

void ObservedAddresses::on_report(const ext::ObservedAddressReport& m) {
  if (!ctx_.receive_reports) return;
  // After report 5, another 5 or a late 4 is dropped, whichever path it names.
  if (last_ && m.sequence <= last_->sequence) return;
  const ObservedAddress o{m.path, m.sequence, unmap(m.address)};
  last_ = o;
  ctx_.notice(o);
  PathEvent e;
  e.kind = PathEvent::Kind::ObservedAddress;
  e.id = m.path;
  e.address = o.address;
  ctx_.notice(e);
}

}  // namespace quic::detail
