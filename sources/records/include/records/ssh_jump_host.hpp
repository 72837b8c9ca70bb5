#pragma once
// One intermediate secure-shell server of a route: complete copies of the
// saved ssh connection to pass through and of the description of the
// credential that hop signs in with (none when it names none).

#include <optional>

#include "records/credential_metadata.hpp"
#include "records/ssh_connection_record.hpp"

namespace records {

struct SSHJumpHost {
  SSHConnectionRecord connection;
  std::optional<CredentialMetadata> credential;

  /// The connections compared first, then the credentials.
  friend bool operator==(const SSHJumpHost&, const SSHJumpHost&) = default;
};

}  // namespace records
