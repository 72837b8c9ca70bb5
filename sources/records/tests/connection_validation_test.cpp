// The checks that refuse a save: boundaries of every rule, issues in
// declaration order and each once, their messages.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/connection_defaults.hpp"
#include "records/connection_validation.hpp"

namespace {

using namespace records;

// Comparisons with NaN are false, so a range check phrased as "refuse if too small or too large"
// would let it pass. The cases using it make sure that the limits refuse it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a context in which exactly the given ids count as saved credentials. The lookup captures
// the list by value, since the parameter is gone by the time validate calls it. Without the second
// argument there is no jump host.
ConnectionValidationContext saved(std::vector<std::string> ids, bool jump = false) {
  ConnectionValidationContext c;
  c.credentialExists = [ids](std::string_view id) {
    for (const auto& s : ids)
      if (s == id) return true;
    return false;
  };
  c.hasJumpHost = jump;
  return c;
}

// A form that passes, so that a case changing one field gets the issue of that field alone. Port
// and time-out keep what the new form came with. The credential "k" has to match the saved({"k"})
// used by the tests.
SFTPConnectionForm good_sftp() {
  auto f = newSFTPConnectionForm();
  f.credentialID = "k";
  f.host = "files.example.com";
  f.username = "bob";
  return f;
}

// Same idea for RDP, starting from the built-in defaults. The fingerprint is left unset, so a case
// that switches to the pinned policy must supply one or be refused.
RDPConnectionForm good_rdp() {
  auto f = newRDPConnectionForm(builtInRDPDefaults());
  f.credentialID = "k";
  f.host = "desk";
  f.username = "carol";
  return f;
}

// Sets no user name, and names just the full-access credential. The host is not a loopback
// address, which the MS-Logon II cases need in order to fail without a jump host.
VNCConnectionForm good_vnc() {
  auto f = newVNCConnectionForm(builtInVNCDefaults());
  f.fullAccessCredentialID = "k";
  f.host = "mac.example.com";
  return f;
}

// Names no credential: the "as made" case shows that SSH accepts a form without one.
SSHConnectionForm good_ssh() {
  auto f = newSSHConnectionForm();
  f.host = "build";
  f.username = "alice";
  return f;
}

// The limits are probed on both sides. Ports run from 1 to 65535 inclusive; time-outs must be
// above 0 and at most 300, so 0.001 and 300 pass while 0 and 300.1 do not. Surrounding blanks do
// not count in a host: " files " passes, but "  -J evil" is refused for the hyphen that follows
// them. Unusable hosts and user names are reported as missing, not under an issue of their own.
TEST(ConnectionValidation, SFTPBoundaries) {
  using I = SFTPConnectionValidationIssue;
  // One change to a passing form and the complete list of issues it must cause; an empty list
  // means the form still passes.
  struct Case {
    const char* name;
    std::function<void(SFTPConnectionForm&)> change;
    std::vector<I> issues;
  } cases[] = {
      {"as made", [](auto&) {}, {}},
      {"port 0", [](auto& f) { f.port = 0; }, {I::InvalidPort}},
      {"port 1", [](auto& f) { f.port = 1; }, {}},
      {"port 65535", [](auto& f) { f.port = 65535; }, {}},
      {"port 65536", [](auto& f) { f.port = 65536; }, {I::InvalidPort}},
      {"port -22", [](auto& f) { f.port = -22; }, {I::InvalidPort}},
      {"time-out 0", [](auto& f) { f.timeoutSeconds = 0; }, {I::InvalidTimeout}},
      {"time-out -1", [](auto& f) { f.timeoutSeconds = -1; }, {I::InvalidTimeout}},
      {"time-out 300", [](auto& f) { f.timeoutSeconds = 300; }, {}},
      {"time-out 300.1", [](auto& f) { f.timeoutSeconds = 300.1; }, {I::InvalidTimeout}},
      {"time-out 0.001", [](auto& f) { f.timeoutSeconds = 0.001; }, {}},
      {"time-out NaN", [](auto& f) { f.timeoutSeconds = kNaN; }, {I::InvalidTimeout}},
      {"time-out inf", [](auto& f) { f.timeoutSeconds = kInf; }, {I::InvalidTimeout}},
      {"host blank", [](auto& f) { f.host = " "; }, {I::MissingHost}},
      {"host empty", [](auto& f) { f.host = ""; }, {I::MissingHost}},
      {"host no-break space", [](auto& f) { f.host = "\xc2\xa0"; }, {I::MissingHost}},
      {"host an option", [](auto& f) { f.host = "-oProxyCommand=x"; }, {I::MissingHost}},
      {"host an option after blanks", [](auto& f) { f.host = "  -J evil"; }, {I::MissingHost}},
      {"host with a newline", [](auto& f) { f.host = "files\nother"; }, {I::MissingHost}},
      {"host with a hyphen inside", [](auto& f) { f.host = "my-files.example.com"; }, {}},
      {"host padded", [](auto& f) { f.host = " files "; }, {}},
      {"user an option", [](auto& f) { f.username = "-l"; }, {I::MissingUsername}},
      {"user with DEL", [](auto& f) { f.username = "bo\x7f"; }, {I::MissingUsername}},
      {"no credential", [](auto& f) { f.credentialID.reset(); }, {I::MissingCredential}},
      {"a credential not saved", [](auto& f) { f.credentialID = "gone"; }, {I::MissingCredential}},
      {"everything wrong",
       [](auto& f) {
         // A default-constructed form, unlike one from newSFTPConnectionForm, has no usable port,
         // host, user name or credential, so four of the five issues need no further change.
         f = SFTPConnectionForm{};
         f.timeoutSeconds = kNaN;
       },
       {I::MissingCredential, I::InvalidPort, I::InvalidTimeout, I::MissingHost, I::MissingUsername}},
  };
  // The form is rebuilt for each case, so changes do not add up. Comparing whole vectors also
  // catches a wrong order, a repeated issue or an extra one.
  for (const auto& c : cases) {
    auto f = good_sftp();
    c.change(f);
    EXPECT_EQ(validate(f, saved({"k"})), c.issues) << c.name;
  }
}

// The fingerprint matters under the pinned policy alone: "x" is accepted while the policy is left
// as made. The two lab-only choices are refused even though the rest of the form is in order.
TEST(ConnectionValidation, RDPBoundaries) {
  using I = RDPConnectionValidationIssue;
  struct Case {
    const char* name;
    std::function<void(RDPConnectionForm&)> change;
    std::vector<I> issues;
  } cases[] = {
      {"as made", [](auto&) {}, {}},
      {"port 3389", [](auto& f) { f.port = 3389; }, {}},
      {"port 0", [](auto& f) { f.port = 0; }, {I::InvalidPort}},
      {"time-out 0", [](auto& f) { f.connectTimeoutSeconds = 0; }, {I::InvalidConnectTimeout}},
      {"time-out 300.1", [](auto& f) { f.connectTimeoutSeconds = 300.1; }, {I::InvalidConnectTimeout}},
      {"pinned, 64 digits",
       [](auto& f) {
         f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint;
         // 32 + 32 = 64 characters, mixing upper-case letters and decimal digits, so upper case is
         // accepted.
         f.pinnedCertificateFingerprint = std::string(32, 'A') + std::string(32, '9');
       },
       {}},
      {"pinned, 63 digits",
       [](auto& f) {
         f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint;
         // One digit short; the 65-digit case below is one too many, so the length must be exactly
         // 64.
         f.pinnedCertificateFingerprint = std::string(63, 'a');
       },
       {I::CertificateFingerprintRequired}},
      {"pinned, 65 digits",
       [](auto& f) {
         f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint;
         f.pinnedCertificateFingerprint = std::string(65, 'a');
       },
       {I::CertificateFingerprintRequired}},
      {"pinned, not hex",
       [](auto& f) {
         f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint;
         // 63 + 1 = 64 characters, the right length, so it is the "g" that gets this refused.
         f.pinnedCertificateFingerprint = std::string(63, 'a') + "g";
       },
       {I::CertificateFingerprintRequired}},
      {"pinned, none",
       [](auto& f) { f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint; },
       {I::CertificateFingerprintRequired}},
      {"system trust, no fingerprint needed", [](auto& f) { f.pinnedCertificateFingerprint = "x"; }, {}},
      {"lab-only certificates",
       [](auto& f) { f.certificatePolicy = RDPCertificatePolicy::InsecureLabOnly; },
       {I::LabOnlyCertificatePolicy}},
      {"lab-only security", [](auto& f) { f.securityMode = RDPSecurityMode::RdpSecurityLabOnly; },
       {I::LabOnlySecurityMode}},
      {"NLA allowed", [](auto& f) { f.securityMode = RDPSecurityMode::NlaAllowed; }, {}},
      {"no credential", [](auto& f) { f.credentialID.reset(); }, {I::MissingCredential}},
      {"host an option", [](auto& f) { f.host = "-oProxyCommand=x"; }, {I::MissingHost}},
      {"user blank", [](auto& f) { f.username = "\t"; }, {I::MissingUsername}},
      {"seven at once",
       [](auto& f) {
         // The blank form supplies the time-out, port, credential, host and user name issues; the
         // two lines below add the other two. The eighth issue, LabOnlyCertificatePolicy, cannot
         // join them because certificatePolicy holds one value and is already set to pinned here.
         f = RDPConnectionForm{};
         f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint;
         f.securityMode = RDPSecurityMode::RdpSecurityLabOnly;
       },
       {I::CertificateFingerprintRequired, I::InvalidConnectTimeout, I::InvalidPort, I::LabOnlySecurityMode,
        I::MissingCredential, I::MissingHost, I::MissingUsername}},
  };
  for (const auto& c : cases) {
    auto f = good_rdp();
    c.change(f);
    EXPECT_EQ(validate(f, saved({"k"})), c.issues) << c.name;
  }
}

// Which credential a form needs depends on its mode, so several cases change two or three fields
// together. The sensitivity limits are both inclusive: 0.1 and 10 pass, 0.09 and 10.01 do not.
TEST(ConnectionValidation, VNCBoundaries) {
  using I = VNCConnectionValidationIssue;
  struct Case {
    const char* name;
    std::function<void(VNCConnectionForm&)> change;
    // Handed to saved() as hasJumpHost. It is true in a single case, the one where MS-Logon II
    // goes through a jump host.
    bool jump;
    std::vector<I> issues;
  } cases[] = {
      {"as made", [](auto&) {}, false, {}},
      {"full access without its credential",
       [](auto& f) {
         f.fullAccessCredentialID.reset();
         // The id is a saved one, yet a full-access session does not accept it from the view-only
         // field.
         f.viewOnlyCredentialID = "k";
       },
       false, {I::MissingCredential}},
      {"view only with the view-only credential",
       [](auto& f) {
         // View-only sessions take either credential: this case has just the view-only one, and
         // the next has just the full-access one.
         f.isViewOnly = true;
         f.fullAccessCredentialID.reset();
         f.viewOnlyCredentialID = "k";
       },
       false, {}},
      {"view only with the full-access credential", [](auto& f) { f.isViewOnly = true; }, false, {}},
      {"view only without any",
       [](auto& f) {
         f.isViewOnly = true;
         f.fullAccessCredentialID.reset();
       },
       false, {I::MissingCredential}},
      {"no authentication needed",
       [](auto& f) {
         // Waives the need for a credential, so naming none is fine.
         f.allowsNoAuthentication = true;
         f.fullAccessCredentialID.reset();
       },
       false, {}},
      {"no authentication, but a credential not saved",
       [](auto& f) {
         f.allowsNoAuthentication = true;
         // The waiver covers an absent credential, not a wrong one. The full-access id is still
         // the saved "k", so the unknown view-only id alone causes the issue.
         f.viewOnlyCredentialID = "gone";
       },
       false, {I::MissingCredential}},
      {"two credentials not saved: one issue",
       [](auto& f) {
         // Both ids are unknown, but MissingCredential must be listed once, not once per field.
         f.fullAccessCredentialID = "gone";
         f.viewOnlyCredentialID = "also gone";
       },
       false, {I::MissingCredential}},
      {"screen -1", [](auto& f) { f.displaySelectionIndex = -1; }, false, {I::InvalidDisplaySelection}},
      {"screen 0", [](auto& f) { f.displaySelectionIndex = 0; }, false, {}},
      {"all screens, index -1",
       [](auto& f) {
         // With all screens selected the index is not used, so the -1 that was refused two cases
         // earlier passes here.
         f.displaySelectionMode = VNCDisplaySelectionMode::All;
         f.displaySelectionIndex = -1;
       },
       false, {}},
      {"port 65536", [](auto& f) { f.port = 65536; }, false, {I::InvalidPort}},
      {"sensitivity 0.1", [](auto& f) { f.scrollWheelSensitivity = 0.1; }, false, {}},
      {"sensitivity 10", [](auto& f) { f.scrollWheelSensitivity = 10; }, false, {}},
      {"sensitivity 0.09", [](auto& f) { f.scrollWheelSensitivity = 0.09; }, false, {I::InvalidScrollWheelSensitivity}},
      {"sensitivity 10.01", [](auto& f) { f.scrollWheelSensitivity = 10.01; }, false, {I::InvalidScrollWheelSensitivity}},
      {"sensitivity NaN", [](auto& f) { f.scrollWheelSensitivity = kNaN; }, false, {I::InvalidScrollWheelSensitivity}},
      {"sensitivity inf", [](auto& f) { f.scrollWheelSensitivity = kInf; }, false, {I::InvalidScrollWheelSensitivity}},
      {"host an option", [](auto& f) { f.host = "-oProxyCommand=x"; }, false, {I::MissingHost}},
      {"MS-Logon II to another host",
       [](auto& f) { f.authenticationPolicy = VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel; }, false,
       {I::MsLogonIIRequiresLocalTunnel}},
      {"MS-Logon II through a jump host",
       [](auto& f) { f.authenticationPolicy = VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel; }, true, {}},
      {"everything at once",
       [](auto& f) {
         // All six VNC issues together. The blank form already fails on credential, port,
         // sensitivity and host; the index and the policy are set by hand, and the case runs
         // without a jump host so that the last issue applies.
         f = VNCConnectionForm{};
         f.displaySelectionIndex = -3;
         f.authenticationPolicy = VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel;
       },
       false,
       {I::MissingCredential, I::InvalidDisplaySelection, I::InvalidPort, I::InvalidScrollWheelSensitivity,
        I::MissingHost, I::MsLogonIIRequiresLocalTunnel}},
  };
  for (const auto& c : cases) {
    auto f = good_vnc();
    c.change(f);
    EXPECT_EQ(validate(f, saved({"k"}, c.jump)), c.issues) << c.name;
  }
  // Loopback counts as a local tunnel.
  for (std::string host : {"127.0.0.1", "127.9.8.7", "::1", "[::1]", "localhost", "LOCALHOST.", " localhost "}) {
    auto f = good_vnc();
    // Covers any 127.x.x.x address, IPv6 loopback with and without brackets, and the name
    // "localhost" in any case, with a trailing dot or surrounding blanks.
    f.host = host;
    f.authenticationPolicy = VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel;
    // No jump host is passed, so the host alone has to satisfy the tunnel rule.
    EXPECT_EQ(validate(f, saved({"k"})), std::vector<I>{}) << host;
  }
  for (std::string host : {"128.0.0.1", "::2", "localhost.example.com", "10.0.0.1"}) {
    auto f = good_vnc();
    // Near misses: the first address after the 127 block, the neighbour of ::1, a longer name that
    // merely starts with "localhost", and a private address that is still another machine.
    f.host = host;
    f.authenticationPolicy = VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel;
    EXPECT_EQ(validate(f, saved({"k"})), std::vector<I>{I::MsLogonIIRequiresLocalTunnel}) << host;
  }
}

TEST(ConnectionValidation, VNCDefaultsAndTheirMessage) {
  auto d = builtInVNCDefaults();
  EXPECT_TRUE(validate(d).empty());
  // 0.0999 and 10.5 lie just outside the range of 0.1 to 10. NaN and minus infinity must be
  // refused as well.
  for (double s : {0.0, 0.0999, 10.5, kNaN, -kInf}) {
    d.scrollWheelSensitivity = s;
    EXPECT_EQ(validate(d), std::vector{VNCDefaultsValidationIssue::InvalidScrollWheelSensitivity}) << s;
  }
  // The loop leaves d at its last value, minus infinity, so this asks for the refusal of a form
  // known to be bad.
  auto refused = refusal(d);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), StorageDomainError::Case::InvalidVNCDefaults);
  EXPECT_EQ(refused->text(), "Choose a scroll-wheel sensitivity from 0.1 to 10.");
}

// Goes through refusal() and compares the message, not a list of issues. SSH is looser than SFTP
// on two points: an empty user name and an absent credential both pass. A user name that is given
// must still not look like an option, and a credential that is given must be a saved one. A
// dynamic forward is not checked for a destination, so an empty host with port 0 passes there,
// while a local forward listening on port 0 is refused.
TEST(ConnectionValidation, SSHProblemsRefuseTheSaveWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(SSHConnectionForm&)> change;
    std::string text;  // "" when the form passes
  } cases[] = {
      {"as made", [](auto&) {}, ""},
      {"no user name: the client's choice", [](auto& f) { f.username = ""; }, ""},
      {"user name an option", [](auto& f) { f.username = "-oProxyCommand=x"; }, "Enter a user name."},
      {"host an option", [](auto& f) { f.host = "-oProxyCommand=x"; }, "Enter a host name or address."},
      {"host blank", [](auto& f) { f.host = " "; }, "Enter a host name or address."},
      {"port 0", [](auto& f) { f.port = 0; }, "Enter a port from 1 to 65535."},
      {"port 65535", [](auto& f) { f.port = 65535; }, ""},
      {"time-out 300", [](auto& f) { f.timeoutSeconds = 300; }, ""},
      {"time-out 300.1", [](auto& f) { f.timeoutSeconds = 300.1; },
       "Enter a time-out of more than 0 and at most 300 seconds."},
      {"a credential not saved", [](auto& f) { f.credentialID = "gone"; }, "Choose a saved credential."},
      {"a saved credential", [](auto& f) { f.credentialID = "k"; }, ""},
      {"mosh range 60000", [](auto& f) { f.moshUDPPortRange = "60000"; }, ""},
      {"mosh range 60000:61000", [](auto& f) { f.moshUDPPortRange = "60000:61000"; }, ""},
      {"mosh range reversed", [](auto& f) { f.moshUDPPortRange = "61000:60000"; },
       "Enter the mosh UDP ports as one port or a range such as 60000:61000."},
      {"mosh range 0", [](auto& f) { f.moshUDPPortRange = "0"; },
       "Enter the mosh UDP ports as one port or a range such as 60000:61000."},
      {"mosh range with a flag", [](auto& f) { f.moshUDPPortRange = "-p 1"; },
       "Enter the mosh UDP ports as one port or a range such as 60000:61000."},
      {"forward port 0",
       [](auto& f) { f.portForwards.append({Uuid{}, SSHPortForward::Kind::Local, 0, "db", 5432}); },
       "Enter forwarded ports from 1 to 65535."},
      {"forward destination 65536",
       [](auto& f) { f.portForwards.append({Uuid{}, SSHPortForward::Kind::Remote, 8080, "web", 65536}); },
       "Enter forwarded ports from 1 to 65535."},
      {"dynamic forward: no destination",
       [](auto& f) { f.portForwards.append({Uuid{}, SSHPortForward::Kind::Dynamic, 1080, "", 0}); }, ""},
      {"several, in form order",
       [](auto& f) {
         // Three faults in three fields: the messages must come out as host, port, time-out,
         // joined by single spaces into one text.
         f.host = "";
         f.port = 70000;
         f.timeoutSeconds = kNaN;
       },
       "Enter a host name or address. Enter a port from 1 to 65535. Enter a time-out of more than 0 and at most 300 "
       "seconds."},
  };
  for (const auto& c : cases) {
    auto f = good_ssh();
    c.change(f);
    auto refused = refusal(f, saved({"k"}));
    if (c.text.empty()) {
      // The message is printed only if a refusal exists, because reading text() from an empty
      // result is not allowed.
      EXPECT_FALSE(refused) << c.name << ": " << (refused ? refused->text() : "");
    } else {
      // Asserted because the checks below dereference it; a failure here also skips the remaining
      // cases.
      ASSERT_TRUE(refused) << c.name;
      // The SSH cases all share this one kind, so the text is what tells them apart.
      EXPECT_EQ(refused->kind(), StorageDomainError::Case::InvalidConnectionSave) << c.name;
      EXPECT_EQ(refused->text(), c.text) << c.name;
    }
  }
}

TEST(ConnectionValidation, EachIssueHasOneMessageAndRefusalsCarryThem) {
  EXPECT_EQ(validationMessage(SFTPConnectionValidationIssue::MissingCredential), "Choose a saved credential.");
  EXPECT_EQ(validationMessage(SFTPConnectionValidationIssue::InvalidPort), "Enter a port from 1 to 65535.");
  EXPECT_EQ(validationMessage(SFTPConnectionValidationIssue::InvalidTimeout),
            "Enter a time-out of more than 0 and at most 300 seconds.");
  EXPECT_EQ(validationMessage(SFTPConnectionValidationIssue::MissingHost), "Enter a host name or address.");
  EXPECT_EQ(validationMessage(SFTPConnectionValidationIssue::MissingUsername), "Enter a user name.");
  EXPECT_EQ(validationMessage(RDPConnectionValidationIssue::CertificateFingerprintRequired),
            "Enter the certificate's SHA-256 fingerprint as 64 hexadecimal digits.");
  EXPECT_EQ(validationMessage(RDPConnectionValidationIssue::LabOnlyCertificatePolicy),
            "Accepting any certificate is for lab use only; choose another certificate policy.");
  EXPECT_EQ(validationMessage(RDPConnectionValidationIssue::LabOnlySecurityMode),
            "Standard RDP security is for lab use only; choose network-level authentication.");
  EXPECT_EQ(validationMessage(VNCConnectionValidationIssue::InvalidDisplaySelection),
            "Choose a display number of 0 or more.");
  EXPECT_EQ(validationMessage(VNCConnectionValidationIssue::MsLogonIIRequiresLocalTunnel),
            "MS-Logon II needs a local tunnel: connect through a jump host or to this computer.");
  // Walks the raw values 0 to 7, one for each of the eight RDP issues used in these tests. The
  // bound is written by hand, so a new issue is not covered until it is raised; the VNC loop below
  // does the same with six.
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(validationMessage(static_cast<RDPConnectionValidationIssue>(i)).empty()) << i;
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(validationMessage(static_cast<VNCConnectionValidationIssue>(i)).empty()) << i;

  auto f = good_sftp();
  f.port = 0;
  // A host that starts with a hyphen is reported as missing, so this form has two issues with the
  // port before the host.
  f.host = "-x";
  auto refused = refusal(f, saved({"k"}));
  ASSERT_TRUE(refused);
  // Compares the whole error: the joined text and the list of issues must both be there, in the
  // same order.
  EXPECT_EQ(*refused, StorageDomainError::invalidSFTPConnection(
                          "Enter a port from 1 to 65535. Enter a host name or address.",
                          {SFTPConnectionValidationIssue::InvalidPort, SFTPConnectionValidationIssue::MissingHost}));
  // Forms that pass produce no refusal at all, rather than one with an empty text.
  EXPECT_FALSE(refusal(good_rdp(), saved({"k"})));
  EXPECT_FALSE(refusal(good_vnc(), saved({"k"})));
  // Without a lookup, no credential is saved.
  EXPECT_EQ(validate(good_sftp(), ConnectionValidationContext{}),
            std::vector{SFTPConnectionValidationIssue::MissingCredential});
}

TEST(ConnectionValidation, FieldRules) {
  // An empty address is accepted, meaning none was given. Otherwise six pairs of hex digits are
  // needed, in either case, separated by colons or by hyphens.
  for (std::string_view mac : {"", "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "00:11:22:33:44:55"})
    EXPECT_TRUE(isWakeOnLANAddress(mac)) << mac;
  // Five pairs, a non-hex digit, mixed separators, no separators, a lone blank and seven pairs.
  // The blank shows that the text is not trimmed before the test for empty.
  for (std::string_view mac : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg", "aa-bb:cc:dd:ee:ff", "aabbccddeeff", " ",
                               "aa:bb:cc:dd:ee:ff:00"})
    EXPECT_FALSE(isWakeOnLANAddress(mac)) << mac;
  EXPECT_TRUE(isMoshPortRange("1"));
  // A range may start and end on the same port, here the highest one allowed.
  EXPECT_TRUE(isMoshPortRange("65535:65535"));
  // Both ends must be present and within 1 to 65535, with a single colon between them. Blanks, a
  // plus sign and a hyphen as separator are refused, so the text is not trimmed or read leniently.
  for (std::string_view r : {"", ":", "1:", ":2", "65536", "1:2:3", " 1", "+1", "1-2"})
    EXPECT_FALSE(isMoshPortRange(r)) << r;
  EXPECT_TRUE(isSHA256Fingerprint(std::string(64, '0')));
  // 62 + 2 = 64 characters, so the length is right and the colons alone make it fail: a
  // fingerprint written with separators is not accepted.
  EXPECT_FALSE(isSHA256Fingerprint(std::string(62, '0') + "::"));
}

}  // namespace
