/*
 * Defines the transport error codes with their names, messages and portable conditions, so that
 * callers can compare a code with std::errc without knowing this domain.
 */
#include "pellok/transport_error.hpp"

namespace pellok {
namespace {

// The kit's domain, with the portable condition each case stands for.
class TransportDomain final : public diagnostics::ErrorDomain {
 public:
  TransportDomain()
      : ErrorDomain("TransportError",
                    {{TransportErrc::AllTransportsFailed, "AllTransportsFailed",
                      "All transports failed to receive"},
                     {TransportErrc::ConnectionClosed, "ConnectionClosed", "connection closed"},
                     {TransportErrc::SocketClosed, "SocketClosed", "socket closed"},
                     {TransportErrc::ChannelClosed, "ChannelClosed", "channel to actor is closed"},
                     {TransportErrc::NoValidAddress, "NoValidAddress", "no valid address available"}}) {}

  // The standard library calls this when an error_code is compared with a condition: a
  // SocketClosed code equals std::errc::broken_pipe.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<TransportErrc>(code)) {
      case TransportErrc::AllTransportsFailed:
        return std::errc::network_down;
      case TransportErrc::ConnectionClosed:
        return std::errc::not_connected;
      case TransportErrc::SocketClosed:
        return std::errc::broken_pipe;
      case TransportErrc::ChannelClosed:
        return std::errc::connection_reset;
      // Has no portable counterpart and keeps a condition of this domain, so it equals no
      // std::errc value.
      case TransportErrc::NoValidAddress:
        break;
    }
    return {code, *this};
  }
};

}  // namespace

const diagnostics::ErrorDomain& error_domain(TransportErrc) noexcept {
  // There must be one instance only, because error categories are compared by address.
  static const TransportDomain domain;
  return domain;
}

std::error_code make_error_code(TransportErrc e) noexcept {
  return diagnostics::make_error_code(e);
}

}  // namespace pellok
