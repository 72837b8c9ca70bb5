#pragma once
// The editable form of a saved secure-shell connection, exchanged as JSON:
// the row's settings without key, dates and forwarded environment, the mosh
// and start-up texts always present ("" for none), and the port forwards as a
// collection keyed by each forward's id (JSON: an array; a repeated id fails
// with "Duplicate element at offset N"). Enumerations take no fallback here:
// a text that names no case fails the form. Encoding a form whose time-out is
// not finite fails (JSON has no such number).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/connection_kind.hpp"
#include "records/identified_collection.hpp"
#include "records/json_coding.hpp"
#include "records/ssh_enums.hpp"
#include "records/ssh_port_forward.hpp"

namespace records {

struct SSHConnectionDraft {
  std::optional<std::string> credentialID;
  DeviceKeySignIn deviceKeySignIn = DeviceKeySignIn::Unset;
  bool forwardsAgent = false;
  std::string host;
  std::string moshServerPath;
  std::string moshUDPPortRange;  ///< "" or "N" or "N:M"
  std::int64_t port = 0;
  IdentifiedCollection<SSHPortForward> portForwards;
  std::string startupCommand;
  double timeoutSeconds = 0;
  TranscriptPersistencePolicy transcriptPolicy = TranscriptPersistencePolicy::Disabled;
  std::optional<std::int64_t> transcriptRetentionDays;
  SSHTransportMode transportMode = SSHTransportMode::Ssh;
  std::string username;

  static constexpr auto keys() {
    using F = SSHConnectionDraft;
    return std::tuple{key("credentialID", &F::credentialID),
                      key("deviceKeySignIn", &F::deviceKeySignIn),
                      key("forwardsAgent", &F::forwardsAgent),
                      key("host", &F::host),
                      key("moshServerPath", &F::moshServerPath),
                      key("moshUDPPortRange", &F::moshUDPPortRange),
                      key("port", &F::port),
                      key("portForwards", &F::portForwards),
                      key("startupCommand", &F::startupCommand),
                      key("timeoutSeconds", &F::timeoutSeconds),
                      key("transcriptPolicy", &F::transcriptPolicy),
                      key("transcriptRetentionDays", &F::transcriptRetentionDays),
                      key("transportMode", &F::transportMode),
                      key("username", &F::username)};
  }
  friend bool operator==(const SSHConnectionDraft& a, const SSHConnectionDraft& b) { return fields_equal(a, b); }
};

}  // namespace records
