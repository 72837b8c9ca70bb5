#pragma once
// The editable form of a saved SFTP connection, exchanged as JSON: where the
// server is, the credential and the first remote folder; no key, dates or
// browser preferences.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/json_coding.hpp"

namespace records {

struct SFTPConnectionDraft {
  std::optional<std::string> credentialID;
  std::string defaultRemotePath;
  std::string host;
  std::int64_t port = 0;
  double timeoutSeconds = 0;
  std::string username;

  static constexpr auto keys() {
    using F = SFTPConnectionDraft;
    return std::tuple{key("credentialID", &F::credentialID), key("defaultRemotePath", &F::defaultRemotePath),
                      key("host", &F::host),                 key("port", &F::port),
                      key("timeoutSeconds", &F::timeoutSeconds), key("username", &F::username)};
  }
  friend bool operator==(const SFTPConnectionDraft& a, const SFTPConnectionDraft& b) { return fields_equal(a, b); }
};

}  // namespace records
