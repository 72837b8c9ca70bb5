// Every enumeration of saved connections: raw texts and case order, the
// fallback of a stored text that names no case (kept for writing back), and
// JSON, which takes no fallback.

#include <gtest/gtest.h>

#include "connection_samples.hpp"
#include "records/connection_record.hpp"
#include "records/json_coding.hpp"
#include "records/rdp_connection_record.hpp"
#include "records/sftp_connection_record.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/ssh_port_forward.hpp"
#include "records/vnc_connection_record.hpp"
#include "records/vnc_defaults_record.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using namespace records_test;
using diagnostics::Result;

struct EnumCheck {
  std::string name;
  std::function<void()> run;
};

// The raw texts in case order; the fallback (none for a plain enumeration);
// texts that name no case.
template <class E>
EnumCheck check(std::string name, std::vector<std::string_view> raws, std::optional<E> fallback,
                std::vector<std::string_view> unknown) {
  return {name, [=] {
            SCOPED_TRACE(name);
            auto cases = allCases<E>();
            ASSERT_EQ(cases.size(), raws.size());
            for (std::size_t i = 0; i < cases.size(); ++i) {
              EXPECT_EQ(static_cast<std::size_t>(cases[i]), i);
              EXPECT_EQ(rawValue(cases[i]), raws[i]);
              EXPECT_EQ(fromRawValue<E>(raws[i]), cases[i]);
              // JSON: a string of the raw text, and back.
              std::string json = "\"";
              json.append(raws[i]).append("\"");
              EXPECT_EQ(encode_json(cases[i]).value(), json);
              EXPECT_EQ(decode_json<E>(json).value(), cases[i]);
              EXPECT_EQ(hashValue(cases[i]), std::hash<std::string_view>{}(raws[i]));
            }
            for (auto text : unknown) {
              EXPECT_FALSE(fromRawValue<E>(text)) << text;
              std::string json = "\"";
              json.append(text).append("\"");
              auto decoded = decode_json<E>(json);
              ASSERT_FALSE(decoded) << text;
              EXPECT_TRUE(decoded.error().is(JsonCodingErrc::DataCorrupted)) << text;
              if constexpr (SyncedEnum<E>) {
                auto stored = Synced<E>::read(text);
                EXPECT_EQ(stored.value(), *fallback) << text;
                EXPECT_FALSE(stored.isRecognized());
                EXPECT_EQ(stored.storedText(), text);
                // An edit to another case forgets the text; leaving the case keeps it.
                auto kept = stored;
                kept.update(*fallback);
                EXPECT_EQ(kept.storedText(), text);
                for (auto c : cases) {
                  if (c == *fallback) continue;
                  auto changed = stored;
                  changed.update(c);
                  EXPECT_EQ(changed.storedText(), rawValue(c));
                }
              }
            }
            auto number = decode_json<E>("1");
            ASSERT_FALSE(number);
            EXPECT_TRUE(number.error().is(JsonCodingErrc::TypeMismatch));
            if constexpr (SyncedEnum<E>) {
              EXPECT_EQ(fallbackCase<E>(), *fallback);
            }
          }};
}

TEST(ConnectionEnums, RawTextsFallbacksAndJson) {
  using Desktop = VNCHighPerformanceSettings::Desktop;
  using ViewStyle = SFTPBrowserPreferences::ViewStyle;
  using SortKey = SFTPBrowserPreferences::SortKey;
  std::vector<EnumCheck> checks = {
      check<ConnectionKind>("ConnectionKind", {"ssh", "sftp", "vnc", "rdp"}, ConnectionKind::Ssh, {"SSH", "", "telnet"}),
      check<ConnectionSeedPolicy>("ConnectionSeedPolicy", {"managedSeed", "user", "userEditableSeed"},
                                  ConnectionSeedPolicy::User, {"managed", "User"}),
      check<SSHTransportMode>("SSHTransportMode", {"ssh", "mosh"}, SSHTransportMode::Ssh, {"MOSH", " mosh", "et"}),
      check<DeviceKeySignIn>("DeviceKeySignIn", {"unset", "on", "off"}, DeviceKeySignIn::Unset, {"", "ON"}),
      check<TranscriptPersistencePolicy>("TranscriptPersistencePolicy", {"disabled", "enabled"},
                                         TranscriptPersistencePolicy::Disabled, {"off", "Enabled"}),
      check<RDPCertificatePolicy>("RDPCertificatePolicy", {"system", "pinnedFingerprint", "insecureLabOnly"},
                                  RDPCertificatePolicy::System, {"insecure", ""}),
      check<RDPColorDepth>("RDPColorDepth", {"15", "16", "24", "32"}, RDPColorDepth::Depth32, {"8", "32.0", " 24"}),
      check<RDPKeyboardMode>("RDPKeyboardMode", {"scancode", "unicode"}, RDPKeyboardMode::Unicode, {"Scancode"}),
      check<RDPSecurityMode>("RDPSecurityMode", {"nlaRequired", "nlaAllowed", "rdpSecurityLabOnly"},
                             RDPSecurityMode::NlaRequired, {"tls"}),
      check<RDPResolution>("RDPResolution", {"automatic", "standard", "retina"}, RDPResolution::Automatic,
                           {"Retina", ""}),
      check<RemoteDesktopTextSize>("RemoteDesktopTextSize", {"larger", "standard", "moreSpace"},
                                   RemoteDesktopTextSize::Standard, {"Larger", "MORESPACE", "larger ", ""}),
      check<ViewStyle>("ViewStyle", {"icons", "list", "columns"}, ViewStyle::List, {"List", " list", ""}),
      check<SortKey>("SortKey", {"name", "kind", "modificationDate", "size"}, SortKey::Name,
                     {"date", "modificationdate"}),
      check<VNCScalingMode>("VNCScalingMode", {"fit", "oneToOne"}, VNCScalingMode::Fit, {"OneToOne", ""}),
      check<VNCResolution>("VNCResolution", {"standard", "retina"}, VNCResolution::Standard, {"automatic"}),
      check<VNCAuthenticationPolicy>("VNCAuthenticationPolicy", {"automatic", "msLogonIIThroughLocalTunnel"},
                                     VNCAuthenticationPolicy::Automatic, {"msLogonII"}),
      check<VNCDisplaySelectionMode>("VNCDisplaySelectionMode", {"screen", "all"}, VNCDisplaySelectionMode::Screen,
                                     {"screens"}),
      check<VNCConnectionQualityPreset>("VNCConnectionQualityPreset", {"adaptive", "full"},
                                        VNCConnectionQualityPreset::Adaptive, {"high"}),
      check<VNCHighPerformanceMode>("VNCHighPerformanceMode", {"automatic", "offered", "fallback", "on", "off"},
                                    VNCHighPerformanceMode::Automatic, {"On", ""}),
      check<Desktop>("VNCHighPerformanceSettings.Desktop", {"oneDisplay", "twoDisplays"}, Desktop::OneDisplay,
                     {"twodisplays", "threeDisplays"}),
      check<SSHPortForward::Kind>("SSHPortForward.Kind", {"local", "remote", "dynamic"}, std::nullopt, {"LOCAL"}),
  };
  for (const auto& c : checks) c.run();
}

class StoredEnumsTest : public DatabaseFixture {};

TEST_F(StoredEnumsTest, UnknownStoredTextsReadAsTheFallbackAndSurviveARewrite) {
  // Every enumeration column of the remote-desktop and screen-sharing rows holds a text
  // this version does not know.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute(R"SQL(
      INSERT INTO "rdpConnectionRecords" VALUES ('r1', 1, 'insecure', 0, '8', 0, 30.0, '2024-01-01 00:00:00', NULL,
        '', 'h', 0, 'Scancode', 0, NULL, 3389, 'Retina', 'huge', 'tls', 0, '2024-01-01 00:00:00', 'u', 0);
      INSERT INTO "vncConnectionRecords" VALUES ('v1', 0, 'msLogonII', '', 0, '2024-01-01 00:00:00', 0, 0, 'screens',
        '[]', 'tiny', 'threeDisplays', 0, 0, NULL, 'h', 0, 0, 0, 5900, 'automatic', 'On', 'high', 'Fit', 1.0,
        '2024-01-01 00:00:00', NULL, 0);)SQL");
  }));
  auto rdp = read_now<std::vector<RDPConnectionRecord>>(
      [](DatabaseConnection& c) { return fetchAll<RDPConnectionRecord>(c); });
  ASSERT_TRUE(rdp) << rdp.error().report();
  const auto& r = rdp->at(0);
  EXPECT_EQ(r.certificatePolicy, RDPCertificatePolicy::System);
  EXPECT_EQ(r.colorDepth, RDPColorDepth::Depth32);
  EXPECT_EQ(r.keyboardMode, RDPKeyboardMode::Unicode);
  EXPECT_EQ(r.resolution, RDPResolution::Automatic);
  EXPECT_EQ(r.textSize, RemoteDesktopTextSize::Standard);
  EXPECT_EQ(r.securityMode, RDPSecurityMode::NlaRequired);
  auto vnc = read_now<std::vector<VNCConnectionRecord>>(
      [](DatabaseConnection& c) { return fetchAll<VNCConnectionRecord>(c); });
  ASSERT_TRUE(vnc);
  const auto& v = vnc->at(0);
  EXPECT_EQ(v.authenticationPolicy, VNCAuthenticationPolicy::Automatic);
  EXPECT_EQ(v.displaySelectionMode, VNCDisplaySelectionMode::Screen);
  EXPECT_EQ(v.textSize, RemoteDesktopTextSize::Standard);
  EXPECT_EQ(v.highPerformanceDesktop, VNCHighPerformanceSettings::Desktop::OneDisplay);
  EXPECT_EQ(v.resolution, VNCResolution::Standard);
  EXPECT_EQ(v.highPerformanceMode, VNCHighPerformanceMode::Automatic);
  EXPECT_EQ(v.qualityPreset, VNCConnectionQualityPreset::Adaptive);
  EXPECT_EQ(v.scalingMode, VNCScalingMode::Fit);

  // Rewriting the rows (another field changed) writes the unknown texts back.
  auto r2 = r;
  r2.host = "other";
  auto v2 = v;
  v2.port = 5901;
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    if (auto w = upsert(c, r2); !w) return w;
    return upsert(c, v2);
  }));
  auto texts = read_now<std::string>([](DatabaseConnection& c) -> Result<std::string> {
    auto s = c.prepare(
        "SELECT r.certificatePolicy || r.colorDepth || r.keyboardMode || r.resolution || r.textSize || r.securityMode "
        "|| v.authenticationPolicy || v.displaySelectionMode || v.textSize || v.highPerformanceDesktop || v.resolution "
        "|| v.highPerformanceMode || v.quality || v.scalingMode FROM rdpConnectionRecords r, vncConnectionRecords v");
    if (!s) return std::move(s).error();
    (void)(*s)->step();
    auto t = (*s)->column_text(0);
    (*s)->reset();
    return t;
  });
  EXPECT_EQ(texts.value(), "insecure8ScancodeRetinahugetlsmsLogonIIscreenstinythreeDisplaysautomaticOnhighFit");
}

}  // namespace
