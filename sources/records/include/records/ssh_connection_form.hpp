#pragma once
// The editable form of a saved secure-shell connection, exchanged as JSON:
// the row's settings without key, dates and forwarded environment, the mosh
// and start-up texts always present ("" for none), and the port forwards as a
// collection keyed by each forward's id (JSON: an array; a repeated id fails
// with "Duplicate element at offset N"). Enumerations take no fallback here:
// a text that names no case fails the form. Encoding a form whose time-out is
// not finite fails (JSON has no such number). Each key but "portForwards"
// edits the row's field of the same name (form_fields.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/connection_kind.hpp"
#include "records/form_fields.hpp"
#include "records/identified_collection.hpp"
#include "records/json_coding.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/ssh_enums.hpp"
#include "records/ssh_port_forward.hpp"

namespace records {

struct SSHConnectionForm {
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
    using F = SSHConnectionForm;
    using R = SSHConnectionRecord;
    return std::tuple{key("credentialID", &F::credentialID, &R::credentialID),
                      key("deviceKeySignIn", &F::deviceKeySignIn, &R::deviceKeySignIn),
                      key("forwardsAgent", &F::forwardsAgent, &R::forwardsAgent),
                      key("host", &F::host, &R::host),
                      key("moshServerPath", &F::moshServerPath, &R::moshServerPath),
                      key("moshUDPPortRange", &F::moshUDPPortRange, &R::moshUDPPortRange),
                      key("port", &F::port, &R::port),
                      key("portForwards", &F::portForwards),
                      key("startupCommand", &F::startupCommand, &R::startupCommand),
                      key("timeoutSeconds", &F::timeoutSeconds, &R::timeoutSeconds),
                      key("transcriptPolicy", &F::transcriptPolicy, &R::transcriptPolicy),
                      key("transcriptRetentionDays", &F::transcriptRetentionDays, &R::transcriptRetentionDays),
                      key("transportMode", &F::transportMode, &R::transportMode),
                      key("username", &F::username, &R::username)};
  }
  friend bool operator==(const SSHConnectionForm& a, const SSHConnectionForm& b) { return fields_equal(a, b); }
};

}  // namespace records
