/*
 * Builds the debug text of a socket, its transports and their senders. Small helpers turn single
 * values into strings, and DebugStruct and debug_list join these from the inside out, so each
 * nested part is finished text before its parent takes it in. `alternate` is handed down to the
 * nested structs and lists that take it, while the helpers without it give the same one-line form
 * in both modes. Parts whose contents are not shown appear as fixed text.
 */
#include <chrono>
#include <string>
#include <vector>

#include "debug_form.hpp"
#include "pellok/socket.hpp"
#include "pellok/transports.hpp"

namespace pellok {

namespace {

std::string yes_no(bool v) {
  return v ? "true" : "false";
}

// Reads the token's state at the time of the call; the text does not follow a later cancellation.
std::string token_debug(const runtime::CancellationToken& token) {
  return "CancellationToken { is_cancelled: " + yes_no(token.is_cancelled()) + " }";
}

// The scope id is printed for IPv6 only. An IPv4 config with prefix length 24 and port 0 ends its
// network in "/24" and goes straight on to ", port: 0".
std::string ip_config_debug(const IpConfig& c) {
  std::string out = c.is_v4() ? "V4 { ip_net: " : "V6 { ip_net: ";
  out += c.ip.to_string() + "/" + std::to_string(c.prefix_len);
  if (!c.is_v4()) out += ", scope_id: " + std::to_string(c.scope_id);
  out += ", port: " + std::to_string(c.port) + ", is_required: " + yes_no(c.is_required) +
         ", is_default: " + yes_no(c.is_default) + " }";
  return out;
}

std::string ip_transport_debug(const IpTransport& t, bool alternate) {
  const auto local = t.local_addr();
  // Built by appending: a literal before a temporary string trips g++ 12's -Wrestrict at -O3
  // (docs/compiler-notes.md).
  std::string local_text = local.address().is_v6() ? "[" : "";
  local_text += local.address().to_string();
  local_text += local.address().is_v6() ? "]:" : ":";
  local_text += std::to_string(local.port());
  return DebugStruct("IpTransport", alternate)
      .field("config", ip_config_debug(t.config()))
      .field("socket", "UdpSocket")
      .field("local_addr", local_text)
      .finish();
}

// For the queue and the send channel only the closed state is shown, not what they hold. The relay
// status is read once into `status`, so the check for a value and the text come from the same
// reading.
std::string relay_transport_debug(const RelayTransport& r, bool alternate) {
  const auto status = r.my_relay.get();
  return DebugStruct("RelayTransport", alternate)
      .field("relay_datagram_recv_queue", r.relay_datagram_recv_queue.is_closed() ? "Receiver { closed: true }"
                                                                                  : "Receiver { closed: false }")
      .field("relay_datagram_send_channel", relay_sender_debug(r.relay_datagram_send_channel, alternate))
      .field("my_relay", debug_option(status ? std::optional<std::string>(status->debug()) : std::nullopt))
      .field("my_endpoint_id", r.my_endpoint_id.fmt_short())
      .finish();
}

// Counts from the clock's own epoch, so the number serves to compare instants and is not a date.
// An instant 1.5 s after the epoch gives "Instant(1500000000ns)".
std::string instant_debug(runtime::Instant at) {
  return "Instant(" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()) +
         "ns)";
}

// {a, b}: a set, in its own order.
std::string set_debug(const std::vector<std::string>& items) {
  // The items are neither sorted nor freed of duplicates here; the caller's order is kept. The
  // separator goes before each item but the first, so no items give "{}" and two give "{a, b}".
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "}";
}

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage: relay_transport_debug()
// above already calls it through a declaration from a header.
std::string relay_sender_debug(const runtime::Sender<OutgoingRelayDatagram>& sender, bool alternate) {
  return DebugStruct("RelaySender", alternate)
      .field("sender", sender.is_closed() ? "Sender { closed: true }" : "Sender { closed: false }")
      .finish();
}

std::string Transport::transports_debug(bool alternate) const {
  std::vector<std::string> ip;
  for (const auto& t : ip_.all()) ip.push_back(ip_transport_debug(*t, alternate));
  std::vector<std::string> relay;
  // There is at most one relay transport, yet it is printed as a list of none or one, in the same
  // form as the other two kinds.
  if (relay_) relay.push_back(relay_transport_debug(*relay_, alternate));
  std::vector<std::string> custom;
  for (const auto& c : custom_) {
    // A custom transport may have no local address; the empty optional is then passed on for
    // debug_option to print.
    const auto local = c->local_addr();
    custom.push_back("CustomTransport { local_addr: " +
                     debug_option(local ? std::optional<std::string>(local->debug()) : std::nullopt) + " }");
  }
  // A receive's metadata lives in the call that reads it: nothing is kept between receives.
  return DebugStruct("Transports", alternate)
      .field("ip", debug_list(ip, alternate))
      .field("relay", debug_list(relay, alternate))
      .field("custom", debug_list(custom, alternate))
      .field("poll_recv_counter", std::to_string(poll_recv_counter_))
      .field("recv_infos", "[]")
      .field("consecutive_total_recv_failures", std::to_string(total_failures_))
      .finish();
}

// `sock` is the caller's finished text for the socket and goes in as it is, so this method needs
// no access to the socket itself.
std::string Transport::debug(std::string_view sock, bool alternate) const {
  return DebugStruct("Transport", alternate).field("sock", sock).field("transports", transports_debug(alternate)).finish();
}

std::string Transport::sender_debug(std::string_view sock, bool alternate) const {
  return DebugStruct("Sender", alternate).field("sock", sock).field("sender", sender_.debug(alternate)).finish();
}

// The values are read one after another with no lock over them all, so the text can mix states
// from slightly different moments. It is meant for reading, not for checking that fields agree.
std::string Socket::debug(bool alternate) const {
  const auto report = net_report_.get();
  const auto direct = direct_addrs_.addrs();
  std::vector<std::string> direct_items;
  for (const auto& a : direct) {
    direct_items.push_back("DirectAddr { addr: " + a.addr.to_string() + ", typ: " + std::string(to_string(a.typ)) + " }");
  }
  // Read separately from the addresses above, so an update in between can show a newer time beside
  // the older list.
  const auto updated = direct_addrs_.updated_at();
  std::vector<std::string> local;
  for (const auto& a : local_addrs_.get()) local.push_back(a.fmt());
  std::vector<std::string> bind;
  for (const auto& a : ip_bind_addrs_) bind.push_back(a.to_string());
  std::vector<std::string> configured;
  for (const auto& a : configured_addrs()) configured.push_back(a.to_string());
  // `this->` is needed: the new variable's name already hides the method within its own
  // initialiser.
  const auto user_data = this->user_data();
  const auto home = home_relay_watch_.get();
  // The calls set the order of the fields in the text. Pointers that may be null, such as shared_
  // and address_lookup_, are tested first and print "None"; for tls_ only its presence is shown.
  return DebugStruct("Socket", alternate)
      .field("remote_actors", "RemoteMap { .. }")
      .field("shutdown", DebugStruct("ShutdownState", alternate)
                             .field("at_close_start", token_debug(shutdown_.at_close_start))
                             .field("at_endpoint_closed", token_debug(shutdown_.at_endpoint_closed))
                             .field("closed", yes_no(shutdown_.closed.load()))
                             .finish())
      .field("direct_addrs", DebugStruct("DiscoveredDirectAddrs", alternate)
                                 .field("addrs", set_debug(direct_items))
                                 .field("updated_at", debug_option(updated ? std::optional<std::string>(instant_debug(*updated))
                                                                           : std::nullopt))
                                 .finish())
      .field("net_report", DebugStruct("NetReportValue", alternate)
                               .field("report", debug_option(report.report ? std::optional<std::string>(report.report->debug())
                                                                           : std::nullopt))
                               .field("reason", std::string(to_string(report.reason)))
                               .finish())
      .field("ipv6_reported", yes_no(ipv6_reported()))
      .field("mapped_addrs", shared_ ? shared_->mapped_addrs.debug() : std::string("None"))
      .field("local_addrs_watch", debug_list(local, alternate))
      .field("home_relay_watch", debug_option(home ? std::optional<std::string>(home->debug()) : std::nullopt))
      .field("ip_bind_addrs", debug_list(bind, alternate))
      .field("dns_resolver", dns_resolver_.debug())
      .field("relay_map", relay_map_.debug())
      .field("address_lookup", address_lookup_ ? address_lookup_->debug(alternate) : std::string("None"))
      .field("address_lookup_user_data",
             debug_option(user_data ? std::optional<std::string>(user_data->debug()) : std::nullopt))
      .field("configured_addrs", set_debug(configured))
      .field("tls_config", tls_ ? "TlsClientConfig { .. }" : "None")
      .field("proxy_url", debug_option(proxy_url_ ? std::optional<std::string>("\"" + *proxy_url_ + "\"") : std::nullopt))
      .field("metrics", metrics_.debug(alternate))
      .field("hooks", "EndpointHooksList { .. }")
      .field("span", "Span { name: \"socket\" }")
      .finish();
}

}  // namespace pellok
