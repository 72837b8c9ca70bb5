/*
 * Checks SFTP, RDP, VNC and SSH connection forms and VNC defaults, and turns what is wrong into
 * text a user can read. refusal() is the last step: it runs validate(), returns nullopt for an
 * empty list, and otherwise joins one message per issue and packs text and issues into a
 * StorageDomainError. SSH has no issue enum here, so sshConnectionProblems() yields the messages
 * directly. The checks run to the end instead of stopping at the first problem. No state is kept
 * between calls; whether a credential exists is asked of the context.
 */
#include "records/connection_validation.hpp"

#include <array>
#include <cmath>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <unicode/uchar.h>

#include "encoding/utf8.hpp"

namespace records {

namespace {

// In seconds, and itself still allowed. kEnterTimeout spells out the same 300, so change both
// together.
constexpr double kMaximumTimeout = 300;

// The issues found, each once, handed out in declaration order.
template <class Issue, std::size_t N>
class Found {
 public:
  // The enumerator's value is the index, without a bounds check: enumerators must run from 0
  // without gaps and N must be above the largest. Adding an issue twice just sets the same flag
  // again.
  void add(Issue i) noexcept { seen_[static_cast<std::size_t>(i)] = true; }
  // Walks the flags by index, so the result does not depend on the order in which the checks
  // called add().
  std::vector<Issue> list() const {
    std::vector<Issue> out;
    for (std::size_t i = 0; i < N; ++i)
      if (seen_[i]) out.push_back(static_cast<Issue>(i));
    return out;
  }

 private:
  // The braces set the flags to false; without them they would start with indeterminate values.
  std::array<bool, N> seen_{};
};

// A context without a callback treats the id as not saved, so a form that names a credential is
// then refused.
bool exists(const ConnectionValidationContext& context, std::string_view id) {
  return context.credentialExists && context.credentialExists(id);
}

// A credential that must be there and name a saved one.
bool usable_credential(const ConnectionValidationContext& context, const std::optional<std::string>& id) {
  return id && exists(context, *id);
}

// Strips Unicode white space, no-break space included, from both ends. The result is a view into
// the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  // Passes the code point's length back through len so that the loop moves by whole code points.
  // Undecodable bytes are not white space and end the trimming.
  auto is_space_at = [&](std::size_t i, std::size_t& len) {
    auto c = encoding::decode_utf8_next(text, i);
    if (!c) return false;
    len = c->len;
    return u_isUWhiteSpace(static_cast<UChar32>(c->cp)) != 0;
  };
  std::size_t start = 0;
  std::size_t len = 0;
  while (start < text.size() && is_space_at(start, len)) start += len;
  text.remove_prefix(start);
  // From the end: find the last code point that is not white space.
  std::size_t keep = 0;
  // UTF-8 is decoded forwards, so the end is found by scanning everything and remembering where
  // the last non-space ended. For "ab  c  " keep goes 1, 2, 5 and the result is "ab  c".
  for (std::size_t i = 0; i < text.size();) {
    auto c = encoding::decode_utf8_next(text, i);
    // An undecodable byte counts as one byte of content; the step of 1 also keeps the loop moving.
    std::size_t n = c ? c->len : 1;
    if (!c || u_isUWhiteSpace(static_cast<UChar32>(c->cp)) == 0) keep = i + n;
    i += n;
  }
  return text.substr(0, keep);
}

// Looks for Unicode category Cc, which holds NUL, tab, line feed, DEL and U+0080 to U+009F. Empty
// text has none.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = encoding::decode_utf8_next(text, i);
    if (!c) return true;  // not text at all
    if (u_charType(static_cast<UChar32>(c->cp)) == U_CONTROL_CHAR) return true;
    i += c->len;
  }
  return false;
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal port 1-65535 without sign or padding blanks.
std::optional<int> decimal_port(std::string_view text) noexcept {
  // At most five digits keeps v at 99999 or less, so the sum below cannot overflow. Leading zeros
  // count towards the five: "00022" gives 22, "000022" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::string joined(const std::vector<std::string_view>& messages) {
  std::string out;
  for (auto m : messages) {
    if (!out.empty()) out += ' ';
    out += m;
  }
  return out;
}

// The type of Issue picks the validationMessage overload. Collecting views is enough because those
// overloads return string literals; joined() then copies the characters.
template <class Issue>
std::string joined_messages(const std::vector<Issue>& issues) {
  std::vector<std::string_view> m;
  for (auto i : issues) m.push_back(validationMessage(i));
  return joined(m);
}

// Shared so that the forms word the same problem alike. They view literals, so callers may keep
// the views for as long as the program runs.
constexpr std::string_view kEnterHost = "Enter a host name or address.";
constexpr std::string_view kEnterUser = "Enter a user name.";
constexpr std::string_view kEnterPort = "Enter a port from 1 to 65535.";
constexpr std::string_view kEnterTimeout = "Enter a time-out of more than 0 and at most 300 seconds.";
constexpr std::string_view kChooseCredential = "Choose a saved credential.";

}  // namespace

// A leading dash is refused because the value could be read as a command option; it is looked for
// after trimming, so " -x" fails too. Control characters are looked for in the untrimmed text, so
// "host\n" fails although trimming would drop the line feed. The empty test must come before
// front().
bool isUsableHostOrUser(std::string_view text) {
  auto t = trimmed(text);
  return !t.empty() && t.front() != '-' && !has_control_character(text);
}

// The wide parameter lets a value such as 65558 be seen as too large; cut to 16 bits it would read
// as 22.
bool isValidPort(std::int64_t port) noexcept { return port >= 1 && port <= 65535; }

// 0 fails, 0.5 and 300 pass, NaN and the infinities fail.
bool isValidTimeout(double seconds) noexcept { return std::isfinite(seconds) && seconds > 0 && seconds <= kMaximumTimeout; }

// A SHA-256 digest has 32 bytes, two digits each. Either letter case passes; a fingerprint written
// with colons is longer than 64 and fails.
bool isSHA256Fingerprint(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

bool isLoopbackHost(std::string_view host) {
  std::string h(trimmed(host));
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Drops one trailing root dot, so "LOCALHOST." is compared as "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  // Takes the brackets off an IPv6 literal: "[::1]" has 5 characters and leaves the 3 of "::1".
  // The size test comes first because front() on an empty string is undefined.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // With an error code make_address reports a host name as a failed parse instead of throwing.
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

// Empty text is accepted, meaning no address was given. Otherwise there must be six pairs of hex
// digits and five separators, 12 + 5 = 17 characters.
bool isWakeOnLANAddress(std::string_view text) noexcept {
  if (text.empty()) return true;
  if (text.size() != 17) return false;
  // The third character fixes the separator for the whole address, so mixing ':' and '-' is
  // refused. Reading it relies on the length test above.
  const char separator = text[2];
  if (separator != ':' && separator != '-') return false;
  for (std::size_t i = 0; i < 17; ++i) {
    // Separators sit at 2, 5, 8, 11 and 14, the positions that leave 2 when divided by 3.
    if (i % 3 == 2) {
      if (text[i] != separator) return false;
    } else if (!is_hex(text[i])) {
      return false;
    }
  }
  return true;
}

// Accepts one port or low:high with low not above high: "60000:61000" passes, "61000:60000" and
// "60000:" fail. A second colon lands in the upper half, where decimal_port refuses it. Empty text
// fails as well, so a caller for whom the range is optional must test for that first.
bool isMoshPortRange(std::string_view text) noexcept {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return decimal_port(text).has_value();
  auto low = decimal_port(text.substr(0, colon));
  auto high = decimal_port(text.substr(colon + 1));
  return low && high && *low <= *high;
}

std::vector<SFTPConnectionValidationIssue> validate(const SFTPConnectionForm& form,
                                                    const ConnectionValidationContext& context) {
  using I = SFTPConnectionValidationIssue;
  // The number must cover all enumerators of the issue type; raise it when one is added. The same
  // holds for the RDP and VNC checks below.
  Found<I, 5> found;
  if (!usable_credential(context, form.credentialID)) found.add(I::MissingCredential);
  if (!isValidPort(form.port)) found.add(I::InvalidPort);
  if (!isValidTimeout(form.timeoutSeconds)) found.add(I::InvalidTimeout);
  if (!isUsableHostOrUser(form.host)) found.add(I::MissingHost);
  if (!isUsableHostOrUser(form.username)) found.add(I::MissingUsername);
  return found.list();
}

std::vector<RDPConnectionValidationIssue> validate(const RDPConnectionForm& form,
                                                   const ConnectionValidationContext& context) {
  using I = RDPConnectionValidationIssue;
  Found<I, 8> found;
  // The fingerprint matters only under the pinning policy; with another policy a malformed one is
  // ignored.
  if (form.certificatePolicy == RDPCertificatePolicy::PinnedFingerprint &&
      !isSHA256Fingerprint(form.pinnedCertificateFingerprint))
    found.add(I::CertificateFingerprintRequired);
  if (!isValidTimeout(form.connectTimeoutSeconds)) found.add(I::InvalidConnectTimeout);
  if (!isValidPort(form.port)) found.add(I::InvalidPort);
  // Lab-only choices are issues like the rest, so refusal() turns down a form whose fields are
  // otherwise well formed.
  if (form.certificatePolicy == RDPCertificatePolicy::InsecureLabOnly) found.add(I::LabOnlyCertificatePolicy);
  if (form.securityMode == RDPSecurityMode::RdpSecurityLabOnly) found.add(I::LabOnlySecurityMode);
  if (!usable_credential(context, form.credentialID)) found.add(I::MissingCredential);
  if (!isUsableHostOrUser(form.host)) found.add(I::MissingHost);
  if (!isUsableHostOrUser(form.username)) found.add(I::MissingUsername);
  return found.list();
}

std::vector<VNCConnectionValidationIssue> validate(const VNCConnectionForm& form,
                                                   const ConnectionValidationContext& context) {
  using I = VNCConnectionValidationIssue;
  Found<I, 6> found;
  if (!form.allowsNoAuthentication) {
    bool has_any = form.fullAccessCredentialID || form.viewOnlyCredentialID;
    // Viewing is satisfied by either credential, control only by the full-access one. A form with
    // just viewOnlyCredentialID passes when isViewOnly is set and gets MissingCredential when it
    // is not. The loop below may add the same issue again, which is still listed once.
    if (form.isViewOnly ? !has_any : !form.fullAccessCredentialID) found.add(I::MissingCredential);
  }
  // A credential named at all must exist, needed or not.
  for (const auto* id : {&form.fullAccessCredentialID, &form.viewOnlyCredentialID})
    if (*id && !exists(context, **id)) found.add(I::MissingCredential);
  // The index counts only when a single screen is selected; in other modes a negative one is
  // ignored.
  if (form.displaySelectionMode == VNCDisplaySelectionMode::Screen && form.displaySelectionIndex < 0)
    found.add(I::InvalidDisplaySelection);
  if (!isValidPort(form.port)) found.add(I::InvalidPort);
  if (!VNCScrollWheelSensitivity::isPermitted(form.scrollWheelSensitivity)) found.add(I::InvalidScrollWheelSensitivity);
  if (!isUsableHostOrUser(form.host)) found.add(I::MissingHost);
  // Either a jump host or a loopback host satisfies this policy; the issue arises when both are
  // absent.
  if (form.authenticationPolicy == VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel && !context.hasJumpHost &&
      !isLoopbackHost(form.host))
    found.add(I::MsLogonIIRequiresLocalTunnel);
  return found.list();
}

std::vector<VNCDefaultsValidationIssue> validate(const VNCDefaultsRecord& defaults) {
  if (VNCScrollWheelSensitivity::isPermitted(defaults.scrollWheelSensitivity)) return {};
  return {VNCDefaultsValidationIssue::InvalidScrollWheelSensitivity};
}

// The messages come out in the order of the checks below, as nothing sorts them afterwards. A
// credential is optional here, unlike for SFTP and RDP, but one that is named must exist.
std::vector<std::string_view> sshConnectionProblems(const SSHConnectionForm& form,
                                                    const ConnectionValidationContext& context) {
  std::vector<std::string_view> out;
  if (form.credentialID && !exists(context, *form.credentialID)) out.push_back(kChooseCredential);
  if (!isUsableHostOrUser(form.host)) out.push_back(kEnterHost);
  // An empty range means none was chosen; isMoshPortRange would refuse it, hence the size test.
  if (form.moshUDPPortRange.size() > 0 && !isMoshPortRange(form.moshUDPPortRange))
    out.push_back("Enter the mosh UDP ports as one port or a range such as 60000:61000.");
  if (!isValidPort(form.port)) out.push_back(kEnterPort);
  // One flag for all forwards, so several bad ones give a single message.
  bool forwards_ok = true;
  for (const auto& f : form.portForwards) {
    // A dynamic forward chooses its destination per connection: only its own port counts.
    bool destination = f.kind != SSHPortForward::Kind::Dynamic;
    if (!isValidPort(f.port) || (destination && !isValidPort(f.destinationPort))) forwards_ok = false;
  }
  if (!forwards_ok) out.push_back("Enter forwarded ports from 1 to 65535.");
  if (!isValidTimeout(form.timeoutSeconds)) out.push_back(kEnterTimeout);
  // An empty user name leaves the choice to the client; one that reads as an option never goes.
  if (!form.username.empty() && !isUsableHostOrUser(form.username)) out.push_back(kEnterUser);
  return out;
}

std::string_view validationMessage(SFTPConnectionValidationIssue issue) noexcept {
  // There is no default label, which lets compilers warn when a new enumerator has no message. A
  // value outside the enum falls through to empty text.
  switch (issue) {
    case SFTPConnectionValidationIssue::MissingCredential:
      return kChooseCredential;
    case SFTPConnectionValidationIssue::InvalidPort:
      return kEnterPort;
    case SFTPConnectionValidationIssue::InvalidTimeout:
      return kEnterTimeout;
    case SFTPConnectionValidationIssue::MissingHost:
      return kEnterHost;
    case SFTPConnectionValidationIssue::MissingUsername:
      return kEnterUser;
  }
  return {};
}

std::string_view validationMessage(RDPConnectionValidationIssue issue) noexcept {
  switch (issue) {
    case RDPConnectionValidationIssue::CertificateFingerprintRequired:
      return "Enter the certificate's SHA-256 fingerprint as 64 hexadecimal digits.";
    case RDPConnectionValidationIssue::InvalidConnectTimeout:
      return kEnterTimeout;
    case RDPConnectionValidationIssue::InvalidPort:
      return kEnterPort;
    case RDPConnectionValidationIssue::LabOnlyCertificatePolicy:
      return "Accepting any certificate is for lab use only; choose another certificate policy.";
    case RDPConnectionValidationIssue::LabOnlySecurityMode:
      return "Standard RDP security is for lab use only; choose network-level authentication.";
    case RDPConnectionValidationIssue::MissingCredential:
      return kChooseCredential;
    case RDPConnectionValidationIssue::MissingHost:
      return kEnterHost;
    case RDPConnectionValidationIssue::MissingUsername:
      return kEnterUser;
  }
  return {};
}

std::string_view validationMessage(VNCConnectionValidationIssue issue) noexcept {
  switch (issue) {
    case VNCConnectionValidationIssue::MissingCredential:
      return kChooseCredential;
    case VNCConnectionValidationIssue::InvalidDisplaySelection:
      return "Choose a display number of 0 or more.";
    case VNCConnectionValidationIssue::InvalidPort:
      return kEnterPort;
    case VNCConnectionValidationIssue::InvalidScrollWheelSensitivity:
      return "Choose a scroll-wheel sensitivity from 0.1 to 10.";
    case VNCConnectionValidationIssue::MissingHost:
      return kEnterHost;
    case VNCConnectionValidationIssue::MsLogonIIRequiresLocalTunnel:
      return "MS-Logon II needs a local tunnel: connect through a jump host or to this computer.";
  }
  return {};
}

// Borrows the connection form's wording, so the permitted range is spelled out in one place.
std::string_view validationMessage(VNCDefaultsValidationIssue) noexcept {
  return validationMessage(VNCConnectionValidationIssue::InvalidScrollWheelSensitivity);
}

std::optional<StorageDomainError> refusal(const SFTPConnectionForm& form, const ConnectionValidationContext& context) {
  auto issues = validate(form, context);
  if (issues.empty()) return std::nullopt;
  // Must be its own statement before the return: the next line moves issues away, and the order in
  // which arguments are evaluated is not fixed.
  auto text = joined_messages(issues);
  return StorageDomainError::invalidSFTPConnection(std::move(text), std::move(issues));
}

std::optional<StorageDomainError> refusal(const RDPConnectionForm& form, const ConnectionValidationContext& context) {
  auto issues = validate(form, context);
  if (issues.empty()) return std::nullopt;
  auto text = joined_messages(issues);
  return StorageDomainError::invalidRDPConnection(std::move(text), std::move(issues));
}

std::optional<StorageDomainError> refusal(const VNCConnectionForm& form, const ConnectionValidationContext& context) {
  auto issues = validate(form, context);
  if (issues.empty()) return std::nullopt;
  auto text = joined_messages(issues);
  return StorageDomainError::invalidVNCConnection(std::move(text), std::move(issues));
}

std::optional<StorageDomainError> refusal(const SSHConnectionForm& form, const ConnectionValidationContext& context) {
  auto problems = sshConnectionProblems(form, context);
  if (problems.empty()) return std::nullopt;
  // Carries only the joined text, since SSH problems have no issue values to pass along.
  return StorageDomainError(StorageDomainError::Case::InvalidConnectionSave, joined(problems));
}

std::optional<StorageDomainError> refusal(const VNCDefaultsRecord& defaults) {
  auto issues = validate(defaults);
  if (issues.empty()) return std::nullopt;
  auto text = joined_messages(issues);
  return StorageDomainError::invalidVNCDefaults(std::move(text), std::move(issues));
}

}  // namespace records
