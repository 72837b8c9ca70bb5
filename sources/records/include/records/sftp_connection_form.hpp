#pragma once
// The editable form of a saved SFTP connection, exchanged as JSON: where the
// server is, the credential and the first remote folder; no key, dates or
// browser preferences. Each key edits the row's field of the same name
// (form_fields.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/form_fields.hpp"
#include "records/json_coding.hpp"
#include "records/sftp_connection_record.hpp"

namespace records {

struct SFTPConnectionForm {
  std::optional<std::string> credentialID;
  std::string defaultRemotePath;
  std::string host;
  std::int64_t port = 0;
  double timeoutSeconds = 0;
  std::string username;

  static constexpr auto keys() {
    using F = SFTPConnectionForm;
    using R = SFTPConnectionRecord;
    return std::tuple{key("credentialID", &F::credentialID, &R::credentialID),
                      key("defaultRemotePath", &F::defaultRemotePath, &R::defaultRemotePath),
                      key("host", &F::host, &R::host),
                      key("port", &F::port, &R::port),
                      key("timeoutSeconds", &F::timeoutSeconds, &R::timeoutSeconds),
                      key("username", &F::username, &R::username)};
  }
  friend bool operator==(const SFTPConnectionForm& a, const SFTPConnectionForm& b) { return fields_equal(a, b); }
};

}  // namespace records
