// Every enumeration of saved connections: raw texts and case order, the
// fallback of a stored text that names no case (kept for writing back), and
// JSON, which takes no fallback.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One enumeration's functions seen through plain values (a case is its
// number), so that the checks below are compiled once rather than once for each
// of the enumerations; each function is still the enumeration's own.
struct EnumProbe {
  // Case numbers in the order allCases gives them; run requires them to be 0, 1, 2 and so on.
  std::vector<std::size_t> cases;
  // Plain function pointers suffice because the lambdas assigned in probe capture nothing.
  std::string_view (*raw)(std::size_t e);
  std::optional<std::size_t> (*from_raw)(std::string_view text);
  Result<std::string> (*encode)(std::size_t e);
  Result<std::size_t> (*decode)(std::string_view json);
  std::size_t (*hash)(std::size_t e);
  // Synced enumerations only.
  bool synced = false;
  // Means something only when synced is true; for a plain enumeration it stays 0, which is also a
  // real case number.
  std::size_t fallback_case = 0;
  // A copy of what a synced field holds: the case it reads as, whether the text named a case, and
  // the text that would be written back.
  struct Stored {
    std::size_t value;
    bool recognized;
    std::string text;
  };
  /// The stored text read, then (when given) updated to a case: what the field holds.
  Stored (*read_stored)(std::string_view text, std::optional<std::size_t> update) = nullptr;
};

// Fills an EnumProbe for E. Each lambda casts the case number to E, calls the enumeration's own
// function and turns the result back into a number, so E no longer appears in the probe's type.
template <class E>
EnumProbe probe() {
  EnumProbe p;
  for (auto c : allCases<E>()) p.cases.push_back(static_cast<std::size_t>(c));
  p.raw = [](std::size_t e) { return rawValue(static_cast<E>(e)); };
  p.from_raw = [](std::string_view text) -> std::optional<std::size_t> {
    auto e = fromRawValue<E>(text);
    if (!e) return std::nullopt;
    return static_cast<std::size_t>(*e);
  };
  p.encode = [](std::size_t e) { return encode_json(static_cast<E>(e)); };
  p.decode = [](std::string_view json) -> Result<std::size_t> {
    auto e = decode_json<E>(json);
    // The error is moved on unchanged, so run can test its code as if it had called decode_json
    // itself.
    if (!e) return std::move(e).error();
    return static_cast<std::size_t>(*e);
  };
  p.hash = [](std::size_t e) { return hashValue(static_cast<E>(e)); };
  // For a plain enumeration this branch is discarded at compile time, so Synced<E> and
  // fallbackCase<E> are not instantiated. read_stored then stays null, which is why run looks at
  // synced before calling it.
  if constexpr (SyncedEnum<E>) {
    p.synced = true;
    p.fallback_case = static_cast<std::size_t>(fallbackCase<E>());
    p.read_stored = [](std::string_view text, std::optional<std::size_t> update) {
      auto stored = Synced<E>::read(text);
      if (update) stored.update(static_cast<E>(*update));
      // The text is copied into a std::string because stored is a local that ends with this call.
      return EnumProbe::Stored{static_cast<std::size_t>(stored.value()), stored.isRecognized(),
                               std::string(stored.storedText())};
    };
  }
  return p;
}

// One row of the table: the probe, which reports what the code does, beside the expected values
// written out by hand in the test.
struct EnumCheck {
  std::string name;
  EnumProbe probe;
  // The raw texts in case order; the fallback (none for a plain enumeration);
  // texts that name no case.
  std::vector<std::string_view> raws;
  // The expected fallback as a case number, compared later with the one the enumeration itself
  // reports.
  std::optional<std::size_t> fallback;
  std::vector<std::string_view> unknown;
};

// E can't be deduced when the fallback is std::nullopt, so callers name it explicitly. The
// fallback becomes a case number here, to match the probe.
template <class E>
EnumCheck check(std::string name, std::vector<std::string_view> raws, std::optional<E> fallback,
                std::vector<std::string_view> unknown) {
  std::optional<std::size_t> f;
  if (fallback) f = static_cast<std::size_t>(*fallback);
  return {std::move(name), probe<E>(), std::move(raws), f, std::move(unknown)};
}

// Checks one enumeration in both directions: known texts must map to their case and back, and
// unknown texts must fail in from_raw and JSON but be kept by a synced field.
void run(const EnumCheck& c) {
  SCOPED_TRACE(c.name);
  const auto& p = c.probe;
  // Must stop the function on a mismatch, since the loop below indexes raws by the position of
  // each case.
  ASSERT_EQ(p.cases.size(), c.raws.size());
  // A fallback is given exactly for the synced enumerations.
  EXPECT_EQ(p.synced, c.fallback.has_value());
  for (std::size_t i = 0; i < p.cases.size(); ++i) {
    // The case number must equal its position, so inserting or reordering a case without updating
    // the table fails here.
    EXPECT_EQ(p.cases[i], i);
    EXPECT_EQ(p.raw(p.cases[i]), c.raws[i]);
    EXPECT_EQ(p.from_raw(c.raws[i]), p.cases[i]);
    // JSON: a string of the raw text, and back.
    std::string json = "\"";
    // The text goes between the quotes without escaping, so table texts must not contain a quote
    // or a backslash.
    json.append(c.raws[i]).append("\"");
    EXPECT_EQ(p.encode(p.cases[i]).value(), json);
    EXPECT_EQ(p.decode(json).value(), p.cases[i]);
    // The hash must be that of the raw text, not of the case number.
    EXPECT_EQ(p.hash(p.cases[i]), std::hash<std::string_view>{}(c.raws[i]));
  }
  for (auto text : c.unknown) {
    EXPECT_FALSE(p.from_raw(text)) << text;
    std::string json = "\"";
    json.append(text).append("\"");
    auto decoded = p.decode(json);
    // Stops here if decoding succeeded, because the next line reads the error.
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().is(JsonCodingErrc::DataCorrupted)) << text;
    if (p.synced) {
      ASSERT_TRUE(c.fallback);
      // No update is given, so this is the plain read: the value falls back while the unknown text
      // stays. For RDPColorDepth, "8" reads as Depth32, is not recognized and still holds "8".
      auto stored = p.read_stored(text, std::nullopt);
      EXPECT_EQ(stored.value, *c.fallback) << text;
      EXPECT_FALSE(stored.recognized);
      EXPECT_EQ(stored.text, text);
      // An edit to another case forgets the text; leaving the case keeps it.
      EXPECT_EQ(p.read_stored(text, *c.fallback).text, text);
      for (auto e : p.cases) {
        // The fallback is skipped because updating to the case already held is no edit and was
        // checked just above. For the stored colour depth "8", an update to Depth32 keeps "8",
        // while an update to Depth24 leaves "24".
        if (e == *c.fallback) continue;
        EXPECT_EQ(p.read_stored(text, e).text, p.raw(e));
      }
    }
  }
  // A JSON number is the wrong type, not an unknown text, so the error differs from the one above.
  // It also shows that a case number is not accepted in place of the raw text.
  auto number = p.decode("1");
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().is(JsonCodingErrc::TypeMismatch));
  if (p.synced) {
    EXPECT_EQ(p.fallback_case, c.fallback);
  }
}

// Runs the same checks over a table with one row for each enumeration.
TEST(ConnectionEnums, RawTextsFallbacksAndJson) {
  using Desktop = VNCHighPerformanceSettings::Desktop;
  using ViewStyle = SFTPBrowserPreferences::ViewStyle;
  using SortKey = SFTPBrowserPreferences::SortKey;
  // Each row gives a name, the raw texts in case order, the fallback and some texts that must not
  // match. The unknown texts are near misses: other capitals, added spaces, cut or lengthened
  // words, and the empty string. Raw text and case number are separate things: the colour depth
  // "15" is case 0. SSHPortForward.Kind is the one row without a fallback, so its probe must
  // report synced as false.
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
  // A failed ASSERT inside run returns from that call only, so the remaining enumerations are
  // still checked.
  for (const auto& c : checks) run(c);
}

// Adds nothing to the database fixture; it gives these tests their own suite name.
class StoredEnumsTest : public DatabaseFixture {};

// Takes the unknown texts through the database: insert, read as records, change an unrelated
// field, write, and read the raw columns again.
TEST_F(StoredEnumsTest, UnknownStoredTextsReadAsTheFallbackAndSurviveARewrite) {
  // Every enumeration column of the remote-desktop and screen-sharing rows holds a text
  // this version does not know.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    // The rows are inserted without column names, so the values must follow the column order of
    // the tables and need updating when a column is added or moved. Some texts are valid
    // elsewhere: 'automatic' names a case of RDPResolution but not of VNCResolution, where it is
    // stored here.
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
  // Refers into the vector held by rdp, which lives until the end of the test.
  const auto& r = rdp->at(0);
  EXPECT_EQ(r.certificatePolicy, RDPCertificatePolicy::System);
  // The column holds '8', which names no depth, so the field shows the fallback. The comparison
  // sees only the case; the text itself is checked after the rewrite.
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
  // The copy carries the stored texts along with the cases. Changing the host makes this a real
  // edit without touching an enumeration.
  r2.host = "other";
  auto v2 = v;
  v2.port = 5901;
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    // The first failure is returned at once, so the surrounding ASSERT reports it instead of a
    // later text mismatch.
    if (auto w = upsert(c, r2); !w) return w;
    return upsert(c, v2);
  }));
  auto texts = read_now<std::string>([](DatabaseConnection& c) -> Result<std::string> {
    // Joins the fourteen enumeration columns into one string, so a single comparison covers them
    // all. Each table holds one row, so the unconditioned join yields one row too. A NULL in one
    // of the columns would make the whole result NULL. The field qualityPreset is stored in the
    // column named quality.
    auto s = c.prepare(
        "SELECT r.certificatePolicy || r.colorDepth || r.keyboardMode || r.resolution || r.textSize || r.securityMode "
        "|| v.authenticationPolicy || v.displaySelectionMode || v.textSize || v.highPerformanceDesktop || v.resolution "
        "|| v.highPerformanceMode || v.quality || v.scalingMode FROM rdpConnectionRecords r, vncConnectionRecords v");
    if (!s) return std::move(s).error();
    (void)(*s)->step();
    // The text is taken before the reset, while the statement still stands on its row.
    auto t = (*s)->column_text(0);
    (*s)->reset();
    return t;
  });
  // The inserted texts in the order of the SELECT: insecure, 8, Scancode, Retina, huge, tls, then
  // msLogonII, screens, tiny, threeDisplays, automatic, On, high, Fit. Had a fallback been written
  // instead, its raw text would show up here, such as 32 in place of 8.
  EXPECT_EQ(texts.value(), "insecure8ScancodeRetinahugetlsmsLogonIIscreenstinythreeDisplaysautomaticOnhighFit");
}

}  // namespace
