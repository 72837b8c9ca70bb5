/*
 * Opens the UDP sockets of an endpoint and replaces them when the network changes.
 * chosen_ip_configs() settles which entries apply, and bind_ip_transports() binds each, orders
 * them by prefix length and finds the default of each family. An IpTransport keeps its config for
 * life while rebind() swaps the socket beneath it. Each rebind or close raises generation_, which
 * marks that the earlier socket is gone. After close() a transport cannot be rebound.
 */
#include "pellok/ip_transport.hpp"

#include <algorithm>

namespace pellok {

namespace {

quic::Address ipv4_form(const quic::Address& a) {
  return quic::unmap(a);
}

}  // namespace

// The local address comes from the socket, because a configured port of 0 is replaced by a real
// one at bind time; the configured address is only the fallback.
IpTransport::IpTransport(runtime::Executor executor, IpConfig config, std::shared_ptr<SocketMetrics> metrics,
                         std::shared_ptr<quic::UdpSocket> socket)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      metrics_(std::move(metrics)),
      socket_(std::move(socket)),
      local_(ipv4_form(socket_->local_address().value_or(config_.bind_addr()))) {}

IpTransport::~IpTransport() {
  if (socket_) socket_->close();
}

diagnostics::Result<std::unique_ptr<quic::UdpSocket>> IpTransport::open(runtime::Executor executor,
                                                                       const IpConfig& config,
                                                                       std::uint16_t port,
                                                                       bool take_over_port) {
  // The port is a parameter apart from the config, so that rebind() can ask for the port in use or
  // for any port. IPv6 sockets take IPv6 only, which leaves the same port number free for an IPv4
  // socket.
  quic::UdpSocketOptions options;
  options.take_over_port = take_over_port;
  options.ipv6_only = !config.is_v4();
  options.receive_buffer_size = kIpTransportBufferSize;
  options.send_buffer_size = kIpTransportBufferSize;
  auto at = config.bind_addr();
  at.port(port);
  return quic::UdpSocket::bind(std::move(executor), at, options);
}

diagnostics::Result<std::shared_ptr<IpTransport>> IpTransport::bind(runtime::Executor executor, IpConfig config,
                                                                    std::shared_ptr<SocketMetrics> metrics) {
  auto socket = open(executor, config, config.port, false);
  if (!socket) return std::move(socket).error();
  std::shared_ptr<quic::UdpSocket> shared(std::move(*socket));
  return std::shared_ptr<IpTransport>(
      new IpTransport(std::move(executor), std::move(config), std::move(metrics), std::move(shared)));
}

diagnostics::Result<void> IpTransport::rebind() {
  if (closed_) return diagnostics::Error::from_error_code(std::make_error_code(std::errc::bad_file_descriptor));
  // The old socket holds the port: let it go first. Closing frees the port only once every copy
  // of the socket is gone, and a child process forked meanwhile (by any thread) holds copies
  // until it execs: the port is handed over, so the new socket gets it all the same. When the
  // port cannot be had again, any port is better than none.
  socket_->hand_over_port();
  socket_->close();
  // Raised before the new socket is opened, so the change shows even when opening fails.
  ++generation_;
  // local_ holds the port actually in use, which may differ from config_.port. If both attempts
  // fail, local_ is unchanged and the next rebind() tries the same port again.
  auto fresh = open(executor_, config_, local_.port(), true);
  if (!fresh) fresh = open(executor_, config_, 0, false);
  if (!fresh) return std::move(fresh).error();
  socket_ = std::shared_ptr<quic::UdpSocket>(std::move(*fresh));
  local_ = ipv4_form(socket_->local_address().value_or(config_.bind_addr()));
  return {};
}

// A second call does nothing, so generation_ rises once per close.
void IpTransport::close() {
  if (closed_) return;
  closed_ = true;
  socket_->close();
  ++generation_;
}

std::vector<std::shared_ptr<IpTransport>> IpTransports::all() const {
  std::vector<std::shared_ptr<IpTransport>> out(v4);
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

std::vector<quic::Address> IpTransports::bind_addrs() const {
  std::vector<quic::Address> out;
  for (const auto& t : all()) out.push_back(t->config().bind_addr());
  return out;
}

// A user's default entry displaces the entries of its family that are not user-defined; the other
// family keeps its own. With built-in IPv4 and IPv6 entries and a user default for IPv4, the
// result is the built-in IPv6 and the user's IPv4. A user entry that is not a default displaces
// nothing. Two passes are needed because the user's entry may come after the one it displaces.
std::vector<IpConfig> chosen_ip_configs(const std::vector<TransportEntry>& transports) {
  bool override_v4 = false, override_v6 = false;
  for (const auto& t : transports) {
    const auto* ip = std::get_if<IpConfig>(&t.config);
    if (!ip || !t.is_user_defined || !ip->is_default) continue;
    (ip->is_v4() ? override_v4 : override_v6) = true;
  }
  std::vector<IpConfig> out;
  for (const auto& t : transports) {
    const auto* ip = std::get_if<IpConfig>(&t.config);
    if (!ip) continue;
    if (t.is_user_defined || !(ip->is_v4() ? override_v4 : override_v6)) out.push_back(*ip);
  }
  return out;
}

diagnostics::Result<IpTransports> bind_ip_transports(runtime::Executor executor,
                                                     const std::vector<TransportEntry>& transports,
                                                     const std::shared_ptr<SocketMetrics>& metrics) {
  IpTransports out;
  bool have_default_v4 = false, have_default_v6 = false;
  for (const auto& config : chosen_ip_configs(transports)) {
    auto t = IpTransport::bind(executor, config, metrics);
    if (!t) {
      // Only a required config makes a failed bind fatal; an optional one is skipped, and the
      // result may then lack that family altogether.
      if (config.is_required) return diagnostics::Error(BindErrc::Sockets).with_source(std::move(t).error());
      continue;
    }
    if (config.is_default) {
      bool& have = config.is_v4() ? have_default_v4 : have_default_v6;
      // The check follows a successful bind, so a default that was skipped does not count. On this
      // early return the transports bound so far are released with `out`, and the destructor
      // closes their sockets.
      if (have) {
        return diagnostics::Error(BindErrc::Sockets)
            .with_source(diagnostics::Error(config.is_v4() ? TransportSetupErrc::SecondDefaultV4
                                                           : TransportSetupErrc::SecondDefaultV6));
      }
      have = true;
    }
    (config.is_v4() ? out.v4 : out.v6).push_back(std::move(*t));
  }
  // Longest prefix first, so a front-to-back search meets the most specific network before wider
  // ones: 0, 24, 16 becomes 24, 16, 0. The stable sort keeps entries of equal length in configured
  // order.
  for (auto* list : {&out.v4, &out.v6}) {
    std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
      return a->config().prefix_len > b->config().prefix_len;
    });
  }
  auto first_default = [](const std::vector<std::shared_ptr<IpTransport>>& list) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i]->config().is_default) return i;
    return std::nullopt;
  };
  // The indexes are taken after sorting, since sorting moves the entries. A family without a
  // default gets none.
  out.default_v4_index = first_default(out.v4);
  out.default_v6_index = first_default(out.v6);
  return out;
}

}  // namespace pellok
