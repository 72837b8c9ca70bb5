#pragma once
// The checks of connection forms and of the screen-sharing defaults, run
// before a save; any issue refuses it. Issues come in their enumeration's
// declaration order, each at most once, each with one fixed English message.
//
//   host, user name  empty after trimming white space, holding a control
//                    character, or starting with "-" (it must never become an
//                    option of a spawned client): missingHost / missingUsername
//   port             outside 1-65535: invalidPort
//   time-out         not finite, <= 0 or > 300 seconds: invalidTimeout /
//                    invalidConnectTimeout
//   credential       none where one is needed, or an id that names no saved
//                    credential: missingCredential. Screen sharing needs the
//                    full-access credential for full access and either one for
//                    view only, unless it allows no authentication.
//   remote desktop   a pinned-fingerprint policy without 64 hex digits:
//                    certificateFingerprintRequired; the lab-only certificate
//                    policy and security mode are refused
//   screen sharing   a screen selection with a negative index:
//                    invalidDisplaySelection; a scroll-wheel sensitivity outside
//                    VNCScrollWheelSensitivity: invalidScrollWheelSensitivity;
//                    MS-Logon II unless the host is this machine (loopback) or
//                    the connection goes through a jump host:
//                    msLogonIIRequiresLocalTunnel
//
// Secure shell has no issue type: the same host, port and time-out rules, a
// user name that is no option, forward ports 1-65535, a mosh port range "N" or
// "N:M" and a credential that exists refuse the save as invalidConnectionSave,
// whose text lists the messages. So does a Wake-on-LAN address that is neither
// "" nor a hardware address ("aa:bb:cc:dd:ee:ff", or with "-").

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "records/rdp_connection_form.hpp"
#include "records/sftp_connection_form.hpp"
#include "records/ssh_connection_form.hpp"
#include "records/storage_domain_error.hpp"
#include "records/vnc_connection_form.hpp"
#include "records/vnc_defaults_record.hpp"

namespace records {

/// What a check needs beyond the form.
struct ConnectionValidationContext {
  /// Whether an id names a saved credential; without it no id does.
  std::function<bool(std::string_view)> credentialExists;
  /// Whether the connection reaches its server through a jump host.
  bool hasJumpHost = false;
};

std::vector<SFTPConnectionValidationIssue> validate(const SFTPConnectionForm& form,
                                                    const ConnectionValidationContext& context);
std::vector<RDPConnectionValidationIssue> validate(const RDPConnectionForm& form,
                                                   const ConnectionValidationContext& context);
std::vector<VNCConnectionValidationIssue> validate(const VNCConnectionForm& form,
                                                   const ConnectionValidationContext& context);
std::vector<VNCDefaultsValidationIssue> validate(const VNCDefaultsRecord& defaults);
/// The messages of what is wrong with a secure-shell form, in form order.
std::vector<std::string_view> sshConnectionProblems(const SSHConnectionForm& form,
                                                    const ConnectionValidationContext& context);

std::string_view validationMessage(SFTPConnectionValidationIssue issue) noexcept;
std::string_view validationMessage(RDPConnectionValidationIssue issue) noexcept;
std::string_view validationMessage(VNCConnectionValidationIssue issue) noexcept;
std::string_view validationMessage(VNCDefaultsValidationIssue issue) noexcept;

/// The refusal of a form: nothing when it has no issue, else the storage
/// error carrying its issues, the messages joined by " " as its text.
std::optional<StorageDomainError> refusal(const SFTPConnectionForm& form, const ConnectionValidationContext& context);
std::optional<StorageDomainError> refusal(const RDPConnectionForm& form, const ConnectionValidationContext& context);
std::optional<StorageDomainError> refusal(const VNCConnectionForm& form, const ConnectionValidationContext& context);
std::optional<StorageDomainError> refusal(const SSHConnectionForm& form, const ConnectionValidationContext& context);
std::optional<StorageDomainError> refusal(const VNCDefaultsRecord& defaults);

/// The single rules, for callers that check a field as it is typed.
bool isUsableHostOrUser(std::string_view text);
bool isValidPort(std::int64_t port) noexcept;
bool isValidTimeout(double seconds) noexcept;
bool isSHA256Fingerprint(std::string_view text) noexcept;
bool isLoopbackHost(std::string_view host);
bool isWakeOnLANAddress(std::string_view text) noexcept;
bool isMoshPortRange(std::string_view text) noexcept;

}  // namespace records
