/*
 * Renders a message to a remote's state as a short text, leaving payloads out except for the
 * connection id and the is_major flag.
 */
#include "pellok/remote_map.hpp"

namespace pellok {

std::string debug(const RemoteStateMessage& message) {
  struct Visitor {
    std::string operator()(const SendDatagram&) const { return "SendDatagram(..)"; }
    std::string operator()(const AddConnection& m) const {
      const auto& reg = m.registration;
      // Both the registration and its connection may be null, and the id then shows as a question
      // mark.
      const std::string id = reg && reg->connection ? std::to_string(reg->connection->id()) : "?";
      return "AddConnection(" + id + ")";
    }
    std::string operator()(const ResolveRemote&) const { return "ResolveRemote(..)"; }
    std::string operator()(const RemoteInfo&) const { return "RemoteInfo(..)"; }
    std::string operator()(const NetworkChange& m) const {
      return std::string("NetworkChange { is_major: ") + (m.is_major ? "true" : "false") + " }";
    }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace pellok
