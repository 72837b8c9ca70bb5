// The editable forms as JSON: round trips, every way decoding fails, and what
// encoding refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "records/connection_defaults.hpp"
#include "records/rdp_connection_form.hpp"
#include "records/sftp_connection_form.hpp"
#include "records/ssh_connection_form.hpp"
#include "records/vnc_connection_form.hpp"

namespace {

using namespace records;
namespace json = boost::json;

std::string path_of(const diagnostics::Error& e) {
  for (const auto& [name, value] : e.fields())
    if (name == "path") return value;
  return "<none>";
}

// The id is dereferenced without a check, so it must be a valid UUID. The destination is the same
// for every forward made here.
SSHPortForward forward(const char* id, SSHPortForward::Kind kind, std::int64_t port) {
  return {*parse_uuid(id), kind, port, "db.internal", 5432};
}

// A new form with its text fields, the optional retention days and two forwards filled in, so that
// a round trip has real values to lose. Each call builds a fresh form, which lets tests change
// theirs freely.
SSHConnectionForm ssh_form() {
  auto f = newSSHConnectionForm();
  f.credentialID = "cred-1";
  f.host = "build.example.com";
  f.moshServerPath = "/usr/local/bin/mosh-server";
  f.moshUDPPortRange = "60000:60010";
  f.username = "alice";
  f.startupCommand = "tmux new -A";
  f.transcriptRetentionDays = 30;
  f.transportMode = SSHTransportMode::Mosh;
  // The two forwards differ in id, kind and port, so the equality test can tell their order apart.
  f.portForwards.append(forward("0f8fad5b-d9cb-469f-a165-70867728950e", SSHPortForward::Kind::Local, 15432));
  f.portForwards.append(forward("1f8fad5b-d9cb-469f-a165-70867728950e", SSHPortForward::Kind::Dynamic, 1080));
  return f;
}

// Starts from the built-in defaults, then picks a depth and a pinned certificate policy by hand.
RDPConnectionForm rdp_form() {
  auto f = newRDPConnectionForm(builtInRDPDefaults());
  f.credentialID = "cred-2";
  f.host = "desk";
  f.username = "carol";
  f.colorDepth = RDPColorDepth::Depth24;
  f.pinnedCertificateFingerprint = std::string(64, 'f');
  f.certificatePolicy = RDPCertificatePolicy::PinnedFingerprint;
  return f;
}

// Leaves viewOnlyCredentialID unset on purpose of coverage: the round trip then includes one
// credential that is present and one that is absent.
VNCConnectionForm vnc_form() {
  auto f = newVNCConnectionForm(builtInVNCDefaults());
  f.fullAccessCredentialID = "cred-3";
  f.host = "mac.local";
  // Two halves side by side: the first is 960 wide from x 0, the second starts at x 960. The
  // second label is empty, so an empty string is carried through as well.
  f.displayRegions = {{1080, "left", "Left half", 960, 0, 0}, {1080, "right", "", 960, 960, 0}};
  // The two flags have different values, so swapping them in the coding would be noticed.
  f.highPerformanceSettings = {VNCHighPerformanceSettings::Desktop::TwoDisplays, true, false};
  // 0.75 is exact in binary, so comparing for equality after the round trip does not depend on
  // rounding.
  f.scrollWheelSensitivity = 0.75;
  return f;
}

// A form's JSON with one key changed (or removed, for a null `value` given as "-").
template <class Form>
std::string with(const Form& form, std::string_view key, std::string_view value) {
  json::value v;
  // A string is taken as JSON that is already encoded, so calls can be nested to change several
  // keys: with(with(vnc, "a", ...), "b", ...).
  if constexpr (std::is_same_v<Form, std::string>) {
    v = json::parse(form);
  } else {
    v = json::parse(encode_json(form).value());
  }
  auto& o = v.as_object();
  // "-" is not valid JSON by itself, so it can't be confused with a real value. The text "null" is
  // different: it keeps the key and gives it a JSON null.
  if (value == "-") {
    o.erase(key);
  } else {
    // The value is parsed as JSON, so a string needs its own quotes, as in "\"MOSH\"". A key that
    // is not there yet is added, which the tests for extra keys rely on.
    o[key] = json::parse(value);
  }
  return json::serialize(v);
}

// Encodes and decodes each kind of form, then pins down details that a round trip alone can't
// show, because an encoder and a decoder could share the same mistake.
TEST(ConnectionForms, RoundTrips) {
  auto ssh = ssh_form();
  EXPECT_EQ(decode_json<SSHConnectionForm>(encode_json(ssh).value()).value(), ssh);
  auto sftp = newSFTPConnectionForm();
  sftp.host = "files";
  sftp.username = "bob";
  EXPECT_EQ(decode_json<SFTPConnectionForm>(encode_json(sftp).value()).value(), sftp);
  auto rdp = rdp_form();
  EXPECT_EQ(decode_json<RDPConnectionForm>(encode_json(rdp).value()).value(), rdp);
  auto vnc = vnc_form();
  EXPECT_EQ(decode_json<VNCConnectionForm>(encode_json(vnc).value()).value(), vnc);

  // Optional keys: absent ones are not written, never as null.
  EXPECT_EQ(encode_json(sftp).value(),
            R"({"defaultRemotePath":".","host":"files","port":22,"timeoutSeconds":3E1,"username":"bob"})");
  // The credentials are tried in three states: only the first set (in the round trip above),
  // neither set, and only the second set. Each one must be written or left out independently of
  // the other.
  auto no_credentials = vnc;
  no_credentials.fullAccessCredentialID.reset();
  auto text = encode_json(no_credentials).value();
  EXPECT_EQ(text.find("fullAccessCredentialID"), std::string::npos);
  EXPECT_EQ(text.find("viewOnlyCredentialID"), std::string::npos);
  no_credentials.viewOnlyCredentialID = "v";
  text = encode_json(no_credentials).value();
  EXPECT_EQ(text.find("fullAccessCredentialID"), std::string::npos);
  EXPECT_NE(text.find("\"viewOnlyCredentialID\":\"v\""), std::string::npos);
  // The depth is written as the string "24", not as a number, in line with the decoder, which
  // refuses the number 24 as a type mismatch.
  EXPECT_EQ(json::parse(encode_json(rdp).value()).at("colorDepth"), json::value("24"));
  // The id was given in lower case but must be written in upper case.
  EXPECT_NE(encode_json(ssh).value().find("\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\""), std::string::npos);
  auto hp = json::parse(encode_json(vnc.highPerformanceSettings).value()).as_object();
  EXPECT_EQ(hp, (json::object{{"desktop", "twoDisplays"}, {"allowsHDR", true}, {"soundEnabled", false}}));
  auto region = json::parse(encode_json(vnc.displayRegions[0]).value()).as_object();
  // Together with the loop, the count of six proves that these keys are there and no others.
  EXPECT_EQ(region.size(), 6u);
  for (auto k : {"height", "id", "label", "width", "x", "y"}) EXPECT_TRUE(region.contains(k)) << k;

  // Missing or null optional keys read as absent; extra keys are ignored.
  auto sftp_null = decode_json<SFTPConnectionForm>(with(sftp, "credentialID", "null"));
  ASSERT_TRUE(sftp_null);
  EXPECT_FALSE(sftp_null->credentialID);
  auto ssh_no_days = decode_json<SSHConnectionForm>(with(ssh, "transcriptRetentionDays", "null"));
  ASSERT_TRUE(ssh_no_days);
  EXPECT_FALSE(ssh_no_days->transcriptRetentionDays);
  // Covers both ways for an optional key to be absent in one form: one credential is null, the
  // other is missing.
  auto vnc_none = decode_json<VNCConnectionForm>(with(with(vnc, "fullAccessCredentialID", "null"), "viewOnlyCredentialID", "-"));
  ASSERT_TRUE(vnc_none);
  EXPECT_FALSE(vnc_none->fullAccessCredentialID);
  EXPECT_FALSE(vnc_none->viewOnlyCredentialID);
  auto extra = decode_json<VNCConnectionForm>(with(with(vnc, "id", "\"x\""), "displayRegionsJSON", "\"[]\""));
  ASSERT_TRUE(extra);
  // Equal to the original form, so the two unknown keys changed nothing.
  EXPECT_EQ(*extra, vnc);
  // A whole JSON number must be accepted for a floating-point field, not just one with a fraction.
  auto whole_number = decode_json<VNCConnectionForm>(with(vnc, "scrollWheelSensitivity", "2"));
  ASSERT_TRUE(whole_number);
  EXPECT_EQ(whole_number->scrollWheelSensitivity, 2.0);
  // An empty string counts as a value for this required key, and decoding does not check the
  // length. Leaving the key out is an error, as the next test shows.
  auto empty_fingerprint = decode_json<RDPConnectionForm>(with(rdp, "pinnedCertificateFingerprint", "\"\""));
  ASSERT_TRUE(empty_fingerprint);
  EXPECT_EQ(empty_fingerprint->pinnedCertificateFingerprint, "");
  auto empty_regions = decode_json<VNCConnectionForm>(with(vnc, "displayRegions", "[]"));
  ASSERT_TRUE(empty_regions);
  EXPECT_TRUE(empty_regions->displayRegions.empty());
  // An empty list is written as [], not left out like an absent optional value.
  auto empty_forwards = ssh;
  empty_forwards.portForwards = {};
  EXPECT_NE(encode_json(empty_forwards).value().find("\"portForwards\":[]"), std::string::npos);
}

// Runs broken documents through the decoders and checks both the error code and the path that
// locates the fault.
TEST(ConnectionForms, EveryDecodingFailure) {
  const auto ssh = ssh_form();
  const auto rdp = rdp_form();
  const auto vnc = vnc_form();
  auto sftp = newSFTPConnectionForm();
  sftp.host = "h";
  sftp.username = "u";
  // Both texts hold the same UUID, once in lower and once in upper case, while kind, port and
  // destination differ. The pair therefore shows that repeats are found by the parsed id alone,
  // not by its spelling or the other fields.
  const std::string a = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1,"destinationHost":"h","destinationPort":2})";
  const std::string a_again = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"remote","port":3,"destinationHost":"g","destinationPort":4})";
  // The expected path names the place of the fault. For a missing key it is the enclosing object,
  // such as "portForwards[0]", or empty at the top level. For a bad value it is the value itself,
  // such as "displayRegions[0].x".
  struct Case {
    std::string name;
    diagnostics::Result<void> decoded;
    JsonCodingErrc error;
    std::string path;
  };
  // Drops the decoded value and keeps the error, so results of different form types fit in one
  // array.
  auto as_void = [](auto r) -> diagnostics::Result<void> {
    if (!r) return std::move(r).error();
    return {};
  };
  // The codes divide the faults: a missing key is KeyNotFound, null for a required key is
  // ValueNotFound, and the wrong JSON type is TypeMismatch. DataCorrupted covers a value of the
  // right type that can't be used, such as port 22.5 or an unknown enumeration text. Unlike a
  // stored column, JSON gives an unknown text no fallback. Text that fails as a document, such as
  // a repeated key or 1e400, is DataCorrupted with an empty path.
  Case cases[] = {
      {"ssh without startupCommand", as_void(decode_json<SSHConnectionForm>(with(ssh, "startupCommand", "-"))),
       JsonCodingErrc::KeyNotFound, ""},
      {"ssh moshServerPath null", as_void(decode_json<SSHConnectionForm>(with(ssh, "moshServerPath", "null"))),
       JsonCodingErrc::ValueNotFound, "moshServerPath"},
      {"ssh transportMode in capitals", as_void(decode_json<SSHConnectionForm>(with(ssh, "transportMode", "\"MOSH\""))),
       JsonCodingErrc::DataCorrupted, "transportMode"},
      {"ssh transcriptPolicy a number", as_void(decode_json<SSHConnectionForm>(with(ssh, "transcriptPolicy", "1"))),
       JsonCodingErrc::TypeMismatch, "transcriptPolicy"},
      {"ssh forward without destinationPort",
       as_void(decode_json<SSHConnectionForm>(with(
           ssh, "portForwards",
           R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1,"destinationHost":"h"}])"))),
       JsonCodingErrc::KeyNotFound, "portForwards[0]"},
      {"ssh repeated forward id",
       as_void(decode_json<SSHConnectionForm>(with(ssh, "portForwards", "[" + a + "," + a_again + "]"))),
       JsonCodingErrc::DataCorrupted, "portForwards"},
      {"ssh port with a fraction", as_void(decode_json<SSHConnectionForm>(with(ssh, "port", "22.5"))),
       JsonCodingErrc::DataCorrupted, "port"},
      {"sftp without defaultRemotePath", as_void(decode_json<SFTPConnectionForm>(with(sftp, "defaultRemotePath", "-"))),
       JsonCodingErrc::KeyNotFound, ""},
      {"sftp port a string", as_void(decode_json<SFTPConnectionForm>(with(sftp, "port", "\"22\""))),
       JsonCodingErrc::TypeMismatch, "port"},
      {"rdp without pinnedCertificateFingerprint",
       as_void(decode_json<RDPConnectionForm>(with(rdp, "pinnedCertificateFingerprint", "-"))),
       JsonCodingErrc::KeyNotFound, ""},
      {"rdp colorDepth 8", as_void(decode_json<RDPConnectionForm>(with(rdp, "colorDepth", "\"8\""))),
       JsonCodingErrc::DataCorrupted, "colorDepth"},
      {"rdp colorDepth a number", as_void(decode_json<RDPConnectionForm>(with(rdp, "colorDepth", "24"))),
       JsonCodingErrc::TypeMismatch, "colorDepth"},
      {"rdp port a string", as_void(decode_json<RDPConnectionForm>(with(rdp, "port", "\"3389\""))),
       JsonCodingErrc::TypeMismatch, "port"},
      {"rdp port with a fraction", as_void(decode_json<RDPConnectionForm>(with(rdp, "port", "3389.5"))),
       JsonCodingErrc::DataCorrupted, "port"},
      {"vnc without orientationSyncEnabled",
       as_void(decode_json<VNCConnectionForm>(with(vnc, "orientationSyncEnabled", "-"))), JsonCodingErrc::KeyNotFound,
       ""},
      {"vnc displayRegions null", as_void(decode_json<VNCConnectionForm>(with(vnc, "displayRegions", "null"))),
       JsonCodingErrc::ValueNotFound, "displayRegions"},
      {"vnc quality instead of qualityPreset",
       as_void(decode_json<VNCConnectionForm>(with(with(vnc, "qualityPreset", "-"), "quality", "\"full\""))),
       JsonCodingErrc::KeyNotFound, ""},
      {"vnc authenticationPolicy cut short",
       as_void(decode_json<VNCConnectionForm>(with(vnc, "authenticationPolicy", "\"msLogonII\""))),
       JsonCodingErrc::DataCorrupted, "authenticationPolicy"},
      {"vnc scalingMode Fit", as_void(decode_json<VNCConnectionForm>(with(vnc, "scalingMode", "\"Fit\""))),
       JsonCodingErrc::DataCorrupted, "scalingMode"},
      {"vnc second region without y",
       as_void(decode_json<VNCConnectionForm>(with(
           vnc, "displayRegions",
           R"([{"height":1,"id":"a","label":"","width":1,"x":0,"y":0},{"height":1,"id":"b","label":"","width":1,"x":0}])"))),
       JsonCodingErrc::KeyNotFound, "displayRegions[1]"},
      {"vnc region x 10.5",
       as_void(decode_json<VNCConnectionForm>(
           with(vnc, "displayRegions", R"([{"height":1,"id":"a","label":"","width":1,"x":10.5,"y":0}])"))),
       JsonCodingErrc::DataCorrupted, "displayRegions[0].x"},
      {"vnc displaySelectionIndex a string",
       as_void(decode_json<VNCConnectionForm>(with(vnc, "displaySelectionIndex", "\"0\""))),
       JsonCodingErrc::TypeMismatch, "displaySelectionIndex"},
      {"vnc high-performance settings without soundEnabled",
       as_void(decode_json<VNCConnectionForm>(
           with(vnc, "highPerformanceSettings", R"({"desktop":"oneDisplay","allowsHDR":true})"))),
       JsonCodingErrc::KeyNotFound, "highPerformanceSettings"},
      {"vnc high-performance desktop in another case",
       as_void(decode_json<VNCConnectionForm>(
           with(vnc, "highPerformanceSettings", R"({"desktop":"OneDisplay","allowsHDR":true,"soundEnabled":true})"))),
       JsonCodingErrc::DataCorrupted, "highPerformanceSettings.desktop"},
      {"an array, not an object", as_void(decode_json<SFTPConnectionForm>("[]")), JsonCodingErrc::TypeMismatch, ""},
      {"a repeated key", as_void(decode_json<SFTPConnectionForm>(R"({"defaultRemotePath":"/","host":"a","host":"b","port":22,"timeoutSeconds":30,"username":"u"})")),
       JsonCodingErrc::DataCorrupted, ""},
      {"a time-out beyond a double",
       as_void(decode_json<SFTPConnectionForm>(
           R"({"defaultRemotePath":"/","host":"a","port":22,"timeoutSeconds":1e400,"username":"u"})")),
       JsonCodingErrc::DataCorrupted, ""},
  };
  for (const auto& c : cases) {
    // Ends the test if a case decoded after all, since the lines below need an error to read.
    ASSERT_FALSE(c.decoded) << c.name;
    EXPECT_TRUE(c.decoded.error().is(c.error)) << c.name << ": " << c.decoded.error().report();
    EXPECT_EQ(path_of(c.decoded.error()), c.path) << c.name;
  }
  auto repeated = decode_json<SSHConnectionForm>(with(ssh, "portForwards", "[" + a + "," + a_again + "]"));
  // The offset counts from zero, so the second of the two forwards is the one reported.
  EXPECT_EQ(repeated.error().to_string(), "Duplicate element at offset 1");
  // A fourth key inside the high-performance settings is ignored.
  auto fourth = decode_json<VNCConnectionForm>(
      with(vnc, "highPerformanceSettings", R"({"desktop":"oneDisplay","allowsHDR":true,"soundEnabled":false,"hz":120})"));
  ASSERT_TRUE(fourth);
  // Equal to the three known settings, with hz having no effect.
  EXPECT_EQ(fourth->highPerformanceSettings, (VNCHighPerformanceSettings{VNCHighPerformanceSettings::Desktop::OneDisplay, true, false}));
}

// JSON has no notation for NaN or the infinities, so encoding must return an error rather than
// write text that could not be read back.
TEST(ConnectionForms, NumbersJsonCannotHoldAreRefusedWhenEncoding) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The forms are built anew for each bad value, so a failure comes from that one field.
    auto ssh = ssh_form();
    ssh.timeoutSeconds = bad;
    auto e = encode_json(ssh);
    ASSERT_FALSE(e);
    // The error code is checked for the SSH form; for the other two it is enough that encoding
    // fails.
    EXPECT_TRUE(e.error().is(JsonCodingErrc::InvalidValue));
    auto vnc = vnc_form();
    vnc.scrollWheelSensitivity = bad;
    EXPECT_FALSE(encode_json(vnc));
    auto rdp = rdp_form();
    rdp.connectTimeoutSeconds = bad;
    EXPECT_FALSE(encode_json(rdp));
  }
}

// Changes one thing at a time and checks that equality notices it, with two special cases: NaN and
// differently composed text.
TEST(ConnectionForms, EqualityIsFieldByField) {
  auto a = ssh_form();
  auto b = ssh_form();
  EXPECT_EQ(a, b);
  // The same forwards in another order.
  SSHConnectionForm reordered = a;
  // The list is emptied and refilled in reverse, so both forms hold the same forwards and differ
  // only in their order.
  reordered.portForwards = {};
  reordered.portForwards.append(a.portForwards[1]);
  reordered.portForwards.append(a.portForwards[0]);
  EXPECT_FALSE(a == reordered);
  // NaN is not equal to itself, so two forms with a NaN time-out differ even when everything else
  // matches. Code that compares forms to detect changes would then see one every time.
  a.timeoutSeconds = b.timeoutSeconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(a == b);
  auto v1 = vnc_form();
  auto v2 = v1;
  // The order of the regions counts too, as it does for the forwards.
  std::swap(v2.displayRegions[0], v2.displayRegions[1]);
  EXPECT_FALSE(v1 == v2);
  // v2 is set back to v1 before each change, so the earlier difference can't hide a missed
  // comparison.
  v2 = v1;
  v2.highPerformanceSettings.soundEnabled = !v1.highPerformanceSettings.soundEnabled;
  EXPECT_FALSE(v1 == v2);
  v2 = v1;
  // The same word in two Unicode spellings: é as one character (bytes C3 A9), and as a plain e
  // followed by a combining accent (65 CC 81). The forms must be equal although the bytes and
  // lengths differ, so the comparison can't be a plain one of bytes.
  v1.host = "caf\xc3\xa9";
  v2.host = "cafe\xcc\x81";
  EXPECT_EQ(v1, v2);
  // A region compared by itself: its id and size are unchanged, and a different label is enough to
  // make it unequal.
  auto region = v1.displayRegions[0];
  auto relabelled = region;
  relabelled.label = "Other";
  EXPECT_FALSE(region == relabelled);
}

}  // namespace
